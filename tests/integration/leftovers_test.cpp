// What runs on and what is left behind when a run goes wrong, on the real
// servers: PHP-FPM found by its titles when its record is gone, a Ctrl-C
// in a start that says it was one, an export file that cannot be read, and
// an export whose headers declare more than the disk holds.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <thread>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http.h"
#include "engine/import.h"
#include "base/json.h"
#include "engine/lifecycle.h"
#include "engine/model.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"
#include "support/integration.h"
#include "support/supervisor.h"
#include "support/transfer.h"

namespace pg {
namespace {

// Processes of the machine whose arguments (their title, for PHP-FPM) hold
// the text, as "pid: arguments".
std::vector<std::string> processesNaming(const std::string& text) {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (std::isdigit(static_cast<unsigned char>(e->d_name[0])) == 0) continue;
    if (std::atoi(e->d_name) == ::getpid()) continue;
    std::string cmd = pgtest::readFile(std::string("/proc/") + e->d_name + "/cmdline");
    for (char& ch : cmd) ch = ch == '\0' ? ' ' : ch;
    if (cmd.find(text) != std::string::npos) out.push_back(std::string(e->d_name) + ": " + cmd);
  }
  ::closedir(d);
  return out;
}

class Leftovers : public pgtest::IntegrationHome {
 protected:
  Playground p;
  void SetUp() override {
    pgtest::IntegrationHome::SetUp();
    if (HasFatalFailure()) return;
    createDemo("Harbour", &p);
  }
  void TearDown() override {
    (void)stopProcesses(p);
    pgtest::killProcessesIn(home.path());
  }
  pgtest::RunResult cli(const std::vector<std::string>& args) {
    return pgtest::runCli(args, home.path());
  }
};

// PHP-FPM rewrites its titles and is reached through the runtime's link, so
// only its pool and its configuration's folder tell it apart.
TEST_F(Leftovers, AStopWithoutTheRecordsEndsPhpFpmByItsTitles) {
  const std::vector<std::vector<std::string>> lost = {{"php"}, {"web", "php", "db"}};
  for (const auto& roles : lost) {
    SCOPED_TRACE(fmt::format("records removed: {}", fmt::join(roles, " ")));
    ASSERT_TRUE(Start(p, false));
    auto pool = processesNaming("pool " + p.ID);
    ASSERT_GE(pool.size(), 1u) << "the pool's workers carry its name in their title";
    ASSERT_GE(processesNaming("php-fpm: master process (" + p.runDir()).size(), 1u);
    for (const auto& role : roles) ASSERT_EQ(::unlink(p.pidPath(role).c_str()), 0);

    auto r = cli({"stop", p.ID});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("ending the unrecorded"), std::string::npos) << r.out;
    EXPECT_TRUE(pgtest::waitFor([&] { return processesNaming("pool " + p.ID).empty(); },
                                std::chrono::seconds(15)))
        << fmt::format("{}", fmt::join(processesNaming("pool " + p.ID), "\n"));
    EXPECT_EQ(processesNaming(p.Dir + "/"), std::vector<std::string>{});
    EXPECT_EQ(p.Config()->state, "stopped");
  }
}

// A Ctrl-C before the database is up is the user's, not a database fault:
// code 1, "interrupted", no server left, and the next start works.
TEST_F(Leftovers, ACtrlCDuringAStartSaysInterrupted) {
  const std::string log = home / "start.log";
  pgtest::Supervisor sup({"--cli", "start", p.ID},
                         {"CORVANE_PLAYGROUND_HOME=" + home.path(),
                          "CORVANE_PLAYGROUND_ROOT=" + pgtest::rootFolder(),
                          "CORVANE_PLAYGROUND_DEBUG_PAUSE=ports=60s"},
                         log);
  ASSERT_TRUE(pgtest::waitFor(
      [&] {
        auto c = p.Config();
        return c && c->operation && c->operation->step == "ports";
      },
      std::chrono::seconds(60)))
      << pgtest::readFile(log);
  sup.signal(SIGINT);
  int status = sup.wait();
  ASSERT_TRUE(WIFEXITED(status)) << pgtest::readFile(log);
  EXPECT_EQ(WEXITSTATUS(status), 1) << pgtest::readFile(log);
  EXPECT_NE(pgtest::readFile(log).find("interrupted by Ctrl-C (SIGINT)"), std::string::npos)
      << pgtest::readFile(log);
  EXPECT_EQ(alive(p), 0);
  EXPECT_EQ(processesNaming(p.Dir + "/"), std::vector<std::string>{});
  const std::string events =
      pgtest::readFile(p.privateDir() + "/feedback/diagnostics/launcher.jsonl.php");
  EXPECT_NE(events.find("\"type\":\"interrupted\""), std::string::npos) << events;
  EXPECT_EQ(events.find("database"), std::string::npos) << events;

  auto r = cli({"start", p.ID});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(alive(p), 3);
}

// A step that cannot be journaled stops the start there: a record that
// does not say where the start is could not be recovered from. Its failure
// path stops the servers and says that it could not record the failure
// either; the journal it could not close is recovered by the next start.
TEST_F(Leftovers, AStepThatCannotBeJournaledStopsTheStartAndIsRecovered) {
  const std::string log = home / "start.log";
  const std::string obstacle = p.configPath() + ".tmp";
  pgtest::Supervisor sup(
      {"--cli", "start", p.ID},
      {"CORVANE_PLAYGROUND_HOME=" + home.path(), "CORVANE_PLAYGROUND_ROOT=" + pgtest::rootFolder(),
       "CORVANE_PLAYGROUND_DEBUG_PAUSE=db=4s"},
      log);
  ASSERT_TRUE(
      pgtest::waitFor([&] { return process(p, "db").has_value(); }, std::chrono::seconds(60)))
      << pgtest::readFile(log);
  // Every write of the record fails from now on, as on a file system that
  // turned read-only.
  ASSERT_EQ(::mkdir(obstacle.c_str(), 0700), 0);
  int status = sup.wait();
  const std::string out = pgtest::readFile(log);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  EXPECT_NE(out.find("error: could not record the step \"web\" of playground " + p.ID + ": "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("could not record the failure of playground " + p.ID + ": "),
            std::string::npos)
      << out;
  EXPECT_EQ(alive(p), 0) << out;
  EXPECT_EQ(processesNaming(p.Dir + "/"), std::vector<std::string>{});
  auto c = p.Config();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->operation) << "the journal says where the start was";
  EXPECT_EQ(c->operation->name, "start");
  EXPECT_EQ(c->operation->step, "database");

  ASSERT_EQ(::rmdir(obstacle.c_str()), 0);
  auto r = cli({"start", p.ID});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("recovering: last state \"starting\" (operation start, step database)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(alive(p), 3);
  c = p.Config();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->operation);
  EXPECT_EQ(c->state, "running");
}

// An export file the user cannot read, or a folder, is the user's mistake
// (code 1, "cannot read"), and leaves no work folder in the home.
TEST_F(Leftovers, AnUnreadableExportFileCannotBeRead) {
  const std::string locked = elsewhere / "locked.corvane-playground";
  pgtest::writeFile(locked, pgtest::tarEntry("export.json", "{}") + pgtest::tarEnd(), 0000);
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  if (::access(locked.c_str(), R_OK) == 0) GTEST_SKIP() << "this account reads every file";
  ::mkdir((elsewhere / "a-folder").c_str(), 0755);
  for (const std::string& file : {locked, elsewhere / "a-folder"}) {
    SCOPED_TRACE(file);
    auto r = cli({"import", "--file", file, "--json"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    Json j = Json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["message"], "cannot read " + file);
    EXPECT_EQ(pgtest::namesIn(home.path(), ".import-"), std::vector<std::string>{});
  }
}

// A header that declares 100 GiB for the dump is refused for the space it
// asks for, before any of it is written.
TEST_F(Leftovers, AnExportDeclaringMoreThanTheDiskIsRefusedForItsSize) {
  std::string header = pgtest::tarHeader("db.sql.gz", '0', 0);
  // The size field in base 256, as tar writes sizes past 8 GiB.
  const unsigned long long declared = 100ULL << 30;
  for (int i = 0; i < 12; ++i) header[124 + i] = 0;
  header[124] = static_cast<char>(0x80);
  for (int i = 0; i < 8; ++i) header[135 - i] = static_cast<char>((declared >> (8 * i)) & 0xff);
  for (int i = 148; i < 156; ++i) header[i] = ' ';
  unsigned sum = 0;
  for (unsigned char ch : header) sum += ch;
  std::snprintf(&header[148], 8, "%06o", sum);
  header[155] = ' ';
  const std::string file = elsewhere / "huge.corvane-playground";
  pgtest::writeFile(file, pgtest::tarEntry("export.json", "{}") + header +
                              std::string(64 * 1024, 'x'));

  auto r = pgtest::runCli({"import", "--file", file, "--json"}, home.path(),
                          {{"CORVANE_PLAYGROUND_DEBUG_FREE", std::to_string(50ULL << 30)}});
  EXPECT_EQ(r.status, 15) << r.out << r.err;
  Json j = Json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ(j["error"], "disk-space");
  EXPECT_TRUE(j["message"].get<std::string>().starts_with(
      "not enough disk space to import a playground: 51200 MiB free, "))
      << j["message"];
  EXPECT_EQ(pgtest::namesIn(home.path(), ".import-"), std::vector<std::string>{});
  auto ids = List(env());
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 1u);
}

// A create or clone killed while its database server runs leaves that
// server; the next command on the new playground ends it, and so does a
// start of any other playground of the home.
TEST_F(Leftovers, AKilledCreationLeavesNoDatabaseServerBehind) {
  struct Case {
    std::string what;
    std::vector<std::string> creation;
    bool startOther;  // else the next command on the new playground
  };
  const std::vector<Case> cases = {
      {"create, then a backup of it", {"--cli", "create", "--start", "empty"}, false},
      {"create, then a start of another", {"--cli", "create", "--start", "empty"}, true},
      {"clone, then a start of another", {"--cli", "clone", p.ID}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto idsBefore = List(env());
    ASSERT_TRUE(idsBefore);
    const std::string log = home / "creation.log";
    std::string id;
    {
      pgtest::Supervisor sup(c.creation,
                             {"CORVANE_PLAYGROUND_HOME=" + home.path(),
                              "CORVANE_PLAYGROUND_ROOT=" + pgtest::rootFolder(),
                              "CORVANE_PLAYGROUND_DEBUG_PAUSE=db=60s"},
                             log);
      ASSERT_TRUE(pgtest::waitFor(
          [&] {
            auto ids = List(env());
            if (!ids) return false;
            for (const auto& one : *ids) {
              if (std::find(idsBefore->begin(), idsBefore->end(), one) != idsBefore->end())
                continue;
              auto q = Open(env(), one);
              if (q && process(*q, "db")) id = one;
            }
            return !id.empty();
          },
          std::chrono::seconds(90)))
          << pgtest::readFile(log);
      sup.kill();
    }
    Playground q = Open(env(), id).value();
    const auto db = process(q, "db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(pgtest::waitFor([&] { return db->Alive(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(db->Alive()) << "the killed creation's server runs on";

    auto r = c.startOther ? cli({"start", p.ID}) : cli({"backup", id});
    EXPECT_EQ(r.status, c.startOther ? 0 : 1) << r.out << r.err;
    EXPECT_TRUE(pgtest::waitFor([&] { return !db->Alive(); }, std::chrono::seconds(30)));
    EXPECT_EQ(processesNaming(q.Dir + "/"), std::vector<std::string>{});
    if (c.startOther) {
      EXPECT_EQ(alive(p), 3);
      ASSERT_TRUE(Stop(p));
    }
  }
}

// A second server that binds our web port (as Caddy does, sharing it) once
// our own answers would split the requests between the two: the start sees
// it and moves to another port, leaving the other server alone on its own.
TEST_F(Leftovers, ASecondListenerOnOurPortAfterTheWebServerIsUpIsSeen) {
  const std::string log = home / "start.log";
  pgtest::Supervisor sup({"--cli", "start", p.ID},
                         {"CORVANE_PLAYGROUND_HOME=" + home.path(),
                          "CORVANE_PLAYGROUND_ROOT=" + pgtest::rootFolder(),
                          "CORVANE_PLAYGROUND_DEBUG_PAUSE=web-up=6s"},
                         log);
  int port = 0;
  ASSERT_TRUE(pgtest::waitFor(
      [&] {
        auto c = p.Config();
        if (!c || !c->operation || c->operation->step != "web" || c->ports.web == 0) return false;
        port = c->ports.web;
        if (platform::tcpListenersOnPort(port) != 1) return false;
        // Ours answers: the start is past its ready request.
        http::Client client;
        auto r = client.get(fmt::format("http://127.0.0.1:{}/", port));
        return r && r->header("X-Corvane-Playground") == p.ID;
      },
      std::chrono::seconds(60)))
      << pgtest::readFile(log);
  pgtest::PortHolder other(port, /*reusePort=*/true);
  ASSERT_TRUE(other.ok());
  int status = sup.wait();
  ASSERT_TRUE(WIFEXITED(status)) << pgtest::readFile(log);
  EXPECT_EQ(WEXITSTATUS(status), 0) << pgtest::readFile(log);
  EXPECT_NE(pgtest::readFile(log).find(fmt::format("web port {} was taken", port)),
            std::string::npos)
      << pgtest::readFile(log);
  auto c = p.Config();
  ASSERT_TRUE(c);
  EXPECT_NE(c->ports.web, port);
  EXPECT_EQ(platform::tcpListenersOnPort(port), 1) << "the other server is alone on its port";
  EXPECT_EQ(platform::tcpListenersOnPort(c->ports.web), 1);
  EXPECT_EQ(alive(p), 3);
}

// The work folders of killed imports go with the next command; one whose
// import still runs stays.
TEST_F(Leftovers, WorkFoldersOfKilledImportsAreRemoved) {
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = home / fmt::format(".import-0badc0de.{}", gone);
  const std::string older = home / ".import-1234abcd";
  const std::string live = home / fmt::format(".import-5eed5eed.{}", ::getpid());
  for (const auto& dir : {dead, older, live}) pgtest::writeFile(dir + "/db.sql.gz", "partial");
  auto r = cli({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(pgtest::exists(dead));
  EXPECT_FALSE(pgtest::exists(older));
  EXPECT_TRUE(pgtest::exists(live + "/db.sql.gz"));
}

}  // namespace
}  // namespace pg
