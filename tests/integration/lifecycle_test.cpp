// A playground that really runs: create, start, sign in, status, stop, and
// the recovery of a start whose processes died, against the real servers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "engine/create.h"
#include "base/json.h"
#include "base/fs.h"
#include "base/http.h"
#include "engine/lifecycle.h"
#include "engine/php.h"
#include "engine/proc.h"
#include "engine/web.h"
#include "support/integration.h"
#include "support/supervisor.h"

namespace pg {
namespace {

class LifecycleIntegration : public pgtest::DemoHome {
 protected:
  std::vector<int> pids() {
    std::vector<int> out;
    for (auto role : kRoles) {
      if (auto proc = process(p, role)) out.push_back(proc->pid);
    }
    return out;
  }
};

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

  // The opcode cache is loaded, not only switched on: PHP lists it among
  // its Zend modules with the php.ini the start wrote and, as the servers
  // run it, no folder of further settings (the system's loads the cache).
  pgtest::RunResult modules =
      pgtest::run({"/usr/bin/env", "PHP_INI_SCAN_DIR=", p.env.phpCLI(), "-c", phpIniPath(p), "-m"});
  ASSERT_EQ(modules.status, 0) << modules.err;
  const size_t zend = modules.out.find("[Zend Modules]\n");
  ASSERT_NE(zend, std::string::npos) << modules.out;
  EXPECT_NE(modules.out.find("\nZend OPcache\n", zend), std::string::npos) << modules.out;

  auto st = ReadStatus(p);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->processes.size(), 3u);
  for (const auto& ps : st->processes) EXPECT_TRUE(ps.alive) << ps.process.role;
  EXPECT_EQ(st->config.state, "running");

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
  // A server that ended may stay a zombie until this process, its parent,
  // has collected it: ended is what counts.
  for (int pid : before) EXPECT_TRUE(pgtest::gone(pid)) << pid;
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

// A start killed at each of its pause points, the servers it had started
// left running: PHP-FPM and Caddy start while the database still sets itself
// up, so a kill at "php" or "web" leaves a database that may not answer yet.
// The next start ends what the killed one left and serves the site with
// servers of its own; a stop after it ends them all.
TEST_F(LifecycleIntegration, AStartKilledAtEachPauseIsRecoveredByTheNextStart) {
  struct Case {
    const char* pause;
    const char* step;  // the journal's step while the run is held there
    const char* role;  // the last record written before the pause; "" none
  };
  const std::vector<Case> cases = {
      {"ports", "ports", ""}, {"db", "database", "db"}, {"php", "web", "php"},
      {"web", "web", "web"},  {"web-up", "web", "web"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.pause);
    const std::string log = home.path() + "/start.log";
    std::vector<int> left;
    {
      pgtest::Supervisor sup({"--cli", "start", p.ID},
                             {"CORVANE_PLAYGROUND_HOME=" + home.path(),
                              "CORVANE_PLAYGROUND_ROOT=" + pgtest::rootFolder(),
                              std::string("CORVANE_PLAYGROUND_DEBUG_PAUSE=") + k.pause + "=60s"},
                             log);
      // Held at the pause: the journal names the step, the role's record is
      // written, and at "web-up" the site already answered its ready request.
      ASSERT_TRUE(pgtest::waitFor(
          [&] {
            auto c = p.Config();
            if (!c || !c->operation || c->operation->name != "start" ||
                c->operation->step != k.step)
              return false;
            if (*k.role != '\0' && !process(p, k.role)) return false;
            return std::string(k.pause) != "web-up" || siteReady(p, *c);
          },
          std::chrono::seconds(60)))
          << pgtest::readFile(log);
      sup.kill();
      left = pids();
    }
    auto c = p.Config();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->state, "starting");
    ASSERT_TRUE(c->operation);
    EXPECT_EQ(c->operation->step, k.step);

    auto r = pgtest::runCli({"start", p.ID}, home.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("recovering: last state \"starting\" (operation start, step " +
                         std::string(k.step) + ")"),
              std::string::npos)
        << r.out;
    c = p.Config();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->state, "running");
    EXPECT_FALSE(c->operation.has_value());
    EXPECT_EQ(alive(p), 3);
    EXPECT_TRUE(siteReady(p, *c));
    // None of the killed run's servers serves on: each is gone, and the
    // playground's folder is named by its three servers and PHP's workers
    // alone.
    for (int pid : left) EXPECT_TRUE(pgtest::gone(pid)) << "pid " << pid << " of the killed start";
    std::vector<int> now = pids();
    for (int pid : pgtest::processesIn(p.Dir)) {
      if (std::find(now.begin(), now.end(), pid) != now.end()) continue;
      EXPECT_EQ(getpgid(pid), process(p, "php")->pid)
          << pgtest::describeProcesses({pid}) << " outlived the killed start";
    }
    auto stopped = pgtest::runCli({"stop", p.ID}, home.path());
    ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err;
    EXPECT_EQ(stopped.out.find("by force"), std::string::npos) << stopped.out;
    EXPECT_EQ(alive(p), 0);
    EXPECT_EQ(pgtest::processesIn(p.Dir), std::vector<int>{});
    EXPECT_EQ(p.Config()->state, "stopped");
  }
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
  // The web servers started while the database was awaited; the failure is
  // still the database step's, as its failure event tells.
  EXPECT_EQ(p.lastStep, "database");
  EXPECT_EQ(pgtest::processesIn(p.Dir), std::vector<int>{});
}

TEST_F(LifecycleIntegration, AMissingDataFolderIsReportedAsSuch) {
  // The program is there, its data folder is not: the start says so in
  // words, without the folder's path, and leaves no server behind.
  ASSERT_TRUE(removeTree(p.dbDir()));
  Status s = Start(p, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().findCoded() ? s.error().findCoded()->code() : 1, 14) << s.error().text();
  EXPECT_NE(s.error().text().find("data folder is missing"), std::string::npos) << s.error().text();
  EXPECT_EQ(s.error().text().find("No such file"), std::string::npos) << s.error().text();
  EXPECT_EQ(s.error().text().find(p.Dir), std::string::npos) << s.error().text();
  EXPECT_EQ(alive(p), 0);
}

// An old account's home folder may carry a Latin-1 byte in its name: every
// server takes such a path, the web server's configuration included.
class Latin1Home : public pgtest::IntegrationHome {};

TEST_F(Latin1Home, AHomeWhoseNameIsNotUTF8StartsServesAndStops) {
  const std::string root = getenvStr("CORVANE_PLAYGROUND_ROOT");
  const std::string latin1 = home.path() + "/caf\xe9";
  ASSERT_TRUE(makeDirs(latin1, 0700));
  Env e = NewEnv(root, latin1 + "/pg", [this](const std::string& line) {
    std::lock_guard<std::mutex> g(linesMutex);
    lines.push_back(line);
  });
  auto made = Create(e, "empty", "Caf\xe9");
  ASSERT_TRUE(made) << made.error().text();
  Playground q = *made;
  auto t0 = std::chrono::steady_clock::now();
  Status started = Start(q, false);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_LT(secs, 30.0);
  auto c = q.Config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state, "running");
  SiteAnswer front = fetch(q, *c, "/", std::chrono::seconds(10));
  EXPECT_EQ(front.status, 200);
  EXPECT_TRUE(front.ours);
  EXPECT_NE(front.body.find("<html"), std::string::npos) << front.body.substr(0, 200);
  SiteAnswer admin = fetch(q, *c, "/administrator/", std::chrono::seconds(10));
  EXPECT_EQ(admin.status, 200);
  // The sign-in link leads into the administration.
  auto link = SignInLink(q);
  ASSERT_TRUE(link) << link.error().text();
  http::Client client;
  auto signedIn = client.get(*link);
  ASSERT_TRUE(signedIn) << signedIn.error().text();
  EXPECT_EQ(signedIn->status, 303);
  // Caddy's log is where it belongs, and nothing was made under the name
  // that a replaced byte would give.
  EXPECT_TRUE(pgtest::exists(q.log("web")));
  EXPECT_GT(readFile(q.log("web"))->size(), 0u);
  EXPECT_FALSE(pgtest::exists(home.path() + "/caf\xef\xbf\xbd"));
  Status stopped = Stop(q);
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(alive(q), 0);
  EXPECT_EQ(q.Config()->state, "stopped");
}

}  // namespace
}  // namespace pg
