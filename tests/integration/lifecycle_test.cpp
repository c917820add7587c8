// A playground that really runs: create, start, sign in, status, stop, and
// the recovery of a start whose processes died, against the real servers.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "engine/create.h"
#include "engine/fs.h"
#include "engine/http.h"
#include "engine/lifecycle.h"
#include "engine/ports.h"
#include "engine/proc.h"
#include "support/integration.h"

namespace pg {
namespace {

class LifecycleIntegration : public pgtest::IntegrationHome {
 protected:
  Playground p;
  void SetUp() override {
    pgtest::IntegrationHome::SetUp();
    if (HasFatalFailure()) return;
    auto made = Create(env(), "demo", "");
    ASSERT_TRUE(made) << made.error().text();
    p = *made;
  }
  void TearDown() override {
    if (!p.Dir.empty()) (void)Stop(p);
  }
  std::vector<int> pids() {
    std::vector<int> out;
    for (auto role : kRoles) {
      if (auto proc = process(p, role)) out.push_back(proc->pid);
    }
    return out;
  }
};

// Socket inodes that a process holds open.
std::set<std::string> socketInodes(int pid) {
  std::set<std::string> out;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fdDir.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    char buf[256];
    ssize_t n = ::readlink((fdDir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    std::string link(buf, static_cast<size_t>(n));
    if (link.rfind("socket:[", 0) == 0) out.insert(link.substr(8, link.size() - 9));
  }
  ::closedir(d);
  return out;
}

// Local addresses (hex, as the kernel writes them) of listening TCP sockets
// among the given inodes.
std::vector<std::string> listeningAddresses(const std::set<std::string>& inodes) {
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (st == "0A" && inodes.count(inode)) out.push_back(local);
    }
  }
  return out;
}

TEST_F(LifecycleIntegration, StartsServesSignsInOnceAndStops) {
  ASSERT_EQ(p.Config()->state, "stopped");
  Status started = Start(p, false);
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_TRUE(said("ready at http://127.0.0.1:"));
  auto c = p.Config();
  EXPECT_EQ(c->state, "running");
  EXPECT_FALSE(c->operation.has_value());
  EXPECT_GE(c->ports.web, kFirstWebPort);
  EXPECT_LE(c->ports.web, kLastWebPort);

  // The site answers as this playground, and its ready answer names it.
  SiteAnswer front = fetch(p, *c, "/", std::chrono::seconds(10));
  EXPECT_EQ(front.status, 200);
  EXPECT_TRUE(front.ours);
  EXPECT_TRUE(siteReady(p, *c));

  auto st = ReadStatus(p);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->processes.size(), 3u);
  for (const auto& ps : st->processes) EXPECT_TRUE(ps.alive) << ps.process.role;
  EXPECT_EQ(st->config.state, "running");

  // Only loopback listens; the database listens on no TCP port at all.
  std::set<std::string> all;
  for (int pid : pids()) {
    for (auto& i : socketInodes(pid)) all.insert(i);
  }
  for (const std::string& addr : listeningAddresses(all)) {
    EXPECT_EQ(addr.substr(0, 8), "0100007F") << addr;
  }
  EXPECT_TRUE(listeningAddresses(socketInodes(process(p, "db")->pid)).empty());

  // The sign-in link works once.
  auto link = SignInLink(p);
  ASSERT_TRUE(link);
  http::Client client;
  auto first = client.get(*link);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->status, 303);
  EXPECT_FALSE(client.cookies().empty());
  http::Client other;
  auto again = other.get(*link);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);

  // Starting again changes nothing.
  std::vector<int> before = pids();
  ASSERT_TRUE(Start(p, false));
  EXPECT_TRUE(said("already running at " + URL(*c)));
  EXPECT_EQ(pids(), before);

  ASSERT_TRUE(Stop(p));
  EXPECT_EQ(p.Config()->state, "stopped");
  for (int pid : before) EXPECT_NE(::kill(pid, 0), 0) << pid;
  EXPECT_TRUE(std::filesystem::is_empty(p.runDir()));

  // No secret of the playground reached a log.
  auto cred = p.credentials();
  ASSERT_TRUE(cred);
  for (const std::string& secret :
       {cred->admin.password, cred->database.password, cred->database.rootPassword,
        cred->joomlaSecret, cred->signInKey}) {
    EXPECT_TRUE(pgtest::filesContaining(p.logDir(), secret).empty());
  }
}

TEST_F(LifecycleIntegration, AStaleRunningRecordIsRecovered) {
  ASSERT_TRUE(Start(p, false));
  std::vector<int> old = pids();
  for (int pid : old) ::kill(pid, SIGKILL);
  ASSERT_TRUE(pgtest::waitFor([&] { return alive(p) == 0; }));
  EXPECT_EQ(p.Config()->state, "running");
  EXPECT_EQ(ReadStatus(p)->config.state, "failed");

  Status s = Start(p, false);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(said("recovering: last state \"running\", 0 recorded process(es) still running"));
  EXPECT_EQ(alive(p), 3);
  EXPECT_TRUE(siteReady(p, *p.Config()));
}

TEST_F(LifecycleIntegration, ADatabaseThatCannotStartFailsTheStartCleanly) {
  // A data folder that is not one: the server ends at once, and the start
  // reports it with the log's tail instead of waiting out its time.
  ASSERT_TRUE(removeTree(p.dbDir()));
  pgtest::writeFile(p.dbDir() + "/ibdata1", "not a data file");
  auto t0 = std::chrono::steady_clock::now();
  Status s = Start(p, false);
  ASSERT_FALSE(s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  EXPECT_EQ(s.error().findCoded() ? s.error().findCoded()->code() : 1, 14) << s.error().text();
  EXPECT_NE(s.error().text().find("the database ended while starting; last lines of"),
            std::string::npos)
      << s.error().text();
  EXPECT_EQ(p.Config()->state, "failed");
  EXPECT_EQ(alive(p), 0);
}

}  // namespace
}  // namespace pg
