// The release update with the real MariaDB, PHP-FPM and Caddy: playgrounds
// made with the older release's root (PG_TEST_OLDER_ROOT, built by
// tools/make-release.sh) and updated with today's, including the automatic
// rollback, crashes at each step and the start's release check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/addons.h"
#include "base/json.h"
#include "engine/backup.h"
#include "engine/create.h"
#include "base/fs.h"
#include "engine/lifecycle.h"
#include "engine/lock.h"
#include "engine/web.h"
#include "engine/proc.h"
#include "engine/tools.h"
#include "engine/update.h"
#include "support/supervisor.h"
#include "support/support.h"

namespace pg {
namespace {

using pgtest::exists;
using pgtest::ScopedEnv;

// Both values must match what the two roots carry: SetUp and the tests compare the site's marker
// file with them plus a newline. Some expected messages and the sequences 20260900 and 20261200
// are written out by hand below, so a change of release has to reach those too.
constexpr const char* kOlder = "2026.9.0";
constexpr const char* kToday = "2026.12.0";

// Each test gets a fresh home with one playground that the older root created and left at its
// release. From then on today's root drives it, either in this process (Update, Stop) or through
// cli(), which runs the command as a user would.
class UpdateIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = getenvStr("CORVANE_PLAYGROUND_ROOT");
    older_ = getenvStr("PG_TEST_OLDER_ROOT");
    // A fatal failure here returns before home_ is made, which is why TearDown checks that pointer
    // first.
    ASSERT_FALSE(root_.empty() || older_.empty())
        << "CORVANE_PLAYGROUND_ROOT and PG_TEST_OLDER_ROOT are not set: run these tests through "
           "tests/harness/run-integration.sh";
    ASSERT_TRUE(exists(older_ + "/bundle/release-manifest.json")) << older_;
    // Root ignores permission bits, so the test that makes the apps' folder unwritable with mode
    // 0555 would see no refusal.
    ASSERT_NE(::geteuid(), 0u) << "run the integration tests through the harness";
    home_ = std::make_unique<pgtest::TempDir>("up");
    auto out = [this](const std::string& l) { lines_.push_back(l); };
    Env olderEnv = NewEnv(older_, home_->path(), out);
    env_ = NewEnv(root_, home_->path(), out);
    auto made = Create(olderEnv, "demo", "Older");
    ASSERT_TRUE(made) << made.error().text();
    p_ = *made;
    p_.env = env_;  // from here on, today's application
    ASSERT_EQ(marker(), std::string(kOlder) + "\n");
  }
  void TearDown() override {
    if (!home_) return;
    (void)stopProcesses(p_);
    pgtest::killProcessesIn(p_.Dir);
  }

  std::string marker() { return pgtest::readFile(p_.siteDir() + "/.corvane-release"); }
  std::string coreVersion() {
    std::string xml =
        pgtest::readFile(p_.siteDir() + "/administrator/manifests/packages/pkg_corvane.xml");
    // The first pair of tags counts. The opening tag is 9 characters long, so with b = 100 and e =
    // 114 the text starts at 109 and has 114 - 100 - 9 = 5 characters, as in "3.3.0". A missing
    // tag or file gives an empty string.
    auto b = xml.find("<version>"), e = xml.find("</version>");
    return b == std::string::npos || e == std::string::npos ? "" : xml.substr(b + 9, e - b - 9);
  }
  // Reads the record from disk at each call, since commands in other processes change it. An
  // unreadable record is reported as a failure and replaced by a default Config, so the calling
  // test goes on.
  Config config() {
    auto c = p_.Config();
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : Config{};
  }
  // Meant for polling while another process works: an unreadable record gives nullopt, the same as
  // no operation, and reports no failure, unlike config().
  std::optional<Operation> journal() {
    auto c = p_.Config();
    return c ? c->operation : std::nullopt;
  }
  // Every table's checksum and row count, through the database tool. A
  // restore sets the administrator's password anew (same password, new
  // hash), so the users table is compared by its rows only.
  Json content() {
    auto c = p_.Config();
    auto cr = p_.credentials();
    Json out;
    if (!c || !cr) return out;
    // Tests call this on stopped playgrounds as well as running ones, so the tool runs inside
    // withDatabase instead of being called directly.
    Status s = withDatabase(p_, *c, *cr, [&] {
      return dbTool(p_, *c, *cr, {}, &out, {std::string(dbcmd::kChecksums)});
    });
    EXPECT_TRUE(s) << s.error().text();
    // The check for the key matters: operator[] would add a missing table as null, and erasing a
    // key from null throws.
    if (out.contains("cp_users")) out["cp_users"].erase("checksum");
    return out;
  }
  // The recorded state alone proves little after a crash, so the three processes must also be
  // alive and the site must answer. The cheap checks come first and spare the request when they
  // fail.
  bool runningAndReady() {
    auto c = p_.Config();
    return c && c->state == "running" && alive(p_) == 3 && siteReady(p_, *c);
  }
  std::vector<BackupInfo> backups() {
    auto all = Backups(p_);
    EXPECT_TRUE(all);
    return all ? *all : std::vector<BackupInfo>{};
  }
  // Settings in extra are for this one run, unlike a ScopedEnv, which holds for calls made in this
  // process until it goes out of scope.
  pgtest::RunResult cli(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& extra = {}) {
    return pgtest::runCli(args, home_->path(), extra);
  }
  // Without --keep the start refuses an older release with status 20. The ASSERTs end only this
  // helper, not the test that calls it.
  void startAsItIs() {
    auto r = cli({"start", p_.ID, "--keep"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(runningAndReady());
    ASSERT_EQ(marker(), std::string(kOlder) + "\n");
  }
  // What the site's app manager lists as installed, asked as the update asks.
  std::map<std::string, std::string> installedPackages() {
    // Goes through the site's own management address, so the playground has to be running. A
    // failed connection is reported and gives an empty map.
    std::map<std::string, std::string> out;
    auto conn = manage(p_, config());
    EXPECT_TRUE(conn) << conn.error().text();
    if (!conn) return out;
    Json list;
    auto status = conn->call("GET", "/v1/manage/addons", nullptr, "", &list);
    EXPECT_TRUE(status && *status == 200);
    for (const Json& e : list.value("data", Json::array()))
      out[e["id"].get<std::string>()] = e["attributes"]["version"].get<std::string>();
    return out;
  }
  // The full proof of a rollback: files, record, database content and no folder left aside. The
  // caller takes "before" ahead of the update, and checks the running or stopped state itself,
  // because that differs from test to test.
  void expectBackAtTheOlderRelease(const Json& before) {
    EXPECT_EQ(marker(), std::string(kOlder) + "\n");
    EXPECT_EQ(coreVersion(), "3.3.0");
    Config c = config();
    EXPECT_EQ(c.release, kOlder);
    // The sequence joins the parts of the release, the last two padded to two digits: 2026.9.0
    // gives 20260900, and 2026.12.0 gives 20261200.
    EXPECT_EQ(c.sequence, 20260900);
    EXPECT_FALSE(c.operation);
    EXPECT_EQ(content(), before);
    EXPECT_TRUE(pgtest::asideFolders(p_.Dir).empty());
  }

  std::string root_, older_;
  // Stays null until SetUp has passed its checks of the environment.
  std::unique_ptr<pgtest::TempDir> home_;
  Env env_;
  Playground p_;
  // Progress of calls made in this process, beginning with Create's; runs through cli() return
  // theirs in the result instead.
  std::vector<std::string> lines_;
};

// Compared as a vector, so the order of the updates counts too. The language de-DE is installed as
// well but stays at 1.0.0, and so is missing here.
const std::vector<std::string> kUpdated = {"corvane 3.4.0", "plg_system_corvaneplayground",
                                           "feedback 1.2.0", "corvanedemo 1.0.1", "gallery 1.2.0"};

TEST_F(UpdateIntegration, AStoppedOlderPlaygroundIsRefusedAtStartThenUpdatedAndEndsStopped) {
  auto start = cli({"start", p_.ID});
  EXPECT_EQ(start.status, 20) << start.out << start.err;
  EXPECT_NE(start.err.find("error: playground " + p_.ID +
                           " is release 2026.9.0, this application is 2026.12.0: update it, or "
                           "start it as it is with --keep\n"),
            std::string::npos)
      << start.err;
  // The refusal must come before anything is started or recorded.
  EXPECT_EQ(config().state, "stopped");
  EXPECT_EQ(alive(p_), 0);

  auto r = cli({"update", p_.ID, "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto answer = parseJSON(r.out, "answer");
  ASSERT_TRUE(answer) << r.out;
  std::vector<std::string> keys;
  // Order is part of this check: "from, to, backup, updated" is not alphabetical, so it passes
  // only while Json keeps the order in which members were added.
  for (auto& [k, v] : answer->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "playground", "update"}));
  const Json& u = (*answer)["update"];
  std::vector<std::string> members;
  for (auto& [k, v] : u.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"from", "to", "backup", "updated"}));
  EXPECT_EQ(u["from"], kOlder);
  EXPECT_EQ(u["to"], kToday);
  EXPECT_EQ(u["updated"].get<std::vector<std::string>>(), kUpdated);
  std::string name = u["backup"].get<std::string>();
  EXPECT_TRUE(name.ends_with("-update")) << name;
  EXPECT_EQ((*answer)["playground"]["state"], "stopped");
  EXPECT_EQ((*answer)["playground"]["release"], kToday);
  // With --json the progress goes to the error stream, which leaves standard output as one
  // parseable document.
  EXPECT_NE(r.err.find("updated gallery to 1.2.0"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("updated " + p_.ID + " from 2026.9.0 to 2026.12.0"), std::string::npos);

  EXPECT_EQ(marker(), std::string(kToday) + "\n");
  EXPECT_EQ(coreVersion(), "3.4.0");
  Config c = config();
  EXPECT_EQ(c.state, "stopped");
  EXPECT_EQ(c.release, kToday);
  EXPECT_EQ(c.sequence, 20261200);
  EXPECT_TRUE(c.updated.has_value());
  EXPECT_FALSE(c.operation);
  // The update has database and web steps that need running processes, yet a playground that was
  // stopped must end with none of them left.
  EXPECT_EQ(alive(p_), 0);
  EXPECT_TRUE(pgtest::processesIn(p_.Dir).empty())
      << pgtest::describeProcesses(pgtest::processesIn(p_.Dir));
  auto all = backups();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Folder, name);
  EXPECT_EQ(all[0].release, kOlder);

  // The same update again changes nothing, and says so.
  auto again = cli({"update", p_.ID});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  // In text mode the progress comes first, then the status line.
  EXPECT_TRUE(again.out.starts_with("playground " + p_.ID + " is release 2026.12.0 already\n" +
                                    p_.ID + "  stopped   demo  "))
      << again.out;
  // An update with nothing to do must not make a backup either.
  EXPECT_EQ(backups().size(), 1u);

  // Today's application starts it without --keep, with the new packages.
  auto started = cli({"start", p_.ID});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  EXPECT_TRUE(runningAndReady());
  EXPECT_EQ(installedPackages(),
            (std::map<std::string, std::string>{{"corvanedemo", "1.0.1"},
                                                {"de-DE", "1.0.0"},
                                                {"feedback", "1.2.0"},
                                                {"gallery", "1.2.0"}}));
}

TEST_F(UpdateIntegration, ARunningOlderPlaygroundStartedAsItIsEndsRunning) {
  startAsItIs();
  // Drops the lines of Create, so that a failure below prints the update's progress only.
  lines_.clear();
  auto r = Update(p_, kToday);
  ASSERT_TRUE(r) << r.error().text() << "\n" << fmt::format("{}", fmt::join(lines_, "\n"));
  EXPECT_EQ(r->updated, kUpdated);
  EXPECT_TRUE(runningAndReady());
  EXPECT_EQ(marker(), std::string(kToday) + "\n");
  EXPECT_TRUE(exists(p_.reservePath()));
  EXPECT_EQ(installedPackages().at("gallery"), "1.2.0");
}

TEST_F(UpdateIntegration, AFailureAfterTheInstallRollsBackAndTheRunningPlaygroundRunsAgain) {
  startAsItIs();
  Json before = content();
  // Update runs in this process and reads the setting here. It stays set during the rollback too,
  // which succeeds because only a point of the update is named, none of the restore.
  ScopedEnv failAt("CORVANE_PLAYGROUND_DEBUG_FAIL", "update-install");
  auto r = Update(p_, "");
  ASSERT_FALSE(r);
  auto all = backups();
  ASSERT_EQ(all.size(), 1u);
  const std::string name = all[0].Folder;
  // Status 22 means the update failed but the rollback worked; when the restore fails as well, the
  // status is 23.
  EXPECT_EQ(r.error().code(), 22);
  EXPECT_EQ(r.error().slug(), "update-failed");
  EXPECT_EQ(r.error().text(), "the update failed, the playground is back at release 2026.9.0 "
                              "(backup " + name +
                                  "): failure requested for testing at \"update-install\"");
  // Matches a whole line, so the wording, the failure's text and the backup's name must all agree.
  EXPECT_NE(std::find(lines_.begin(), lines_.end(),
                      "update failed (failure requested for testing at \"update-install\"), "
                      "restoring backup " + name),
            lines_.end());
  expectBackAtTheOlderRelease(before);
  EXPECT_TRUE(runningAndReady());
}

TEST_F(UpdateIntegration, ARefusalOfTheAppManagerRollsBackAlthoughTheReleaseWasRecorded) {
  Json before = content();
  // The site cannot write its apps' folder: every app upload is refused.
  std::string apps = p_.siteDir() + "/administrator/components/com_corvane/addons";
  ASSERT_EQ(::chmod(apps.c_str(), 0555), 0);
  auto r = cli({"update", p_.ID, "--json"});
  EXPECT_EQ(r.status, 22) << r.out << r.err;
  auto answer = parseJSON(r.out, "answer");
  ASSERT_TRUE(answer) << r.out;
  EXPECT_EQ((*answer)["error"], "update-failed");
  std::string message = (*answer)["message"].get<std::string>();
  // The searched text stops after the status and the code, which leaves the rest of each reason
  // free to change.
  EXPECT_NE(message.find("the app manager refused: gallery (status 409 requirement "),
            std::string::npos)
      << message;
  EXPECT_NE(message.find(", feedback (status 500 install-failed "), std::string::npos) << message;
  // The template went through in the first pass; the second refused both apps.
  EXPECT_NE(r.err.find("updated corvanedemo to 1.0.1"), std::string::npos) << r.err;
  expectBackAtTheOlderRelease(before);
  EXPECT_EQ(config().state, "stopped");
  EXPECT_EQ(alive(p_), 0);
}

TEST_F(UpdateIntegration, ARestoreThatFailsDuringTheRollbackIsFinishedByTheNextStart) {
  Json before = content();
  // Two points in one list: the first makes the update fail, the second then breaks the restore
  // that should undo it.
  auto r = cli({"update", p_.ID},
               {{"CORVANE_PLAYGROUND_DEBUG_FAIL", "update-install,restore-files"}});
  EXPECT_EQ(r.status, 23) << r.out << r.err;
  auto all = backups();
  ASSERT_EQ(all.size(), 1u);
  const std::string name = all[0].Folder;
  EXPECT_NE(r.err.find("error: the update failed (failure requested for testing at "
                       "\"update-install\"), and so did restoring backup " +
                       name + " (restoring backup " + name +
                       " failed, the playground is as it was before: failure requested for "
                       "testing at \"restore-files\"). Nothing is lost: the backup is in " +
                       p_.backupsDir() + "/" + name +
                       " and the next start tries the restore again.\n"),
            std::string::npos)
      << r.err;
  Config c = config();
  EXPECT_EQ(c.state, "failed");
  // The journal has to outlive the failure: the next start finds there which backup to restore and
  // that the restore is still due.
  ASSERT_TRUE(c.operation);
  EXPECT_EQ(c.operation->name, "update");
  EXPECT_EQ(c.operation->step, "restore");
  EXPECT_EQ(c.operation->backup, name);

  // The next start restores the backup, then refuses the older release.
  auto start = cli({"start", p_.ID});
  // Status 20 comes from the release check. The recovery before it succeeded, as the output and
  // the checks below show, and the state goes from "failed" back to "stopped".
  EXPECT_EQ(start.status, 20) << start.out << start.err;
  EXPECT_NE(start.out.find("recovering from an interrupted update (step restore)"),
            std::string::npos)
      << start.out;
  EXPECT_NE(start.out.find("restored backup " + name + " (release 2026.9.0)"), std::string::npos);
  expectBackAtTheOlderRelease(before);
  EXPECT_EQ(config().state, "stopped");
}

TEST_F(UpdateIntegration, AnUpdateKilledAtEachStepIsUndoneByTheNextStart) {
  // One kill point: pause is handed to the run as its debug setting, and step is what the journal
  // must show before the kill.
  struct Case {
    const char* pause;
    const char* step;
    const char* held;  // the role whose record shows the run is at its pause
  };
  // "addons" has no pause point: the kill comes as soon as the journal
  // shows it. The others are killed while held at their pause, after the
  // child started there was recorded.
  const Case cases[] = {{"db=60s", "database", "db"},
                        {"update=60s", "packages", nullptr},
                        {"php=60s", "web", "php"},
                        {"", "addons", nullptr}};
  // All cases share one playground, so each round has to end stopped and back at the older
  // release, or startAsItIs fails in the next one.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.step);
    startAsItIs();
    Json before = content();
    std::vector<int> killed;
    {
      std::vector<std::string> env = {"CORVANE_PLAYGROUND_HOME=" + home_->path(),
                                      "CORVANE_PLAYGROUND_ROOT=" + root_,
                                      std::string("CORVANE_PLAYGROUND_DEBUG_PAUSE=") + k.pause};
      pgtest::Supervisor sup({"--cli", "update", p_.ID}, env, home_->path() + "/run.log");
      // Waiting for the step alone could kill the run before its child is on record, so cases with
      // a held role wait for that record too. The pause begins during this wait and lasts as long
      // as the whole wait, so the run is still held when the condition is met.
      ASSERT_TRUE(pgtest::waitFor(
          [&] {
            auto op = journal();
            return op && op->name == "update" && op->step == k.step &&
                   (!k.held || process(p_, k.held));
          },
          std::chrono::seconds(60)))
          << pgtest::readFile(home_->path() + "/run.log");
      sup.kill();
      // Collected after the kill, when the run can record no further child. These processes may
      // outlive it, and the recovery has to end them.
      for (std::string_view role : kRoles)
        if (auto proc = process(p_, role)) killed.push_back(proc->pid);
    }
    auto op = journal();
    // Each step tried here comes after the backup was made, so the journal must already name it.
    ASSERT_TRUE(op);
    EXPECT_FALSE(op->backup.empty());

    // One command does both: it recovers, then starts. After the recovery the site is at the older
    // release again, hence --keep.
    auto r = cli({"start", p_.ID, "--keep"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("recovering from an interrupted update (step ") + k.step +
                         ")"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("restored backup " + op->backup + " (release 2026.9.0)"),
              std::string::npos)
        << r.out;
    // A running playground is not enough here: the processes of the killed run must be gone, not
    // taken over by the new start.
    for (int pid : killed) EXPECT_TRUE(pgtest::gone(pid)) << "pid " << pid << " still runs";
    expectBackAtTheOlderRelease(before);
    EXPECT_TRUE(runningAndReady());
    // Brings the playground back to the stopped state that the next round starts from, and waits
    // until no process is left in its folder.
    ASSERT_TRUE(Stop(p_));
    EXPECT_TRUE(pgtest::waitFor([&] { return pgtest::processesIn(p_.Dir).empty(); }))
        << pgtest::describeProcesses(pgtest::processesIn(p_.Dir));
  }
}

// The rollback's restore journals itself as the update: a crash while it
// has the failed update's data set aside is undone by putting that back and
// restoring the backup again, not by keeping the failed update.
TEST_F(UpdateIntegration, ARollbackKilledWhileItRestoresIsFinishedByTheNextStart) {
  startAsItIs();
  Json before = content();
  std::string backup;
  {
    std::vector<std::string> env = {"CORVANE_PLAYGROUND_HOME=" + home_->path(),
                                    "CORVANE_PLAYGROUND_ROOT=" + root_,
                                    "CORVANE_PLAYGROUND_DEBUG_FAIL=update-install",
                                    "CORVANE_PLAYGROUND_DEBUG_PAUSE=restore=60s"};
    // The failure point sends the update into its rollback, and the pause then holds that rollback
    // inside its restore.
    pgtest::Supervisor sup({"--cli", "update", p_.ID}, env, home_->path() + "/run.log");
    ASSERT_TRUE(pgtest::waitFor(
        [&] {
          auto op = journal();
          // The step "files" with a folder noted as aside tells the restore's moment from the
          // earlier steps, although the operation is still called "update".
          if (!op || op->name != "update" || op->step != "files" || op->aside.empty()) return false;
          // Noted now, because the recovery clears the journal that holds the name.
          backup = op->backup;
          return exists(p_.privateDir() + "/export-rules.json");
        },
        std::chrono::seconds(60)))
        << pgtest::readFile(home_->path() + "/run.log");
    sup.kill();
  }
  // Proves that the kill came while the data was set aside; expectBackAtTheOlderRelease later
  // demands that no such folder remains.
  ASSERT_EQ(pgtest::asideFolders(p_.Dir).size(), 1u);
  auto r = cli({"start", p_.ID, "--keep"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("recovering from an interrupted update (step files)"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("restored backup " + backup + " (release 2026.9.0)"), std::string::npos)
      << r.out;
  expectBackAtTheOlderRelease(before);
  EXPECT_TRUE(runningAndReady());
}

TEST_F(UpdateIntegration, ReleasesThatCannotBeReachedAreRefusedByTheCommand) {
  // Kept as raw text, so the comparison at the end shows that neither refusal changed a byte of
  // the record.
  std::string record = pgtest::readFile(p_.configPath());
  auto to = cli({"update", p_.ID, "--to", "2027.1.0", "--json"});
  EXPECT_EQ(to.status, 21) << to.out << to.err;
  EXPECT_NE(to.out.find("\"message\": \"this application carries release 2026.12.0, not "
                        "2027.1.0\""),
            std::string::npos)
      << to.out;

  // Only the site's marker changes while the record keeps 2026.9.0, so the refusal below shows
  // that the marker decides whether an update is possible.
  pgtest::writeFile(p_.siteDir() + "/.corvane-release", "2026.6.0\n");
  auto r = cli({"update", p_.ID});
  EXPECT_EQ(r.status, 21) << r.out << r.err;
  // Compares the whole error stream, so no progress line may come before the refusal; the backup
  // list below shows that it also comes before any backup.
  EXPECT_EQ(r.err,
            "error: This playground cannot be updated to this release. You can keep using it as "
            "it is, or create a new playground. Content cannot be carried over automatically.\n");
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(pgtest::readFile(p_.configPath()), record);
}

}  // namespace
}  // namespace pg
