// Failure events and the support archive of a real playground: a start
// refused for its release, and the archive after the servers wrote their
// logs, searched entry by entry for anything private.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include "engine/create.h"
#include "base/crypto.h"
#include "engine/events.h"
#include "base/fs.h"
#include "base/json.h"
#include "engine/lifecycle.h"
#include "engine/lock.h"
#include "support/integration.h"

namespace pg {
namespace {

// Runs the built command against a fresh demo playground and checks what it leaves on disk. The
// fixture creates and finally stops the playground. One test provokes a refused start and reads
// the stored event back, and the other goes through a whole start, stop and busy refusal before
// unpacking the support archive. Both end by searching raw bytes for the playground's name, ID and
// paths.
constexpr const char* kName = "Quokka Harbour Demo";

class DiagnosticsIntegration : public pgtest::IntegrationHome {
 protected:
  Playground p;
  void SetUp() override {
    pgtest::IntegrationHome::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the demo would be created in a half-prepared home.
    if (HasFatalFailure()) return;
    createDemo(kName, &p);
  }
  void TearDown() override {
    // Dir stays empty when SetUp gave up before creating the demo. The result is dropped because a
    // test may have stopped the playground already.
    if (!p.Dir.empty()) (void)Stop(p);
  }
  pgtest::RunResult cli(const std::vector<std::string>& args) {
    return pgtest::runCli(args, home.path());
  }
  std::string entry(const std::string& zip, const std::string& name) {
    auto r = pgtest::run({"/usr/bin/unzip", "-p", zip, name});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    return r.out;
  }
};

TEST_F(DiagnosticsIntegration, AStartRefusedForItsReleaseWritesAReleaseCheckEvent) {
  // The playground's site is of an older release than the application's.
  pgtest::writeFile(p.siteDir() + "/.corvane-release", "2020.1.0\n");
  auto r = cli({"start", p.ID});
  ASSERT_EQ(r.status, 20) << r.err;
  std::string stored = storedEvents(diagnosticsDir(p) + "/launcher.jsonl.php");
  auto ls = pgtest::splitLines(stored);
  ASSERT_EQ(ls.size(), 1u) << stored;
  Json e = Json::parse(ls[0]);
  EXPECT_EQ(e["error"]["type"], "release_check");
  EXPECT_EQ(e["error"]["code"], "20");
  EXPECT_EQ(e["operation"]["name"], "playground.start");
  // A fixed value, though the home folder can differ between runs: the fingerprint must not depend
  // on such paths.
  EXPECT_EQ(e["fingerprint"], "f1:f68e3dd4364b7521289045c73cc4d786");
  // Read raw, not through storedEvents, so that anything in the file around the events is searched
  // too.
  std::string file = pgtest::readFile(diagnosticsDir(p) + "/launcher.jsonl.php");
  for (const std::string& s : {p.ID, std::string(kName), p.Dir, home.path()}) {
    EXPECT_EQ(file.find(s), std::string::npos) << s << " in " << file;
  }
}

TEST_F(DiagnosticsIntegration, TheArchiveOfAPlaygroundThatRanHoldsNothingPrivate) {
  ASSERT_TRUE(Start(p, false));
  ASSERT_TRUE(Stop(p));
  // A failure recorded while it was stopped: busy, by a second command.
  auto held = lock(p, "backup");
  ASSERT_TRUE(held);
  // The lock is held by this process and the start runs in another, which is refused with 11. This
  // is the one event expected in the archive's launcher.jsonl below.
  EXPECT_EQ(cli({"start", p.ID}).status, 11);
  held->release();

  std::string zip = home / "support.zip";
  auto r = cli({"export-diagnostics", p.ID, "--out", zip});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, zip + "\n");
  EXPECT_EQ(pgtest::run({"/usr/bin/unzip", "-tq", zip}).status, 0);

  Json m = Json::parse(entry(zip, "manifest.json"));
  ASSERT_EQ(m["files"].size(), 8u);
  for (auto& [name, hash] : m["files"].items()) {
    EXPECT_EQ(hash, sha256Hex(entry(zip, name))) << name;
  }
  // The servers wrote their logs, and the launcher its progress.
  EXPECT_NE(entry(zip, "logs/launcher.log"), "");
  EXPECT_NE(entry(zip, "logs/db.log"), "");
  EXPECT_EQ(pgtest::splitLines(entry(zip, "launcher.jsonl")).size(), 1u);
  Json v = Json::parse(entry(zip, "versions.json"));
  EXPECT_EQ(v["playground"]["state"], "stopped");
  EXPECT_EQ(v["platform"], "linux/amd64");

  auto cr = p.credentials();
  ASSERT_TRUE(cr);
  char real[PATH_MAX];
  // Logs may name the folder with links resolved, so both spellings are searched for.
  ASSERT_NE(::realpath(p.Dir.c_str(), real), nullptr);
  std::vector<std::string> privateTexts = {
      cr->admin.password, cr->database.password, cr->database.rootPassword, cr->joomlaSecret,
      cr->signInKey,      p.ID,                  kName,                     p.Dir,
      real,               home.path()};
  // Names come from the archive's own listing, not the manifest, so manifest.json and any unlisted
  // entry are searched as well.
  for (const auto& name : pgtest::splitLines(pgtest::run({"/usr/bin/unzip", "-Z1", zip}).out)) {
    std::string content = entry(zip, name);
    for (const auto& s : privateTexts) {
      // An empty private text would be found at position 0 of every entry and fail here, so each
      // credential must be set.
      EXPECT_EQ(content.find(s), std::string::npos) << s << " in " << name;
    }
  }
}

}  // namespace
}  // namespace pg
