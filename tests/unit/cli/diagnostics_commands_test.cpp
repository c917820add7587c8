// The frame records a failure event after a failed command that opened a
// playground: a start refused for its release, a busy lock; and none for a
// missing confirmation or an unknown command. Then export-diagnostics: its
// text and JSON answers, and a failed write that leaves nothing. Runs the
// built executable on a playground folder made by hand (the start is refused
// before any server would run).
#include <gtest/gtest.h>

#include "engine/events.h"
#include "base/json.h"
#include "engine/model.h"
#include "engine/proc.h"
#include "support/fixture_bundle.h"
#include "support/support.h"

namespace {

using pgtest::RunResult;
using pgtest::writeFile;

constexpr const char* kID = "pg-0123456789";
constexpr const char* kName = "Zebra Orchard Site";

class DiagnosticsCommands : public ::testing::Test {
 protected:
  pgtest::TempDir dir{"cli events"};
  pgtest::FixtureBundle fx{dir / "the root"};
  std::string home = dir / "the home";
  std::string userHome = dir / "user home";
  pg::Playground p;
  std::string events;
  std::vector<int> started;

  void SetUp() override {
    fx.make();
    p.ID = kID;
    p.Dir = home + "/playgrounds/" + kID;
    pg::Config c;
    c.id = kID;
    c.name = kName;
    c.start = "demo";
    c.release = "2025.4.0";
    c.state = "stopped";
    ASSERT_TRUE(p.saveConfig(c));
    // Every member present: a record that lacks one is refused.
    pg::Credentials cr =
        pg::credentialsFromJson(pg::parseJSON(pgtest::credentialsJSON(), "credentials").value())
            .value();
    cr.admin = {"admin", "Secret1234567890abcd", "admin@example.test"};
    ASSERT_TRUE(pg::writeJSON(p.credentialsPath(), toJson(cr)));
    // An older release than the bundle's.
    writeFile(p.siteDir() + "/.corvane-release", "2025.4.0\n");
    events = pg::diagnosticsDir(p) + "/launcher.jsonl.php";
  }
  void TearDown() override {
    for (int pid : started) ::kill(pid, SIGKILL);
  }

  // The program run by the shell, which first runs `prelude` (working
  // folder, limits).
  RunResult cli(std::vector<std::string> args, const std::string& prelude = "true") {
    args.insert(args.begin(),
                {"/bin/sh", "-c", prelude + " && exec \"$0\" \"$@\"", pgtest::programPath(), "--cli"});
    return pgtest::run(args, {{"CORVANE_PLAYGROUND_ROOT", fx.root},
                              {"CORVANE_PLAYGROUND_HOME", home},
                              {"HOME", userHome},
                              {"TMPDIR", dir.path()}});
  }

  std::vector<pg::Json> recorded() {
    std::vector<pg::Json> out;
    std::string stored = pg::storedEvents(events);
    for (size_t b = 0, e; (e = stored.find('\n', b)) != std::string::npos; b = e + 1) {
      out.push_back(pg::Json::parse(stored.substr(b, e - b)));
    }
    return out;
  }

  // Nothing of the user or the playground is in the event file.
  void expectNothingPrivate() {
    std::string text = pgtest::readFile(events);
    for (const std::string& s : {dir.path(), std::string(kID), std::string(kName), home}) {
      EXPECT_EQ(text.find(s), std::string::npos) << s << " in " << text;
    }
  }
};

TEST_F(DiagnosticsCommands, AStartRefusedForItsReleaseIsRecorded) {
  RunResult r = cli({"start", kID});
  ASSERT_EQ(r.status, 20) << r.err;
  auto ev = recorded();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["error"]["type"], "release_check");
  EXPECT_EQ(ev[0]["error"]["code"], "20");
  EXPECT_EQ(ev[0]["operation"]["name"], "playground.start");
  EXPECT_EQ(ev[0]["fingerprint"], "f1:f68e3dd4364b7521289045c73cc4d786");
  EXPECT_EQ(ev[0]["versions"]["release"], "2025.4.0");
  EXPECT_NE(ev[0]["error"]["message"], "");
  // The start journaled an operation: the event carries its identifier.
  EXPECT_EQ(ev[0]["operation"]["id"].get<std::string>().substr(0, 1), "o");
  expectNothingPrivate();
  // The failure is still printed as it was.
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u);

  // In JSON mode too, one more line.
  RunResult j = cli({"start", kID, "--json"});
  EXPECT_EQ(j.status, 20);
  EXPECT_EQ(recorded().size(), 2u);
}

TEST_F(DiagnosticsCommands, ABusyLockIsRecordedAsBusy) {
  std::string log = dir / "holder.log";
  auto holder = pg::spawn("holder", pgtest::helperPath("engine_lockholder"), {home, kID, "backup"},
                          pg::childEnv({}), dir.path(), log);
  ASSERT_TRUE(holder) << holder.error().text();
  started.push_back(holder->pid);
  ASSERT_TRUE(pgtest::waitFor([&] { return pgtest::readFile(log) == "locked\n"; }));

  RunResult r = cli({"start", kID});
  ASSERT_EQ(r.status, 11) << r.err;
  auto ev = recorded();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["error"]["type"], "busy");
  EXPECT_EQ(ev[0]["error"]["code"], "11");
  EXPECT_EQ(ev[0]["fingerprint"], "f1:baacad7c0eeaea58ae005f1b251dbd0b");
  expectNothingPrivate();
}

TEST_F(DiagnosticsCommands, NoneForAMissingConfirmationAnUnknownWordOrNoPlayground) {
  EXPECT_EQ(cli({"delete", kID}).status, 30);
  EXPECT_EQ(cli({"reset", kID}).status, 30);
  EXPECT_EQ(cli({"frobnicate", kID}).status, 1);
  EXPECT_EQ(cli({"start", "pg-aaaaaaaaaa"}).status, 10);
  EXPECT_FALSE(pgtest::exists(events));
  // Any other failure of a command that opened the playground is recorded.
  EXPECT_EQ(cli({"restore", kID}).status, 1);
  auto ev = recorded();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["operation"]["name"], "playground.restore");
  EXPECT_EQ(ev[0]["error"]["type"], "unknown_backup");
}

TEST_F(DiagnosticsCommands, ExportDiagnosticsPrintsExactlyTheAbsolutePath) {
  ASSERT_EQ(::mkdir((dir / "work").c_str(), 0755), 0);
  RunResult text = cli({"export-diagnostics", kID, "--out", "s.zip"}, "cd '" + dir / "work" + "'");
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, dir / "work/s.zip" + "\n");
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(pgtest::run({"/usr/bin/unzip", "-tq", dir / "work/s.zip"}).status, 0);

  // Without --out: the default name in the working folder.
  text = cli({"export-diagnostics", kID}, "cd '" + dir / "work" + "'");
  ASSERT_EQ(text.status, 0) << text.err;
  std::string path = text.out.substr(0, text.out.size() - 1);
  EXPECT_EQ(path.rfind(dir / "work/corvane-support-", 0), 0u) << path;
  EXPECT_EQ(path.substr(path.size() - 4), ".zip");
  EXPECT_TRUE(pgtest::exists(path));

  RunResult json = cli({"export-diagnostics", kID, "--json", "--out", dir / "j.zip"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\n\t\"ok\": true,\n\t\"file\": " + pg::Json(dir / "j.zip").dump() + "\n}\n");
  EXPECT_FALSE(pgtest::exists(events));
}

TEST_F(DiagnosticsCommands, AFailedExportLeavesNoFileAndIsRecorded) {
  // Files of the process may not grow past 1 KiB: the archive cannot be
  // written (and the write fails instead of ending the process).
  RunResult r = cli({"export-diagnostics", kID, "--out", dir / "big.zip"}, "trap '' XFSZ; ulimit -f 1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: zip: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(pgtest::exists(dir / "big.zip"));
  EXPECT_FALSE(pgtest::exists(dir / "big.zip.partial"));
  auto ev = recorded();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["operation"]["name"], "playground.export_diagnostics");
  EXPECT_EQ(ev[0]["error"]["type"], "error");
  expectNothingPrivate();
}

}  // namespace
