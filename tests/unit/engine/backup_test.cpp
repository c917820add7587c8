// Backups, aside folders and recovery on playground folders made by hand:
// leftover partial and aside folders, torn journals, damaged backups. The
// paths that need a database server are in the integration tests.
#include "engine/backup.h"
#include "base/json.h"
#include "engine/aside.h"
#include "engine/recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/bundle.h"
#include "engine/clone.h"
#include "base/fs.h"
#include "engine/lock.h"
#include "support/fixture_bundle.h"
#include "support/support.h"

namespace pg {
namespace {

using pgtest::ScopedEnv;

using pgtest::exists;
using pgtest::TempDir;
using pgtest::writeFile;

// A playground folder in a temporary home: a record, credentials, a site,
// private data and a database folder with recognisable content.
class PlaygroundTest : public ::testing::Test {
 protected:
  // Declared before `p`, whose environment and folder lie inside it, so the folder is removed
  // last.
  TempDir home{"backup"};
  std::vector<std::string> said;
  // Called with each progress line as it is said: a test's hook into the
  // moment between two steps.
  std::function<void(const std::string&)> onSay;
  Playground p;
  // The test's own copy of the record. The functions under test may change it along with the file;
  // record() tells what is really on disk.
  Config c;

  void SetUp() override {
    // The line is stored before the hook runs, so a hook finds it in `said` already.
    p.env = NewEnv(home / "root", home.path(), [this](const std::string& l) {
      said.push_back(l);
      if (onSay) onSay(l);
    });
    p.ID = "pg-0123456789";
    // Directly inside "playgrounds" and named after the id: Delete refuses a folder that is placed
    // otherwise.
    p.Dir = home / "playgrounds/pg-0123456789";
    c.id = p.ID;
    c.name = "Test";
    c.start = "demo";
    c.release = "2026.1.0";
    c.sequence = 7;
    c.created = "2026-01-01T00:00:00Z";
    c.distribution = "linux";
    c.state = state::kStopped;
    ASSERT_TRUE(p.saveConfig(c));
    writeFile(p.credentialsPath(), pgtest::credentialsJSON("old"), 0600);
    writeFile(p.siteDir() + "/index.php", "old site\n");
    // Differs from the record's 2026.1.0 and has blanks around it, so that a test can tell whether
    // a release was read from this marker and trimmed. The marker also makes the playground count
    // as completely created.
    writeFile(p.siteDir() + "/.corvane-release", " 2025.9.0\n");
    writeFile(p.privateDir() + "/export-rules.json", "old rules\n");
    // A plain file, not a real database: it only shows whether the folder was moved, replaced or
    // put back.
    writeFile(p.dbDir() + "/ibdata1", "old database\n");
  }

  // Reads the record from disk anew. If that fails, the test is marked as failed and goes on with
  // an empty record.
  Config record() {
    auto r = p.Config();
    EXPECT_TRUE(r);
    return r ? *r : Config{};
  }
  bool saidLine(const std::string& line) const {
    return std::find(said.begin(), said.end(), line) != said.end();
  }
  // A backup folder with a record whose checksums match its files.
  void fakeBackup(const std::string& name, const std::string& why) {
    std::string d = p.backupsDir() + "/" + name;
    writeFile(d + "/db.sql.gz", "db of " + name);
    writeFile(d + "/files.tar.gz", "files of " + name);
    // The record's sizes are the files' own: a restore believes no other.
    ASSERT_EQ(::truncate((d + "/db.sql.gz").c_str(), 3145728), 0);
    // Truncating to a larger size fills the file up with zero bytes. Together the two files are 3
    // MiB + 1 MiB = 4 MiB, the figure behind the disk space messages below.
    ASSERT_EQ(::truncate((d + "/files.tar.gz").c_str(), 1048576), 0);
    BackupInfo b;
    b.playground = p.ID;
    b.release = "2026.1.0";
    b.reason = why;
    // The same time for each fake backup, so an order by age can come only from the folder names.
    b.created = "2026-01-01T00:00:00Z";
    // The checksums have to be taken after the files got their final size, or the backup would
    // count as damaged.
    b.sha256.db = *fileSHA256(d + "/db.sql.gz");
    b.sha256.files = *fileSHA256(d + "/files.tar.gz");
    b.sizes.db = 3145728;
    b.sizes.files = 1048576;
    ASSERT_TRUE(writeJSON(d + "/backup.json", toJson(b)));
  }
};

// ---- the backup list and records --------------------------------------------

TEST_F(PlaygroundTest, BackupsListsReadableWellNamedFoldersNewestFirst) {
  EXPECT_TRUE(Backups(p)->empty());  // no backups folder at all
  // Made in the order January, March, February, so that the expected order is neither that of
  // creation nor its reverse.
  fakeBackup("20260101T000000Z-manual", "manual");
  fakeBackup("20260301T000000Z-reset", "reset");
  fakeBackup("20260201T000000Z-update", "update");
  fakeBackup("20260401T000000Z-other", "manual");  // reason not in the pattern
  fakeBackup("x20260501T000000Z-manual", "manual");
  // The names of this folder and the next are good, but one has no record and the other an
  // unreadable one. Both are left out without failing the list.
  writeFile(p.backupsDir() + "/20260601T000000Z-manual/db.sql.gz", "no record");
  writeFile(p.backupsDir() + "/20260701T000000Z-manual/backup.json", "{not json");
  fakeBackup(".partial-20260801T000000Z-manual", "manual");

  auto all = Backups(p);
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& b : *all) names.push_back(b.Folder);
  EXPECT_EQ(names, (std::vector<std::string>{"20260301T000000Z-reset", "20260201T000000Z-update",
                                             "20260101T000000Z-manual"}));
  EXPECT_EQ(all->front().reason, "reset");
  EXPECT_EQ(all->front().sizes.db, 3145728);
}

TEST(BackupInfoRecord, MembersInOrderAndEmptyOnesLeftOut) {
  BackupInfo b;
  b.playground = "pg-0123456789";
  b.release = "2026.1.0";
  b.sequence = 7;
  b.created = "2026-01-01T00:00:00Z";
  b.reason = "manual";
  b.sha256 = {"aa", "bb"};
  // More than 32 bits can hold, so a size kept in an int would not survive the way to JSON and
  // back.
  b.sizes = {5000000000LL, 2};
  b.start = "demo";
  // The name belongs to the folder and not to the record: it is neither written nor read back, and
  // the functions that look a backup up fill it in.
  b.Folder = "never written";
  EXPECT_EQ(encodeRecord(toJson(b)),
            "{\n\t\"format\": 1,\n\t\"playground\": \"pg-0123456789\",\n\t\"release\": "
            "\"2026.1.0\",\n\t\"sequence\": 7,\n\t\"created\": \"2026-01-01T00:00:00Z\",\n\t"
            "\"reason\": \"manual\",\n\t\"sha256\": {\n\t\t\"db\": \"aa\",\n\t\t\"files\": "
            "\"bb\"\n\t},\n\t\"sizes\": {\n\t\t\"db\": 5000000000,\n\t\t\"files\": 2\n\t},\n\t"
            "\"start\": \"demo\"\n}\n");
  auto back = backupInfoFromJson(toJson(b));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sizes.db, 5000000000LL);
  EXPECT_EQ(back->sha256.files, "bb");
  EXPECT_EQ(back->Folder, "");
}

TEST(BackupName, Pattern) {
  for (const char* good : {"20260101T000000Z-manual", "20261231T235959Z-update",
                           "20260101T000000Z-reset", "20260101T000000Z-restore"})
    EXPECT_TRUE(validBackupName(good)) << good;
  // Near misses: a capital in the reason, something after it, a date of seven digits, a missing Z,
  // and something in front. As the whole name has to match, it cannot hold a path that leads out
  // of the backups folder.
  for (const char* bad :
       {"", "20260101T000000Z-Manual", "20260101T000000Z-manual/", "2026010T000000Z-manual",
        "20260101T000000-manual", "../20260101T000000Z-manual", ".partial-20260101T000000Z-manual"})
    EXPECT_FALSE(validBackupName(bad)) << bad;
}

TEST_F(PlaygroundTest, RemovePartialsRemovesOnlyUnfinishedOnesAndNamesThem) {
  removePartials(p);  // no backups folder: nothing to do, no failure
  EXPECT_TRUE(said.empty());
  fakeBackup("20260101T000000Z-manual", "manual");
  writeFile(p.backupsDir() + "/.partial-20260102T000000Z-reset/db.sql.gz", "half");
  writeFile(p.backupsDir() + "/.partial-export-x/files.tar.gz", "half");
  ::chmod((p.backupsDir() + "/.partial-export-x").c_str(), 0500);
  // The second folder is read-only (0500), and entries of such a folder cannot be unlinked by an
  // ordinary user until it is made writable again.
  removePartials(p);
  EXPECT_FALSE(exists(p.backupsDir() + "/.partial-20260102T000000Z-reset"));
  EXPECT_FALSE(exists(p.backupsDir() + "/.partial-export-x"));
  EXPECT_TRUE(exists(p.backupsDir() + "/20260101T000000Z-manual/backup.json"));
  // The name is given without its ".partial-" prefix.
  EXPECT_TRUE(saidLine("removed the unfinished backup 20260102T000000Z-reset"));
  EXPECT_TRUE(saidLine("removed the unfinished backup export-x"));
}

TEST_F(PlaygroundTest, BackupInfoRefusesUnknownAndDamagedBackups) {
  fakeBackup("20260101T000000Z-manual", "manual");
  auto good = backupInfo(p, "20260101T000000Z-manual");
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->Folder, "20260101T000000Z-manual");

  // Malformed names, a well-formed one without a folder and a path leading upwards all get the
  // same answer.
  for (const char* name : {"", "nonsense", "20260109T000000Z-manual", "../x"}) {
    auto r = backupInfo(p, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code(), 1);
    EXPECT_EQ(r.error().slug(), "unknown-backup");
    EXPECT_EQ(r.error().text(), "playground pg-0123456789 has no backup " + quote(name));
  }

  for (std::string file : {"db.sql.gz", "files.tar.gz"}) {
    std::string name = "20260102T000000Z-manual";
    // Writes both files and the record anew in each round, which also brings back the file that
    // the round before unlinked.
    fakeBackup(name, "manual");
    std::string path = p.backupsDir() + "/" + name + "/" + file;
    std::string content = pgtest::readFile(path);
    // The size stays the same, so only the checksum can show the damage.
    content[3] ^= 1;  // one byte
    writeFile(path, content);
    auto r = backupInfo(p, name);
    ASSERT_FALSE(r) << file;
    EXPECT_EQ(r.error().code(), 16);
    EXPECT_EQ(r.error().slug(), "backup-invalid");
    EXPECT_EQ(r.error().text(),
              "backup " + name + " is damaged: " + file + " does not match its checksum");
    ::unlink(path.c_str());
    // The folder and its record are still there, so a missing file makes the backup damaged, not
    // unknown.
    EXPECT_EQ(backupInfo(p, name).error().slug(), "backup-invalid") << "missing " << file;
  }
}

// ---- refusals before anything is written --------------------------------------

TEST_F(PlaygroundTest, BackupRefusesBadReasonIncompletePlaygroundAndLowDisk) {
  auto bad = Backup(p, "weekly");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().slug(), "bad-reason");
  EXPECT_EQ(bad.error().text(), "unknown reason \"weekly\" (manual, update, reset or restore)");
  // The reason is checked before the lock is taken.
  EXPECT_FALSE(exists(p.lockPath()));

  {
    // The variable sets the number of free bytes that the code believes in, so the tests do not
    // depend on the real disk.
    ScopedEnv free("CORVANE_PLAYGROUND_DEBUG_FREE", "0");
    auto low = Backup(p, "");
    ASSERT_FALSE(low);
    EXPECT_EQ(low.error().code(), 15);
    // Without an earlier backup to judge by, the need is the fixed 200 MiB alone.
    EXPECT_EQ(low.error().text(),
              "not enough disk space to make a backup: 0 MiB free, 200 MiB needed");
  }
  ::unlink((p.siteDir() + "/.corvane-release").c_str());
  auto incomplete = Backup(p, "manual");
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().code(), 1);
  EXPECT_EQ(incomplete.error().slug(), "incomplete");
  EXPECT_EQ(incomplete.error().text(),
            "playground pg-0123456789 was not created completely: there is nothing to back up");
  // Not one of the three refusals got as far as making the backups folder.
  EXPECT_FALSE(exists(p.backupsDir()));
  EXPECT_FALSE(exists(p.lockPath()));
}

// The fixture has no database server, so every backup fails at its dump.
// How full the disk is at that moment decides how the failure is reported.
TEST_F(PlaygroundTest, ABackupFailingOnANearlyFullDiskIsReportedAsLackOfSpace) {
  struct Case {
    const char* freeAtFailure;  // nullptr: plenty
    bool diskSpace;
  };
  // Filled by the first case, the one with plenty of space. The others compare with it, so that
  // case has to stay first.
  std::string cause;
  // The limit is 8 MiB: 8388608 bytes free still count as enough, one byte less is reported as
  // lack of space.
  for (Case k :
       {Case{nullptr, false}, Case{"8388607", true}, Case{"0", true}, Case{"8388608", false}}) {
    SCOPED_TRACE(k.freeAtFailure ? k.freeAtFailure : "plenty");
    // 1 TiB, so that the check before the backup passes. The hook lowers the figure only once the
    // dump is announced, when that check is over.
    ScopedEnv roomy("CORVANE_PLAYGROUND_DEBUG_FREE", "1099511627776");
    onSay = [&](const std::string& line) {
      if (line == "backup: database" && k.freeAtFailure)
        ::setenv("CORVANE_PLAYGROUND_DEBUG_FREE", k.freeAtFailure, 1);
    };
    auto r = Backup(p, "");
    ASSERT_FALSE(r);
    if (!k.freeAtFailure) {
      cause = r.error().text();
      EXPECT_NE(r.error().code(), 15) << cause;
    } else if (k.diskSpace) {
      EXPECT_EQ(r.error().code(), 15);
      EXPECT_EQ(r.error().slug(), "disk-space");
      // The original error is kept in brackets, so the real cause is not lost should the guess
      // about the disk be wrong.
      EXPECT_EQ(r.error().text(), "not enough disk space to make a backup (" + cause + ")");
    } else {
      EXPECT_EQ(r.error().text(), cause);
    }
    // The partial folder is gone either way, and so is the lock.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(p.backupsDir()))
      left.push_back(e.path().filename().string());
    // left.front() is evaluated only when the check fails, which is when there is an entry to
    // show.
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_FALSE(exists(p.lockPath()));
  }
}

TEST_F(PlaygroundTest, BackupSpaceNeedIsTwiceTheNewestBackupPlusSlack) {
  fakeBackup("20260101T000000Z-manual", "manual");  // 4 MiB in all
  ScopedEnv free("CORVANE_PLAYGROUND_DEBUG_FREE", "0");
  auto low = Backup(p, "");
  ASSERT_FALSE(low);
  // 2 × 4 MiB for the newest backup + 200 MiB = 208 MiB.
  EXPECT_EQ(low.error().text(),
            "not enough disk space to make a backup: 0 MiB free, 208 MiB needed");
}

TEST_F(PlaygroundTest, RestoreRefusalsChangeNothing) {
  fakeBackup("20260101T000000Z-manual", "manual");
  auto none = Restore(p, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().slug(), "unknown-backup");
  EXPECT_EQ(none.error().text(), "restore needs --backup <name> (see: corvane-playground --cli backups)");

  std::string path = p.backupsDir() + "/20260101T000000Z-manual/files.tar.gz";
  // Leaves the record alone, so the file no longer fits its checksum and the restore is refused
  // before anything is moved.
  writeFile(path, "files of 20260101T000000Z-manuaL");
  auto damaged = Restore(p, "20260101T000000Z-manual");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code(), 16);

  // A second, intact backup, since the damaged one would be refused before the disk space is
  // looked at.
  fakeBackup("20260102T000000Z-manual", "manual");
  {
    ScopedEnv free("CORVANE_PLAYGROUND_DEBUG_FREE", "1048576");
    auto low = Restore(p, "20260102T000000Z-manual");
    ASSERT_FALSE(low);
    // 4 MiB, the size of the chosen backup, more than the 208 MiB that making a backup needs in
    // the test above.
    EXPECT_EQ(low.error().text(),
              "not enough disk space to restore a backup: 1 MiB free, 212 MiB needed");
  }
  EXPECT_EQ(pgtest::readFile(p.siteDir() + "/index.php"), "old site\n");
  EXPECT_EQ(record().state, "stopped");
  EXPECT_FALSE(record().operation);
  EXPECT_FALSE(exists(p.lockPath()));
}

// ---- aside folders -------------------------------------------------------------

TEST_F(PlaygroundTest, MoveAsideJournalsFirstThenPutBackRestoresEverything) {
  // The aside folder is named after the operation's id, so without an operation there is nothing
  // to call it.
  EXPECT_EQ(moveAside(p, c).error().text(), "no operation to move the data aside for");

  // The members are id, name, start time, step, backup and aside folder. The last is still empty
  // here: moveAside fills it in.
  c.operation = Operation{"o0123456789abcdefghj", "reset", "2026-01-01T00:00:00Z", "lock", "", ""};
  ASSERT_TRUE(moveAside(p, c));
  std::string aside = p.Dir + "/aside-o0123456789abcdefghj";
  EXPECT_EQ(c.operation->aside, "aside-o0123456789abcdefghj");
  // Recovery finds the folder only through the record on disk. If the name were missing there, a
  // crash after the move would leave the data where nothing points to it.
  EXPECT_EQ(record().operation->aside, "aside-o0123456789abcdefghj");
  for (const char* f : {"site", "private", "db"}) {
    EXPECT_FALSE(exists(p.Dir + "/" + f)) << f;
    EXPECT_TRUE(exists(aside + "/" + f)) << f;
  }
  // The credentials are copied, unlike the three folders: the file in use stays where it is.
  EXPECT_EQ(pgtest::readFile(aside + "/credentials.json"), pgtest::readFile(p.credentialsPath()));
  struct stat st;
  ASSERT_EQ(::stat(aside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  // What a failed rebuild leaves behind, partly read-only.
  writeFile(p.siteDir() + "/index.php", "new site\n");
  writeFile(p.dbDir() + "/ibdata1", "new database\n");
  ::chmod(p.siteDir().c_str(), 0500);
  writeFile(p.credentialsPath(), pgtest::credentialsJSON("new"), 0600);

  // The new site folder is in the way and read-only, so it has to be made writable and removed
  // before the old one can take its place.
  ASSERT_TRUE(putBack(p, "aside-o0123456789abcdefghj"));
  EXPECT_EQ(pgtest::readFile(p.siteDir() + "/index.php"), "old site\n");
  EXPECT_EQ(pgtest::readFile(p.dbDir() + "/ibdata1"), "old database\n");
  EXPECT_EQ(pgtest::readFile(p.privateDir() + "/export-rules.json"), "old rules\n");
  EXPECT_NE(pgtest::readFile(p.credentialsPath()).find("\"old\""), std::string::npos);
  EXPECT_FALSE(exists(aside));
}

TEST_F(PlaygroundTest, MoveAsidePassesOverMissingFolders) {
  ASSERT_EQ(pgtest::run({"/bin/rm", "-rf", p.dbDir()}).status, 0);
  c.operation =
      Operation{"o1111111111abcdefghj", "restore", "2026-01-01T00:00:00Z", "aside", "", ""};
  ASSERT_TRUE(moveAside(p, c));
  EXPECT_FALSE(exists(p.Dir + "/aside-o1111111111abcdefghj/db"));
  // Stands for a database built after the move. As the aside folder holds no "db", putBack has
  // nothing to replace it with and must leave it alone, while site and private data do come back.
  writeFile(p.dbDir() + "/new", "restored database\n");
  ASSERT_TRUE(putBack(p, "aside-o1111111111abcdefghj"));
  EXPECT_TRUE(exists(p.dbDir() + "/new"));  // nothing of db was set aside
  EXPECT_EQ(pgtest::readFile(p.siteDir() + "/index.php"), "old site\n");
}

TEST_F(PlaygroundTest, PutBackRefusesNamesThatAreNoAsideFolder) {
  // A name has to be "aside-" followed by an operation's id. The last one would lead out of the
  // playground's folder if it were simply joined to the path.
  for (const char* name : {"", "aside-", "kept-o1", "site", "aside-../x"}) {
    auto s = putBack(p, name);
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().text(), "no folder to put back") << name;
  }
  EXPECT_EQ(pgtest::readFile(p.siteDir() + "/index.php"), "old site\n");
}

TEST_F(PlaygroundTest, RemoveAsidesTakesOnlyAsideFoldersOfOperations) {
  writeFile(p.Dir + "/aside-o1/site/x", "");
  writeFile(p.Dir + "/aside-o2/db/y", "");
  ::chmod((p.Dir + "/aside-o2/db").c_str(), 0500);
  writeFile(p.Dir + "/kept-o3/site/x", "");
  // The ids of operations begin with "o", so "aside-x" is not taken for a folder of an operation
  // and stays, as "kept-o3" does.
  writeFile(p.Dir + "/aside-x/site/x", "");
  removeAsides(p);
  EXPECT_FALSE(exists(p.Dir + "/aside-o1"));
  EXPECT_FALSE(exists(p.Dir + "/aside-o2"));
  EXPECT_TRUE(exists(p.Dir + "/kept-o3/site/x"));
  EXPECT_TRUE(exists(p.Dir + "/aside-x/site/x"));
}

// ---- recovery --------------------------------------------------------------------

// Journals that replaced no data stay as they are, for Start to clear.
TEST_F(PlaygroundTest, RecoveryLeavesJournalsWithoutDataSetAside) {
  struct Case {
    const char* name;
    const char* step;
    const char* backup;
  };
  // In none of these does the journal name an aside folder. The restore names a backup but was
  // only at its stop step, and the update has no backup yet to go back to.
  for (Case k : {Case{"create", "files", ""}, Case{"start", "database", ""},
                 Case{"restore", "stop", "20260101T000000Z-manual"}, Case{"update", "install", ""},
                 Case{"reset", "lock", ""}}) {
    Config j = c;
    j.state = state::kCreating;
    j.operation =
        Operation{"o2222222222abcdefghj", k.name, "2026-01-01T00:00:00Z", k.step, k.backup, ""};
    ASSERT_TRUE(p.saveConfig(j));
    // Compared as text, so that even a rewrite with a changed member would be noticed.
    std::string before = pgtest::readFile(p.configPath());
    said.clear();
    ASSERT_TRUE(recoverOperation(p, j)) << k.name;
    EXPECT_EQ(pgtest::readFile(p.configPath()), before) << k.name;
    EXPECT_TRUE(j.operation) << k.name;
    EXPECT_TRUE(said.empty()) << k.name;
  }
  Config none = c;
  ASSERT_TRUE(recoverOperation(p, none));
  EXPECT_TRUE(said.empty());
}

TEST_F(PlaygroundTest, RecoveryPutsBackAnInterruptedResetsData) {
  c.operation = Operation{"o3333333333abcdefghj", "reset", "2026-01-01T00:00:00Z", "lock", "", ""};
  c.state = state::kCreating;
  ASSERT_TRUE(moveAside(p, c));
  // The rebuild got as far as loading the database before the crash.
  ASSERT_TRUE(step(p, c, "database-load"));
  // From here on both sets of data exist: the old one in the aside folder, the half-made one in
  // its place.
  writeFile(p.siteDir() + "/index.php", "half-built site\n");
  writeFile(p.dbDir() + "/ibdata1", "half-loaded database\n");
  writeFile(p.credentialsPath(), pgtest::credentialsJSON("new"), 0600);

  // Starts from what is on disk, as a new process after a crash would, and not from `c`.
  Config j = record();
  said.clear();
  ASSERT_TRUE(recoverOperation(p, j));
  EXPECT_EQ(said, (std::vector<std::string>{
                      "recovering from an interrupted reset (step database-load)",
                      "the site, private data and database from before the reset are back"}));
  EXPECT_EQ(pgtest::readFile(p.siteDir() + "/index.php"), "old site\n");
  EXPECT_EQ(pgtest::readFile(p.dbDir() + "/ibdata1"), "old database\n");
  EXPECT_NE(pgtest::readFile(p.credentialsPath()).find("\"old\""), std::string::npos);
  EXPECT_FALSE(exists(p.Dir + "/aside-o3333333333abcdefghj"));
  Config after = record();
  EXPECT_FALSE(after.operation);
  EXPECT_EQ(after.state, "stopped");
  // The record said 2026.1.0. After the data is put back the marker in the site folder decides,
  // with its blanks removed.
  EXPECT_EQ(after.release, "2025.9.0");  // from the restored release marker
  // The caller's copy is brought up to date as well as the file.
  EXPECT_EQ(j.state, "stopped");
}

TEST_F(PlaygroundTest, RecoveryClearsAJournalWhoseAsideFolderIsGone) {
  // The complete case has to come first, as the marker removed for the second one is not written
  // again.
  for (bool complete : {true, false}) {
    if (!complete) ::unlink((p.siteDir() + "/.corvane-release").c_str());
    Config j = c;
    j.state = state::kRestoring;
    // The journal names an aside folder that was never made here, as if it had been put back or
    // removed just before the crash. The data in place is then taken as it is.
    j.operation = Operation{"o4444444444abcdefghj",    "restore",
                            "2026-01-01T00:00:00Z",    "files",
                            "20260101T000000Z-manual", "aside-o4444444444abcdefghj"};
    ASSERT_TRUE(p.saveConfig(j));
    said.clear();
    ASSERT_TRUE(recoverOperation(p, j));
    EXPECT_EQ(said,
              (std::vector<std::string>{"recovering from an interrupted restore (step files)"}));
    Config after = record();
    EXPECT_FALSE(after.operation);
    // With its marker the site is usable and the playground just stopped; without it there is no
    // complete site to start.
    EXPECT_EQ(after.state, complete ? "stopped" : "failed");
  }
}

TEST_F(PlaygroundTest, RecoveryThatCannotPutBackKeepsTheJournal) {
  c.operation = Operation{"o5555555555abcdefghj", "reset", "2026-01-01T00:00:00Z", "lock", "", ""};
  c.state = state::kCreating;
  ASSERT_TRUE(moveAside(p, c));
  std::string aside = p.Dir + "/aside-o5555555555abcdefghj";
  // A folder where the record goes: the credentials cannot be renamed back.
  ASSERT_EQ(::unlink((aside + "/credentials.json").c_str()), 0);
  // A directory cannot be renamed over the existing credentials file, so putting back fails at
  // this point.
  ASSERT_TRUE(makeDirs(aside + "/credentials.json/in-the-way", 0700));
  std::string before = pgtest::readFile(p.configPath());

  Config j = record();
  auto s = recoverOperation(p, j);
  ASSERT_FALSE(s);
  EXPECT_TRUE(
      s.error().text().starts_with("the data of the interrupted reset could not be put "
                                   "back ("))
      << s.error().text();
  EXPECT_TRUE(s.error().text().ends_with("): it is kept in " + aside)) << s.error().text();
  // The record stays byte for byte, so a later attempt still finds the aside folder. The message
  // names that folder too, for whoever has to look after the data by hand.
  EXPECT_EQ(pgtest::readFile(p.configPath()), before);
}

TEST_F(PlaygroundTest, RecoveryOfAnUpdateWithAnUnreadableBackupKeepsTheJournal) {
  c.state = state::kUpdating;
  // An update sets no data aside: it is undone from the backup its journal names, and that backup
  // does not exist here.
  c.operation = Operation{"o6666666666abcdefghj",    "update", "2026-01-01T00:00:00Z", "install",
                          "20260101T000000Z-update", ""};
  ASSERT_TRUE(p.saveConfig(c));
  std::string before = pgtest::readFile(p.configPath());
  auto s = recoverOperation(p, c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().slug(), "unknown-backup");
  EXPECT_TRUE(saidLine("recovering from an interrupted update (step install)"));
  // Clearing the journal would make a half-updated playground look finished, so it has to stay
  // until the backup can be read.
  EXPECT_EQ(pgtest::readFile(p.configPath()), before);
}

// A restore that fails puts the data from before back; when even that fails,
// the journal stays, so that the next operation's recovery finishes the job.
TEST_F(PlaygroundTest, ARestoreThatCannotPutBackFailsWithRestoreFailedAndKeepsItsJournal) {
  fakeBackup("20260101T000000Z-manual", "manual");  // its files.tar.gz is no archive
  auto info = backupInfo(p, "20260101T000000Z-manual");
  ASSERT_TRUE(info);
  auto cr = p.credentials();
  ASSERT_TRUE(cr);
  std::string aside;
  // Runs inside restoreLocked, when the old data has been moved aside and the files are about to
  // be unpacked. `c` is the object handed to that call, so its operation already names the aside
  // folder.
  onSay = [&](const std::string& line) {
    if (line != "restore: files" || !c.operation) return;
    aside = p.Dir + "/" + c.operation->aside;
    // A folder where the record goes: the credentials cannot be renamed back.
    ::rename((aside + "/credentials.json").c_str(), (aside + "/credentials.keep").c_str());
    (void)makeDirs(aside + "/credentials.json/in-the-way", 0700);
  };
  // Two failures in a row: unpacking fails because the file is no archive, and putting the old
  // data back fails because of the directory the hook made.
  auto s = restoreLocked(p, c, false, false, *cr, *info);
  ASSERT_FALSE(s);
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(s.error().code(), 23);
  EXPECT_EQ(s.error().slug(), "restore-failed");
  const std::string text = s.error().text();
  EXPECT_TRUE(text.starts_with("restoring backup 20260101T000000Z-manual failed (")) << text;
  EXPECT_NE(text.find(") and the data from before could not be put back ("), std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("): it is kept in " + aside)) << text;
  Config after = record();
  // The state says failed, but the operation stays with its backup and aside folder, which is what
  // recovery needs below.
  EXPECT_EQ(after.state, "failed");
  ASSERT_TRUE(after.operation);
  EXPECT_EQ(after.operation->name, "restore");
  EXPECT_EQ(after.operation->backup, "20260101T000000Z-manual");
  EXPECT_EQ(p.Dir + "/" + after.operation->aside, aside);

  ::rmdir((aside + "/credentials.json/in-the-way").c_str());
  ::rmdir((aside + "/credentials.json").c_str());
  ::rename((aside + "/credentials.keep").c_str(), (aside + "/credentials.json").c_str());
  // The obstacle is gone and the saved credentials are back under their name, so the same step
  // that failed before can now succeed from the record alone.
  Config j = record();
  said.clear();
  ASSERT_TRUE(recoverOperation(p, j));
  EXPECT_TRUE(saidLine("recovering from an interrupted restore (step files)"));
  EXPECT_FALSE(exists(aside));
  EXPECT_EQ(pgtest::readFile(p.siteDir() + "/index.php"), "old site\n");
  EXPECT_EQ(pgtest::readFile(p.privateDir() + "/export-rules.json"), "old rules\n");
  EXPECT_EQ(pgtest::readFile(p.dbDir() + "/ibdata1"), "old database\n");
  EXPECT_FALSE(record().operation);
  EXPECT_EQ(record().state, "stopped");
}

// An interrupted update is undone by restoring its backup. When that
// restore fails and puts the data back, the update's own journal is written
// again: the update is still to be undone by the next operation.
TEST_F(PlaygroundTest, RecoveryOfAnUpdateWhoseRestoreFailsKeepsTheUpdatesJournal) {
  fakeBackup("20260101T000000Z-update", "update");  // its files.tar.gz is no archive
  c.state = state::kUpdating;
  c.operation = Operation{"o7777777777abcdefghj",    "update", "2026-01-01T00:00:00Z", "install",
                          "20260101T000000Z-update", ""};
  ASSERT_TRUE(p.saveConfig(c));
  // Recovery starts a restore of the update's backup. That fails at the files, puts the data back
  // and leaves the undoing of the update still to be done.
  auto s = recoverOperation(p, c);
  ASSERT_FALSE(s);
  EXPECT_TRUE(
      s.error().text().starts_with("restoring backup 20260101T000000Z-update failed, the "
                                   "playground is as it was before: "))
      << s.error().text();
  Config after = record();
  EXPECT_EQ(after.state, "failed");
  ASSERT_TRUE(after.operation);
  // The restore runs as an operation with a journal of its own. The old id shows that the update's
  // journal took its place again.
  EXPECT_EQ(after.operation->id, "o7777777777abcdefghj");
  EXPECT_EQ(after.operation->name, "update");
  EXPECT_EQ(after.operation->backup, "20260101T000000Z-update");
  EXPECT_EQ(pgtest::readFile(p.siteDir() + "/index.php"), "old site\n");
  std::vector<std::string> asides;
  for (const auto& e : std::filesystem::directory_iterator(p.Dir))
    if (e.path().filename().string().starts_with("aside-")) asides.push_back(e.path());
  // The data went back into the playground, so the restore's aside folder is used up and must not
  // remain.
  EXPECT_TRUE(asides.empty());
}

// ---- reset, clone and delete refusals ---------------------------------------------

TEST_F(PlaygroundTest, ResetAndDeleteWithoutConfirmationTouchNothing) {
  auto r = Reset(p, "empty", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), 30);
  EXPECT_EQ(r.error().slug(), "confirmation-missing");
  EXPECT_EQ(r.error().text(),
            "reset deletes the site and database of playground pg-0123456789 (a backup is taken "
            "first): confirm with --yes");
  auto d = Delete(p, false);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code(), 30);
  EXPECT_EQ(d.error().text(),
            "delete removes playground pg-0123456789 with its site, database and backups: "
            "confirm with --yes");
  // Confirmation is asked for before the lock, so a refused call leaves no trace in the folder.
  EXPECT_FALSE(exists(p.runDir()));  // not even the lock was taken
  EXPECT_EQ(pgtest::readFile(p.siteDir() + "/index.php"), "old site\n");
}

TEST_F(PlaygroundTest, ResetRefusesAnUnknownStart) {
  // Gives Reset a bundle to work with, so that the refusal is about the start and not about a
  // missing release.
  pgtest::FixtureBundle fx(home / "root");
  fx.make();
  p.env = fx.env(home.path());
  auto r = Reset(p, "full", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().slug(), "bad-start");
  EXPECT_EQ(r.error().text(), "unknown start \"full\" (demo or empty)");
  EXPECT_EQ(pgtest::readFile(p.siteDir() + "/index.php"), "old site\n");
  EXPECT_FALSE(exists(p.lockPath()));
}

TEST_F(PlaygroundTest, CloneRefusesAnIncompletePlayground) {
  ::unlink((p.siteDir() + "/.corvane-release").c_str());
  auto r = Clone(p, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().slug(), "incomplete");
  EXPECT_EQ(r.error().text(),
            "playground pg-0123456789 was not created completely: there is nothing to clone");
  auto ids = List(p.env);
  // Only the original is listed: the refusal comes before a folder for the clone is made.
  EXPECT_EQ(*ids, std::vector<std::string>{"pg-0123456789"});
}

TEST_F(PlaygroundTest, DeleteRefusesFoldersOutsideThePlaygroundsFolder) {
  writeFile(home / "elsewhere/pg-0123456789/playground.json", "{}");
  // Only a folder directly inside "playgrounds" with an id as its name may be deleted. The cases
  // are a place outside it, one level too deep, the parent itself, the parent reached through
  // "..", and a name that is no id.
  for (std::string dir : {home / "elsewhere/pg-0123456789", home / "playgrounds/x/pg-0123456789",
                          home / "playgrounds", home / "playgrounds/pg-0123456789/..",
                          home / "playgrounds/not-an-id"}) {
    Playground other = p;
    other.Dir = dir;
    auto s = Delete(other, true);
    ASSERT_FALSE(s) << dir;
    EXPECT_EQ(s.error().text(), "refusing to delete " + dir + ": not inside " + home.path());
  }
  EXPECT_TRUE(exists(home / "elsewhere/pg-0123456789/playground.json"));
  EXPECT_TRUE(exists(p.siteDir() + "/index.php"));
}

TEST_F(PlaygroundTest, DeleteRemovesReadOnlyTreesAndTheLock) {
  writeFile(p.siteDir() + "/ro/deep/file", "x");
  ::chmod((p.siteDir() + "/ro/deep").c_str(), 0500);
  ::chmod((p.siteDir() + "/ro").c_str(), 0500);
  ::chmod((p.siteDir() + "/index.php").c_str(), 0400);
  // Unlinking needs write permission on the folder that holds the entry, so the folders with mode
  // 0500 have to be made writable first; the file's own 0400 does not matter.
  ASSERT_TRUE(Delete(p, true));
  EXPECT_FALSE(exists(p.Dir));
  EXPECT_TRUE(exists(home / "playgrounds"));
}

}  // namespace
}  // namespace pg
