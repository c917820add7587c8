// The command line on a playground that really runs: open with no browser
// to hand, and stop --all.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "engine/events.h"
#include "engine/lifecycle.h"
#include "support/integration.h"

namespace pg {
namespace {

class CliIntegration : public pgtest::IntegrationHome {
 protected:
  Playground p;
  void SetUp() override {
    pgtest::IntegrationHome::SetUp();
    if (HasFatalFailure()) return;
    createDemo("Shop Demo", &p);
  }
  void TearDown() override {
    if (!p.Dir.empty()) (void)Stop(p);
  }
  bool anyAlive() {
    auto st = ReadStatus(p);
    if (!st) return false;
    for (const auto& ps : st->processes) {
      if (ps.alive) return true;
    }
    return false;
  }
};

// The playground runs; the address reaches the terminal with what to do,
// whether the opener is missing or fails. The sign-in page's address is
// printed, never recorded with the failure.
TEST_F(CliIntegration, OpenWithNoBrowserPrintsTheAddressAndWhatToDo) {
  for (const char* browser : {"/nonexistent/opener", "/bin/false"}) {
    auto r = pgtest::runCli({"open", "Shop Demo"}, home.path(),
                            {{"CORVANE_PLAYGROUND_BROWSER", browser}});
    EXPECT_EQ(r.status, 1) << r.err;
    auto st = ReadStatus(p);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->config.state, "running");
    EXPECT_TRUE(r.out.ends_with("\n" + st->url + "\n")) << r.out;
    EXPECT_EQ(r.err.rfind("error: no browser could be opened (", 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with(
        "): open the address above by hand, or use --print to print it without opening a "
        "browser\n"))
        << r.err;
  }
  auto admin = pgtest::runCli({"open", p.ID, "--admin"}, home.path(),
                              {{"CORVANE_PLAYGROUND_BROWSER", "/bin/false"}});
  EXPECT_EQ(admin.status, 1);
  auto lines = pgtest::splitLines(admin.out);
  ASSERT_FALSE(lines.empty());
  const std::string link = lines.back();
  // What an opener is given for the administration: the private page that
  // sends the browser on to the link, never the link itself.
  EXPECT_EQ(link.rfind("file://", 0), 0u) << link;
  EXPECT_NE(link.find("/private/signin/open-"), std::string::npos) << link;
  EXPECT_EQ(admin.err.find(link), std::string::npos);
  EXPECT_TRUE(pgtest::filesContaining(diagnosticsDir(p), link).empty());
}

// An opener that stays (a browser started in its place) does not hold the
// command: after a short wait it counts as started, and the command ends
// while it still runs, its output not held open by it either.
TEST_F(CliIntegration, OpenDoesNotWaitForAnOpenerThatStays) {
  const std::string opener = elsewhere / "opener";
  pgtest::writeFile(opener,
                    "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/opener.pid\"\nexec sleep 30\n", 0755);
  auto t0 = std::chrono::steady_clock::now();
  auto r = pgtest::runCli({"open", p.ID}, home.path(), {{"CORVANE_PLAYGROUND_BROWSER", opener}});
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(pgtest::exists(elsewhere / "opener.pid"));
  const int pid = std::stoi(pgtest::readFile(elsewhere / "opener.pid"));
  EXPECT_EQ(::kill(pid, 0), 0) << "the opener was ended";
  ::kill(pid, SIGKILL);
  // The start of the servers (the playground was stopped) and the wait of two seconds.
  EXPECT_LT(took, 20.0);
  auto st = ReadStatus(p);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->config.state, "running");
  // With the servers running, what is left is the short wait alone.
  pgtest::writeFile(elsewhere / "opener.pid", "", 0644);
  t0 = std::chrono::steady_clock::now();
  auto again = pgtest::runCli({"open", p.ID}, home.path(), {{"CORVANE_PLAYGROUND_BROWSER", opener}});
  took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(again.status, 0) << again.err;
  const std::string second = pgtest::readFile(elsewhere / "opener.pid");
  ASSERT_FALSE(second.empty());
  ::kill(std::stoi(second), SIGKILL);
  EXPECT_LT(took, 5.0);
  EXPECT_GE(took, 1.5);
}

TEST_F(CliIntegration, StopAllStopsTheRunningServers) {
  ASSERT_TRUE(Start(p, false));
  ASSERT_TRUE(anyAlive());
  auto r = pgtest::runCli({"stop", "--all"}, home.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stopped " + p.ID + "\n");
  EXPECT_FALSE(anyAlive());
  EXPECT_EQ(p.Config()->state, "stopped");
}

}  // namespace
}  // namespace pg
