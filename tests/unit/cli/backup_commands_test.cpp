// The backup, backups, restore, reset and delete commands on playground
// folders made by hand: their text and JSON answers and their refusals. The
// commands' work with real servers is in the integration tests.
#include <gtest/gtest.h>

#include "engine/backup.h"
#include "engine/bundle.h"
#include "base/json.h"
#include "engine/model.h"
#include "support/fixture_bundle.h"
#include "support/support.h"

namespace {

using pgtest::RunResult;
using pgtest::writeFile;

// The expected messages below spell this identifier out in full, so changing it here means
// changing those strings too.
constexpr const char* kID = "pg-0123456789";

class BackupCommands : public ::testing::Test {
 protected:
  pgtest::TempDir dir{"clibk"};
  // Takes its folder from `dir`, so it must stay declared after it: members are built in order of
  // declaration and destroyed in reverse.
  pgtest::FixtureBundle fx{dir.path()};
  std::string pgDir;

  // Makes one stopped playground by hand: configuration, credentials and a site with nothing but
  // its release marker. No backups folder is made, so each test starts without backups.
  void SetUp() override {
    fx.make();
    pgDir = dir / "home/playgrounds/" + kID;
    pg::Playground p;
    p.ID = kID;
    p.Dir = pgDir;
    pg::Config c;
    c.id = kID;
    c.name = "Test";
    c.start = "demo";
    c.state = "stopped";
    ASSERT_TRUE(p.saveConfig(c));
    writeFile(p.credentialsPath(), pgtest::credentialsJSON(), 0600);
    // The refusal test looks for this marker at its end to show that the site is still there.
    writeFile(p.siteDir() + "/.corvane-release", "2026.1.0\n");
  }
  RunResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), {pgtest::programPath(), "--cli"});
    return pgtest::run(
        args, {{"CORVANE_PLAYGROUND_ROOT", fx.root}, {"CORVANE_PLAYGROUND_HOME", dir / "home"}});
  }
  // The two archives hold one byte each, while `db` and `files` go into backup.json as the sizes.
  // A test can therefore claim megabytes without writing them, and the listing must take its
  // figures from the record.
  void fakeBackup(const std::string& name, long long db, long long files) {
    std::string d = pgDir + "/backups/" + name;
    writeFile(d + "/db.sql.gz", "d");
    writeFile(d + "/files.tar.gz", "f");
    pg::BackupInfo b;
    b.playground = kID;
    b.release = "2026.1.0";
    b.reason = "manual";
    b.sizes = {db, files};
    ASSERT_TRUE(pg::writeJSON(d + "/backup.json", pg::toJson(b)));
  }
};

TEST_F(BackupCommands, BackupsListsNamesReleaseAndSize) {
  // A playground that was never backed up is no error: the JSON answer has an empty array and the
  // text answer is empty.
  RunResult none = cli({"backups", kID, "--json"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "{\n\t\"ok\": true,\n\t\"backups\": []\n}\n");
  EXPECT_EQ(cli({"backups", kID}).out, "");

  // The sizes are added up for the listing: 3145728 + 1048576 = 4194304 bytes, printed as 4.0 MiB,
  // while a single byte rounds to 0.0 MiB. The older backup is written first, yet the newer one is
  // expected on top.
  fakeBackup("20260101T000000Z-manual", 3145728, 1048576);
  fakeBackup("20260102T000000Z-reset", 1, 0);
  RunResult text = cli({"backups", kID});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "20260102T000000Z-reset  release 2026.1.0  0.0 MiB\n"
            "20260101T000000Z-manual  release 2026.1.0  4.0 MiB\n");
  // The JSON answer gives the bare names, in the same order as the text, without release or size.
  RunResult json = cli({"backups", kID, "--json"});
  EXPECT_EQ(json.out,
            "{\n\t\"ok\": true,\n\t\"backups\": [\n\t\t\"20260102T000000Z-reset\",\n\t\t"
            "\"20260101T000000Z-manual\"\n\t]\n}\n");
}

TEST_F(BackupCommands, RefusalsWithTheirCodesAndNothingChanged) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string slug;
    std::string message;
  };
  // Leaving out --backup and naming a backup that does not exist share the code unknown-backup;
  // the message tells them apart.
  std::vector<Case> cases = {
      {{"reset", kID, "--json"},
       30,
       "confirmation-missing",
       "reset deletes the site and database of playground pg-0123456789 (a backup is taken "
       "first): confirm with --yes"},
      {{"delete", kID, "--json"},
       30,
       "confirmation-missing",
       "delete removes playground pg-0123456789 with its site, database and backups: confirm "
       "with --yes"},
      {{"restore", kID, "--json"},
       1,
       "unknown-backup",
       "restore needs --backup <name> (see: corvane-playground --cli backups)"},
      {{"restore", kID, "--backup", "20260101T000000Z-manual", "--json"},
       1,
       "unknown-backup",
       "playground pg-0123456789 has no backup \"20260101T000000Z-manual\""},
      {{"backup", kID, "--reason", "hourly", "--json"},
       1,
       "bad-reason",
       "unknown reason \"hourly\" (manual, update, reset or restore)"},
  };
  for (const auto& c : cases) {
    RunResult r = cli(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    // The record's code is built from the expected exit status, so the two cannot differ. The
    // whole output is compared, so its layout counts as well.
    pg::Json want = {{"ok", false}, {"code", c.status}, {"error", c.slug}, {"message", c.message}};
    EXPECT_EQ(r.out, pg::encodeRecord(want)) << c.args[0];
  }
  // Without --json the same refusal goes to stderr as one line after "error: ".
  RunResult text = cli({"delete", kID});
  EXPECT_EQ(text.status, 30);
  EXPECT_EQ(text.err,
            "error: delete removes playground pg-0123456789 with its site, database and backups: "
            "confirm with --yes\n");
  // Checked after all the refused commands, among them a reset and two deletes without --yes.
  EXPECT_TRUE(pgtest::exists(pgDir + "/site/.corvane-release"));
}

TEST_F(BackupCommands, DeleteAnswersTheIdentifier) {
  RunResult text = cli({"delete", kID, "--yes"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, std::string("deleted ") + kID + "\n");
  // The playground's whole folder goes, not just the site inside it.
  EXPECT_FALSE(pgtest::exists(pgDir));
}

}  // namespace
