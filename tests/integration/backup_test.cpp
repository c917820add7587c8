// Backups, restore, reset, clone and crash recovery with the real MariaDB,
// PHP-FPM and Caddy, on playgrounds made from the real bundle.
//
// The crash tests run the built program, hold it at a fault-hook pause or a
// journaled step, kill it with SIGKILL and run the next operation, which must
// find the journal and undo the interrupted work. The database's content is
// compared through the database tool's table checksums.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/backup.h"
#include "base/json.h"
#include "engine/bundle.h"
#include "engine/clone.h"
#include "engine/database.h"
#include "engine/create.h"
#include "base/fs.h"
#include "engine/lifecycle.h"
#include "engine/lock.h"
#include "engine/php.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"
#include "engine/tools.h"
#include "engine/web.h"
#include "support/supervisor.h"
#include "support/integration.h"
#include "support/support.h"
#include "support/transfer.h"

namespace pg {
namespace {

using pgtest::ScopedEnv;

using pgtest::exists;
using pgtest::rootFolder;

using pgtest::gone;
using pgtest::processesIn;
using pgtest::Supervisor;

std::vector<std::string> asideFolders(const Playground& p) { return pgtest::asideFolders(p.Dir); }

class BackupIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string root = rootFolder();
    ASSERT_TRUE(exists(root + "/runtime/" + Platform() + "-" + Arch() + "/mariadb/bin/mariadbd"))
        << "no runtime folder in " << root << " (run tools/make-bundle.sh)";
    ASSERT_NE(::geteuid(), 0u) << "mariadbd and php-fpm refuse to run as root; run the "
                                  "integration tests through tests/harness/run-integration.sh";
    home_ = std::make_unique<pgtest::TempDir>("bk");
    env_ = NewEnv(root, home_->path(), [this](const std::string& l) { lines_.push_back(l); });
    auto made = Create(env_, "demo", "Test");
    ASSERT_TRUE(made) << made.error().text();
    p_ = *made;
  }
  void TearDown() override {
    if (!home_) return;
    if (auto ids = List(env_)) {
      for (const auto& id : *ids) {
        auto q = Open(env_, id);
        if (q) (void)stopProcesses(*q);
      }
    }
  }

  Config config() {
    auto c = p_.Config();
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : Config{};
  }
  Credentials creds(const Playground& p) {
    auto cr = p.credentials();
    EXPECT_TRUE(cr) << cr.error().text();
    return cr ? *cr : Credentials{};
  }
  // The tables' checksums and row counts, through the database tool.
  Json checksums(Playground& p) {
    auto c = p.Config();
    auto cr = p.credentials();
    Json out;
    if (!c || !cr) return out;
    Status s = withDatabase(
        p, *c, *cr, [&] { return dbTool(p, *c, *cr, {}, &out, {std::string(dbcmd::kChecksums)}); });
    EXPECT_TRUE(s) << s.error().text();
    return out;
  }
  // Runs SQL as the given account on a running playground's database; the
  // rows come back tab-separated.
  pgtest::RunResult sql(const Playground& p, const Config& c, const Credentials& cr,
                        const std::string& query) {
    std::map<std::string, std::string> env;
    for (const auto& e : dbEnv(p, false, c, cr)) {
      auto eq = e.find('=');
      env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    return pgtest::run(
        {p.env.phpCLI(), "-c", phpIniPath(p), "-r",
         "mysqli_report(MYSQLI_REPORT_ERROR | MYSQLI_REPORT_STRICT);"
         "$db = new mysqli('localhost', getenv('PG_USER'), getenv('PG_PASS'), getenv('PG_NAME'),"
         " 0, getenv('PG_SOCKET'));"
         "$r = $db->query($argv[1]);"
         "if ($r instanceof mysqli_result) { while ($row = $r->fetch_row()) {"
         " echo implode(\"\\t\", $row), \"\\n\"; } }",
         "--", query},
        env);
  }
  // Restoring sets the administrator's password to the present one, which
  // hashes anew: the users table differs in that one column and is compared
  // by its rows only.
  static Json content(Json sums) {
    if (sums.contains("cp_users")) sums["cp_users"].erase("checksum");
    return sums;
  }
  void editArticle(Playground& p) {
    auto r = sql(p, p.Config().value(), creds(p),
                 "UPDATE cp_content SET title = CONCAT(title, ' (edited)') ORDER BY id LIMIT 1");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
  }
  bool runningAndReady(Playground& p) {
    auto c = p.Config();
    return c && c->state == "running" && alive(p) == 3 && siteReady(p, *c);
  }
  std::vector<std::string> backupNames() {
    std::vector<std::string> out;
    if (auto all = Backups(p_))
      for (const auto& b : *all) out.push_back(b.Folder);
    return out;
  }
  std::string read(const std::string& rel) { return pgtest::readFile(p_.Dir + "/" + rel); }
  pgtest::RunResult cli(const std::vector<std::string>& args) {
    return pgtest::runCli(args, home_->path());
  }
  std::vector<std::string> crashEnv(const std::string& pause) {
    return {"CORVANE_PLAYGROUND_HOME=" + home_->path(), "CORVANE_PLAYGROUND_ROOT=" + rootFolder(),
            "CORVANE_PLAYGROUND_DEBUG_PAUSE=" + pause};
  }
  std::optional<Operation> journal() {
    auto c = p_.Config();
    return c ? c->operation : std::nullopt;
  }
  // A restore run held at its pause after the files step: "private" is the
  // last tree of the archive, so once it is unpacked the step is done.
  bool restoreHeldAfterFiles() {
    return pgtest::waitFor(
        [&] {
          auto op = journal();
          return op && op->name == "restore" && op->step == "files" &&
                 exists(p_.privateDir() + "/export-rules.json");
        },
        std::chrono::seconds(60));
  }

  std::unique_ptr<pgtest::TempDir> home_;
  Env env_;
  Playground p_;
  std::vector<std::string> lines_;
};

// ---- backup and restore -------------------------------------------------------

TEST_F(BackupIntegration, BackupOfARunningPlaygroundKeepsItRunningAndRestoreUndoesAnEdit) {
  ASSERT_TRUE(Start(p_, false));
  ASSERT_TRUE(runningAndReady(p_));
  Json before = checksums(p_);
  ASSERT_TRUE(before.is_object() && before.contains("cp_content")) << before.dump();
  std::string credsBefore = read("credentials.json");

  auto name = Backup(p_, "");
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_TRUE(name->ends_with("-manual"));
  EXPECT_TRUE(runningAndReady(p_));
  std::string dir = p_.backupsDir() + "/" + *name;
  for (const char* f : {"db.sql.gz", "files.tar.gz"})
    EXPECT_EQ(pgtest::run({"/bin/gzip", "-t", dir + "/" + f}).status, 0) << f;
  auto listing = pgtest::run({"/bin/tar", "-tzf", dir + "/files.tar.gz"});
  ASSERT_EQ(listing.status, 0);
  EXPECT_TRUE(listing.out.starts_with("site/\n"));
  EXPECT_NE(listing.out.find("\nsite/configuration.php\n"), std::string::npos);
  EXPECT_NE(listing.out.find("\nprivate/\n"), std::string::npos);
  auto info = backupInfo(p_, *name);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->release, trim(read("site/.corvane-release")));

  editArticle(p_);
  Json edited = checksums(p_);
  EXPECT_NE(edited["cp_content"], before["cp_content"]);

  lines_.clear();
  ASSERT_TRUE(Restore(p_, *name)) << fmt::format("{}", fmt::join(lines_, "\n"));
  EXPECT_EQ(content(checksums(p_)), content(before));
  EXPECT_TRUE(runningAndReady(p_));
  EXPECT_EQ(read("credentials.json"), credsBefore);
  EXPECT_FALSE(config().operation);
  EXPECT_TRUE(asideFolders(p_).empty());
  auto names = backupNames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].ends_with("-restore"));
  EXPECT_TRUE(std::find(lines_.begin(), lines_.end(), "the state before is backup " + names[0]) !=
              lines_.end());
  EXPECT_TRUE(std::find(lines_.begin(), lines_.end(),
                        "restored backup " + *name + " (release " + info->release + ")") !=
              lines_.end());
  // The state before the restore is in the safety backup.
  ASSERT_TRUE(Restore(p_, names[0]));
  EXPECT_EQ(content(checksums(p_)), content(edited));
}

TEST_F(BackupIntegration, ADamagedBackupIsRefusedAndNothingChanges) {
  auto made = cli({"backup", p_.ID, "--reason", "manual", "--json"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto answer = parseJSON(made.out, "answer");
  ASSERT_TRUE(answer) << made.out;
  ASSERT_EQ(answer->size(), 2u) << made.out;
  EXPECT_EQ(answer->begin().key(), "ok");
  std::optional<std::string> name = (*answer)["backup"].get<std::string>();
  EXPECT_EQ(made.out, "{\n\t\"ok\": true,\n\t\"backup\": \"" + *name + "\"\n}\n");
  EXPECT_NE(made.err.find("backup " + *name + ": "), std::string::npos) << made.err;
  EXPECT_EQ(alive(p_), 0);  // the database started for the dump is stopped again
  Json before = checksums(p_);
  std::string path = p_.backupsDir() + "/" + *name + "/files.tar.gz";
  std::string bytes = pgtest::readFile(path);
  bytes[bytes.size() / 2] ^= 0x01;
  pgtest::writeFile(path, bytes, 0600);
  std::string record = read("playground.json");

  auto s = Restore(p_, *name);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), 16);
  EXPECT_EQ(s.error().slug(), "backup-invalid");
  EXPECT_EQ(s.error().text(),
            "backup " + *name + " is damaged: files.tar.gz does not match its checksum");
  EXPECT_EQ(read("playground.json"), record);
  EXPECT_EQ(backupNames(), std::vector<std::string>{*name});
  EXPECT_EQ(checksums(p_), before);
}

TEST_F(BackupIntegration, AFailedRestoreLeavesEverythingAsItWas) {
  ASSERT_TRUE(Start(p_, false));
  auto name = Backup(p_, "");
  ASSERT_TRUE(name);
  editArticle(p_);
  pgtest::writeFile(p_.siteDir() + "/images/new.txt", "made after the backup\n");
  pgtest::writeFile(p_.privateDir() + "/note.txt", "private after the backup\n");
  Json before = checksums(p_);
  std::string credsBefore = read("credentials.json");

  {
    ScopedEnv failAt("CORVANE_PLAYGROUND_DEBUG_FAIL", "restore-files");
    auto s = Restore(p_, *name);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "restoring backup " + *name +
                                    " failed, the playground is as it was before: failure "
                                    "requested for testing at \"restore-files\"");
  }
  Config c = config();
  EXPECT_EQ(c.state, "stopped");
  EXPECT_FALSE(c.operation);
  EXPECT_EQ(read("site/images/new.txt"), "made after the backup\n");
  EXPECT_EQ(read("private/note.txt"), "private after the backup\n");
  EXPECT_EQ(read("credentials.json"), credsBefore);
  EXPECT_EQ(checksums(p_), before);
  auto names = backupNames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].ends_with("-restore"));
  EXPECT_TRUE(asideFolders(p_).empty());
  EXPECT_EQ(alive(p_), 0);
}

// Without a safety backup (here: the playground lost its release marker, so
// it counts as never completed) the data from before stays beside the site.
// A restore's or an import's load begins before the database server that
// writes PHP's settings starts, and a stop has emptied run/: the load's PHP
// must still have its settings (the database extension), however late the
// server's start comes.
TEST_F(BackupIntegration, ALoadBegunBeforeItsServerStartsHasPHPsSettings) {
  Config c = config();
  Credentials cr = creds(p_);
  ASSERT_FALSE(exists(phpIniPath(p_))) << "a stopped playground's run folder is empty";
  const std::string dump = p_.tmpDir() + "/ahead.sql.gz";
  ASSERT_TRUE(makeDirs(p_.tmpDir(), 0700));
  pgtest::writeFile(dump, pgtest::gzipText("CREATE TABLE ahead (x INT);\nINSERT INTO ahead VALUES (1);\n"));
  auto load = loadAhead(p_, c, cr, {}, dump);
  ASSERT_TRUE(load) << load.error().text();
  // Its PHP has started, and read what settings there were, long before.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(startDatabase(p_, c, cr));
  auto s = load->proceed();
  EXPECT_TRUE(s) << s.error().text();
  Json facts;
  ASSERT_TRUE(dbTool(p_, c, cr, {}, &facts, {"facts"}));
  EXPECT_GT(facts["tables"].get<int>(), 1);
}

TEST_F(BackupIntegration, ARestoreWithoutSafetyBackupKeepsTheDataFromBefore) {
  auto name = Backup(p_, "");
  ASSERT_TRUE(name);
  ASSERT_EQ(::unlink((p_.siteDir() + "/.corvane-release").c_str()), 0);
  pgtest::writeFile(p_.siteDir() + "/images/before.txt", "from before\n");
  lines_.clear();
  ASSERT_TRUE(Restore(p_, *name));
  EXPECT_TRUE(std::find(lines_.begin(), lines_.end(),
                        "the state before could not be backed up (playground " + p_.ID +
                            " was not created completely: there is nothing to back up): it will "
                            "be kept in a folder beside the site") != lines_.end());
  EXPECT_TRUE(p_.complete());
  EXPECT_EQ(backupNames(), std::vector<std::string>{*name});
  std::vector<std::string> kept = pgtest::namesIn(p_.Dir, "kept-o");
  ASSERT_EQ(kept.size(), 1u);
  std::string keptDir = p_.Dir + "/" + kept[0];
  EXPECT_EQ(pgtest::readFile(keptDir + "/site/images/before.txt"), "from before\n");
  EXPECT_TRUE(exists(keptDir + "/db"));
  EXPECT_TRUE(exists(keptDir + "/credentials.json"));
  EXPECT_TRUE(std::find(lines_.begin(), lines_.end(),
                        "the data from before the restore is kept in " + keptDir) != lines_.end());
  EXPECT_FALSE(exists(p_.siteDir() + "/images/before.txt"));
  EXPECT_TRUE(asideFolders(p_).empty());
}

TEST_F(BackupIntegration, RetentionKeepsManualBackupsAndTheFiveNewestOthers) {
  std::vector<std::string> made;
  auto first = cli({"backup", p_.ID, "--reason", "update"});
  ASSERT_EQ(first.status, 0) << first.err;
  // In text mode the progress goes to standard output too; the answer is
  // the last line.
  std::string last = first.out.substr(first.out.rfind('\n', first.out.size() - 2) + 1);
  ASSERT_TRUE(last.starts_with("backup ") && last.ends_with("-update\n")) << first.out;
  made.push_back(last.substr(7, last.size() - 8));
  EXPECT_NE(first.out.find("backup " + made[0] + ": "), std::string::npos) << first.out;
  for (const char* why : {"update", "manual", "reset", "restore", "manual", "update", "reset"}) {
    auto name = Backup(p_, why);
    ASSERT_TRUE(name) << name.error().text();
    made.push_back(*name);
  }
  // Every name is new even when backups follow each other within a second.
  EXPECT_EQ(std::set<std::string>(made.begin(), made.end()).size(), made.size());
  EXPECT_LT(made[0], made[1]);
  // Newest first is descending name order; the sixth automatic one goes.
  std::vector<std::string> want = made;
  std::sort(want.begin(), want.end(), std::greater<>());
  std::string sixth;
  int automatic = 0;
  for (const auto& n : want)
    if (!n.ends_with("-manual") && ++automatic == 6) sixth = n;
  want.erase(std::find(want.begin(), want.end(), sixth));
  EXPECT_EQ(backupNames(), want);
  EXPECT_TRUE(std::find(lines_.begin(), lines_.end(), "removed the old backup " + sixth) !=
              lines_.end());

  // A manual backup prunes too: with an old automatic one put in beside the
  // five, that one goes.
  std::string old = "20000101T000000Z-update";
  ASSERT_EQ(
      pgtest::run({"/bin/cp", "-a", p_.backupsDir() + "/" + made[7], p_.backupsDir() + "/" + old})
          .status,
      0);
  ASSERT_EQ(backupNames().size(), 8u);
  auto more = Backup(p_, "");
  ASSERT_TRUE(more);
  auto names = backupNames();
  EXPECT_EQ(std::find(names.begin(), names.end(), old), names.end());
  EXPECT_EQ(names.size(), 8u);
  EXPECT_NE(std::find(names.begin(), names.end(), made[2]), names.end());  // manual ones stay
  EXPECT_NE(std::find(names.begin(), names.end(), made[5]), names.end());
}

// ---- reset and clone -------------------------------------------------------------

TEST_F(BackupIntegration, ResetToEmptyTakesABackupAndMakesNewCredentials) {
  Json demo = checksums(p_);
  Credentials old = creds(p_);
  auto refused = cli({"reset", p_.ID, "--start", "empty"});
  EXPECT_EQ(refused.status, 30);
  EXPECT_EQ(checksums(p_), demo);
  EXPECT_TRUE(backupNames().empty());

  ASSERT_TRUE(Reset(p_, "empty", true));
  Config c = config();
  EXPECT_EQ(c.start, "empty");
  EXPECT_EQ(c.state, "stopped");
  EXPECT_FALSE(c.operation);
  Credentials now = creds(p_);
  EXPECT_NE(now.admin.password, old.admin.password);
  Json empty = checksums(p_);
  EXPECT_NE(empty["cp_content"]["rows"], demo["cp_content"]["rows"]);
  EXPECT_TRUE(asideFolders(p_).empty());
  auto names = backupNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].ends_with("-reset"));

  // The reset's backup brings the demo content back.
  ASSERT_TRUE(Restore(p_, names[0]));
  EXPECT_EQ(content(checksums(p_)), content(demo));
}

// A rebuild that fails after the reset's backup was taken (here: a bundle
// whose demo dump the database tool cannot load, with checksums to match)
// puts the site, private data, database and credentials from before back.
TEST_F(BackupIntegration, AResetWhoseBuildFailsAtDatabaseLoadPutsThePlaygroundBack) {
  const std::string root = home_->path() + "/broken-root";
  ASSERT_TRUE(makeDirs(root));
  for (const char* part : {"bundle", "runtime"})
    ASSERT_EQ(pgtest::run({"/bin/cp", "-a", rootFolder() + "/" + part, root + "/" + part}).status,
              0);
  const std::string dump = "start/demo/db.sql.gz";
  const std::string oldSum = fileSHA256(root + "/bundle/" + dump).value();
  pgtest::writeFile(root + "/bundle/" + dump, "this is no dump\n", 0644);
  std::string list = pgtest::readFile(root + "/bundle/checksums.sha256");
  auto at = list.find(oldSum + "  " + dump + "\n");
  ASSERT_NE(at, std::string::npos) << list;
  list.replace(at, oldSum.size(), fileSHA256(root + "/bundle/" + dump).value());
  pgtest::writeFile(root + "/bundle/checksums.sha256", list, 0644);

  Json before = checksums(p_);
  std::string credsBefore = read("credentials.json");
  pgtest::writeFile(p_.siteDir() + "/images/mine.txt", "made by hand\n");
  Playground q = p_;
  q.env = NewEnv(root, home_->path(), [this](const std::string& l) { lines_.push_back(l); });
  lines_.clear();
  auto s = Reset(q, "", true);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("reset failed, the playground is as it was before: "))
      << s.error().text();
  EXPECT_EQ(q.lastStep, "database-load");

  Config c = config();
  EXPECT_EQ(c.state, "stopped");
  EXPECT_FALSE(c.operation);
  EXPECT_EQ(c.start, "demo");
  EXPECT_EQ(read("site/images/mine.txt"), "made by hand\n");
  EXPECT_EQ(read("credentials.json"), credsBefore);
  EXPECT_TRUE(p_.complete());
  EXPECT_EQ(alive(p_), 0);
  EXPECT_TRUE(asideFolders(p_).empty());
  EXPECT_EQ(checksums(p_), before);
  auto names = backupNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].ends_with("-reset"));
  EXPECT_TRUE(std::find(lines_.begin(), lines_.end(), "backup " + names[0] + " taken") !=
              lines_.end());
  EXPECT_TRUE(processesIn(p_.Dir).empty());
}

TEST_F(BackupIntegration, CloneOfARunningPlaygroundHasItsOwnPasswords) {
  ASSERT_TRUE(Start(p_, false));
  Credentials srcCr = creds(p_);
  auto clone = Clone(p_, "");
  ASSERT_TRUE(clone) << clone.error().text();
  EXPECT_TRUE(runningAndReady(p_));

  Playground q = *clone;
  auto qc = q.Config();
  ASSERT_TRUE(qc);
  EXPECT_EQ(qc->state, "stopped");
  EXPECT_EQ(qc->name, "Test (copy)");
  EXPECT_FALSE(qc->operation);
  EXPECT_EQ(alive(q), 0);
  EXPECT_TRUE(q.complete());
  Credentials qcr = creds(q);
  EXPECT_NE(qcr.admin.password, srcCr.admin.password);
  EXPECT_NE(qcr.database.password, srcCr.database.password);
  EXPECT_NE(qcr.database.rootPassword, srcCr.database.rootPassword);
  EXPECT_NE(qcr.joomlaSecret, srcCr.joomlaSecret);
  EXPECT_NE(qcr.signInKey, srcCr.signInKey);
  EXPECT_EQ(qcr.admin.username, srcCr.admin.username);
  EXPECT_FALSE(exists(q.privateDir() + "/feedback"));
  EXPECT_TRUE(exists(q.privateDir() + "/signin"));

  ASSERT_TRUE(Start(q, false));
  Config running = q.Config().value();
  auto own = sql(q, running, qcr, "SELECT password FROM cp_users WHERE username = 'admin'");
  ASSERT_EQ(own.status, 0) << own.err;
  auto check =
      pgtest::run({q.env.phpCLI(), "-r", "exit(password_verify($argv[1], $argv[2]) ? 0 : 1);", "--",
                   qcr.admin.password, trim(own.out)});
  EXPECT_EQ(check.status, 0) << "the clone's administrator password does not sign in";
  Credentials stale = qcr;
  stale.database.password = srcCr.database.password;
  EXPECT_NE(sql(q, running, stale, "SELECT 1").status, 0);
  EXPECT_EQ(checksums(q)["cp_content"], checksums(p_)["cp_content"]);
}

TEST_F(BackupIntegration, DeleteRefusesAFolderOutsideThePlaygroundsFolder) {
  Playground elsewhere = p_;
  elsewhere.Dir = home_->path() + "/other/" + p_.ID;
  ASSERT_TRUE(makeDirs(elsewhere.Dir));
  auto s = Delete(elsewhere, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "refusing to delete " + elsewhere.Dir + ": not inside " + home_->path());
  EXPECT_TRUE(exists(elsewhere.Dir));

  // The clone command answers with the new playground, which outlives the
  // deletion of the one it was cloned from.
  auto cloned = cli({"clone", p_.ID, "--name", "Second", "--json"});
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  auto answer = parseJSON(cloned.out, "answer");
  ASSERT_TRUE(answer) << cloned.out;
  const Json& pg = (*answer)["playground"];
  ASSERT_TRUE(pg.is_object()) << cloned.out;
  const std::string id = pg.value("id", "");
  EXPECT_NE(id, p_.ID);
  EXPECT_EQ(pg.value("name", ""), "Second");
  EXPECT_EQ(pg.value("state", ""), "stopped");
  EXPECT_EQ(pg.value("directory", ""), playgroundsDir(env_) + "/" + id);

  auto r = cli({"delete", p_.ID, "--yes", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n\t\"ok\": true,\n\t\"deleted\": \"" + p_.ID + "\"\n}\n");
  EXPECT_FALSE(exists(p_.Dir));
  auto left = List(env_);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, std::vector<std::string>{id});
}

// ---- crashes ---------------------------------------------------------------------

TEST_F(BackupIntegration, AResetKilledDuringItsBuildIsUndoneByTheNextStart) {
  Json before = checksums(p_);
  std::string credsBefore = read("credentials.json");
  std::string siteBefore = read("site/index.php");
  int db = 0;
  // Every start of a database server pauses (the backup's too); the kill
  // comes while the rebuild's server is held.
  {
    Supervisor sup({"--cli", "reset", p_.ID, "--yes"}, crashEnv("db=5s"),
                   home_->path() + "/run.log");
    ASSERT_TRUE(pgtest::waitFor(
        [&] {
          auto op = journal();
          auto proc = process(p_, "db");
          if (op && op->name == "reset" && op->step == "database-init" && proc) db = proc->pid;
          return db != 0;
        },
        std::chrono::seconds(60)))
        << pgtest::readFile(home_->path() + "/run.log");
    sup.kill();
  }
  ASSERT_FALSE(journal()->aside.empty());

  auto r = cli({"start", p_.ID});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("recovering from an interrupted reset (step database-init)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("the site, private data and database from before the reset are back"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(runningAndReady(p_));
  EXPECT_EQ(read("credentials.json"), credsBefore);
  EXPECT_EQ(read("site/index.php"), siteBefore);
  EXPECT_EQ(checksums(p_), before);
  EXPECT_TRUE(asideFolders(p_).empty());
  EXPECT_TRUE(gone(db)) << "the killed run's database server still runs";
  ASSERT_TRUE(Stop(p_));
  EXPECT_TRUE(processesIn(p_.Dir).empty());
}

TEST_F(BackupIntegration, ARestoreKilledAfterItsFilesStepIsUndoneByTheNextStart) {
  ASSERT_TRUE(Start(p_, false));
  auto name = Backup(p_, "");
  ASSERT_TRUE(name);
  editArticle(p_);
  Json before = checksums(p_);
  std::string credsBefore = read("credentials.json");
  {
    Supervisor sup({"--cli", "restore", p_.ID, "--backup", *name}, crashEnv("restore=60s"),
                   home_->path() + "/run.log");
    ASSERT_TRUE(restoreHeldAfterFiles()) << pgtest::readFile(home_->path() + "/run.log");
    sup.kill();
  }
  auto r = cli({"start", p_.ID});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("recovering from an interrupted restore (step files)"), std::string::npos)
      << r.out;
  EXPECT_TRUE(runningAndReady(p_));
  EXPECT_EQ(checksums(p_), before);
  EXPECT_EQ(read("credentials.json"), credsBefore);
  EXPECT_TRUE(asideFolders(p_).empty());
  auto names = backupNames();
  ASSERT_EQ(names.size(), 2u);  // the safety backup was complete before the kill
  ASSERT_TRUE(Stop(p_));
  EXPECT_TRUE(processesIn(p_.Dir).empty());
}

// An update journals the backup it took before it changes anything; the
// recovery of an interrupted one restores that backup, without starting.
TEST_F(BackupIntegration, AnInterruptedUpdateIsUndoneFromItsBackup) {
  ASSERT_TRUE(Start(p_, false));
  auto name = Backup(p_, "update");
  ASSERT_TRUE(name);
  Json before = checksums(p_);
  editArticle(p_);
  pgtest::writeFile(p_.siteDir() + "/installed-by-the-update.php", "<?php\n");
  Config c = config();
  c.state = state::kUpdating;
  c.operation = Operation{ulid("o", 19), "update", now(), "install", *name, ""};
  ASSERT_TRUE(p_.saveConfig(c));

  auto r = cli({"start", p_.ID});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("recovering from an interrupted update (step install)"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("restored backup " + *name), std::string::npos) << r.out;
  EXPECT_FALSE(exists(p_.siteDir() + "/installed-by-the-update.php"));
  EXPECT_EQ(content(checksums(p_)), content(before));
  EXPECT_TRUE(runningAndReady(p_));
  EXPECT_TRUE(asideFolders(p_).empty());
}

TEST_F(BackupIntegration, ABackupKilledMidwayLeavesOnlyAPartialFolder) {
  std::string partial;
  {
    Supervisor sup({"--cli", "backup", p_.ID}, crashEnv("backup=60s"), home_->path() + "/run.log");
    ASSERT_TRUE(pgtest::waitFor(
        [&] {
          DIR* d = ::opendir(p_.backupsDir().c_str());
          while (dirent* e = d ? ::readdir(d) : nullptr) {
            std::string n = e->d_name;
            struct stat st;
            std::string dump = p_.backupsDir() + "/" + n + "/db.sql.gz";
            // The dump is made private once it is complete, right before the pause.
            if (n.starts_with(".partial-") && ::stat(dump.c_str(), &st) == 0 &&
                (st.st_mode & 0777) == 0600 && st.st_size > 0)
              partial = n;
          }
          if (d) ::closedir(d);
          return !partial.empty();
        },
        std::chrono::seconds(60)))
        << pgtest::readFile(home_->path() + "/run.log");
    sup.kill();
  }
  EXPECT_TRUE(Backups(p_)->empty());
  EXPECT_FALSE(exists(p_.backupsDir() + "/" + partial + "/backup.json"));

  lines_.clear();
  auto name = Backup(p_, "");
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_FALSE(exists(p_.backupsDir() + "/" + partial));
  EXPECT_TRUE(std::find(lines_.begin(), lines_.end(),
                        "removed the unfinished backup " +
                            partial.substr(std::string(".partial-").size())) != lines_.end());
  EXPECT_EQ(backupNames(), std::vector<std::string>{*name});
  EXPECT_EQ(alive(p_), 0);
  EXPECT_TRUE(processesIn(p_.Dir).empty());
}


// ---- faults found by killing and attacking ------------------------------------------

// A reset killed while it copies credentials.json into its aside folder
// leaves the copy's temporary file there; the data is still in place.
TEST_F(BackupIntegration, AResetKilledWhileSettingAsideIsRecoveredDespiteATemporaryLeftover) {
  Json before = checksums(p_);
  std::string credsBefore = read("credentials.json");
  std::string aside;
  {
    Supervisor sup({"--cli", "reset", p_.ID, "--yes"}, crashEnv(""), home_->path() + "/run.log");
    ASSERT_TRUE(pgtest::waitFor(
        [&] {
          auto op = journal();
          if (op && op->name == "reset" && !op->aside.empty()) aside = op->aside;
          return !aside.empty();
        },
        std::chrono::seconds(90)))
        << pgtest::readFile(home_->path() + "/run.log");
    sup.kill();
  }
  // The state of a kill in the middle of writing the copy.
  ASSERT_TRUE(makeDirs(p_.Dir + "/" + aside, 0700));
  pgtest::writeFile(p_.Dir + "/" + aside + "/credentials.json.tmp", credsBefore.substr(0, 20),
                    0600);

  auto r = cli({"start", p_.ID});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("recovering from an interrupted reset"), std::string::npos) << r.out;
  EXPECT_TRUE(runningAndReady(p_));
  EXPECT_EQ(read("credentials.json"), credsBefore);
  EXPECT_EQ(checksums(p_), before);
  EXPECT_TRUE(asideFolders(p_).empty());
  EXPECT_FALSE(config().operation);
  ASSERT_TRUE(Stop(p_));
  EXPECT_TRUE(processesIn(p_.Dir).empty());
}

// Leftovers of runs killed between two writes: an aside folder that no
// journal names, and new secrets that were never put in place.
TEST_F(BackupIntegration, TheNextOperationRemovesUnjournaledAsideFoldersAndUnusedSecrets) {
  std::string credsBefore = read("credentials.json");
  ASSERT_TRUE(makeDirs(p_.Dir + "/aside-o0000000000000000001", 0700));
  pgtest::writeFile(p_.credentialsPath() + ".tmp", "{\"joomlaSecret\": \"never used\"}\n", 0600);
  auto r = cli({"backup", p_.ID});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(asideFolders(p_).empty());
  EXPECT_FALSE(exists(p_.credentialsPath() + ".tmp"));
  EXPECT_EQ(read("credentials.json"), credsBefore);
}

// Triggers, routines and events never belong in a backup's dump: one that
// got loaded would make every later dump fail.
TEST_F(BackupIntegration, ARestoreOfADumpWithATriggerFailsAndPutsTheDataBack) {
  auto name = Backup(p_, "");
  ASSERT_TRUE(name) << name.error().text();
  const std::string dir = p_.backupsDir() + "/" + *name;
  auto plain = pgtest::run({"/bin/gzip", "-dc", dir + "/db.sql.gz"});
  ASSERT_EQ(plain.status, 0);
  std::string dump = plain.out;
  auto done = dump.rfind("-- Corvane Playground dump complete");
  ASSERT_NE(done, std::string::npos);
  dump.insert(done,
              "CREATE TRIGGER cp_keep BEFORE INSERT ON cp_content FOR EACH ROW SET NEW.hits = 0;\n");
  pgtest::writeFile(home_->path() + "/db.sql", dump, 0600);
  ASSERT_EQ(pgtest::run({"/bin/sh", "-c",
                         "gzip -c '" + home_->path() + "/db.sql' > '" + dir + "/db.sql.gz'"})
                .status,
            0);
  auto info = readJSON(dir + "/backup.json").value();
  info["sha256"]["db"] = fileSHA256(dir + "/db.sql.gz").value();
  struct stat st;
  ASSERT_EQ(::stat((dir + "/db.sql.gz").c_str(), &st), 0);
  info["sizes"]["db"] = static_cast<long long>(st.st_size);
  ASSERT_TRUE(writeJSON(dir + "/backup.json", info, 0600));
  Json before = checksums(p_);

  auto s = Restore(p_, *name);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("restoring backup " + *name +
                                           " failed, the playground is as it was before: "))
      << s.error().text();
  EXPECT_NE(s.error().text().find("it must hold tables only"), std::string::npos)
      << s.error().text();
  EXPECT_EQ(config().state, "stopped");
  EXPECT_EQ(checksums(p_), before);
  // Every later backup still works.
  auto next = Backup(p_, "");
  EXPECT_TRUE(next) << next.error().text();
}

// A delete killed while it removes the tree leaves nothing half-removed in
// the playgrounds folder; the next command finishes the removal.
TEST_F(BackupIntegration, ADeleteKilledMidwayLeavesNoHalfPlaygroundAndTheNextCommandFinishesIt) {
  // Enough files that removing them takes a while.
  for (int i = 0; i < 4000; ++i)
    pgtest::writeFile(fmt::format("{}/images/many/{}/{}.txt", p_.siteDir(), i % 40, i), "x");
  const std::string deleting = home_->path() + "/deleting";
  {
    Supervisor sup({"--cli", "delete", p_.ID, "--yes"}, crashEnv(""), home_->path() + "/run.log");
    ASSERT_TRUE(pgtest::waitFor(
        [&] {
          auto names = listDir(deleting);
          return names && !names->empty();
        },
        std::chrono::seconds(60)))
        << pgtest::readFile(home_->path() + "/run.log");
    sup.kill();
  }
  EXPECT_FALSE(exists(p_.Dir));
  auto r = cli({"list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listDir(deleting).value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{});
  EXPECT_TRUE(pgtest::filesContaining(home_->path(), "joomlaSecret").empty());
}

// A clone killed while its database server is up, before its credentials
// are written: the next start of the clone says it was not created
// completely, marks it failed and ends the server.
TEST_F(BackupIntegration, ACloneKilledBeforeItsCredentialsIsMarkedFailedAndItsServerEnded) {
  std::string id;
  int db = 0;
  {
    Supervisor sup({"--cli", "clone", p_.ID}, crashEnv("db=30s"), home_->path() + "/run.log");
    ASSERT_TRUE(pgtest::waitFor(
        [&] {
          auto ids = List(env_);
          if (!ids) return false;
          for (const auto& other : *ids) {
            if (other == p_.ID) continue;
            auto q = Open(env_, other);
            if (!q) continue;
            if (auto proc = process(*q, "db")) {
              id = other;
              db = proc->pid;
            }
          }
          return db != 0;
        },
        std::chrono::seconds(60)))
        << pgtest::readFile(home_->path() + "/run.log");
    sup.kill();
  }
  Playground q = Open(env_, id).value();
  ASSERT_FALSE(exists(q.credentialsPath()));
  auto r = cli({"start", id});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("playground " + id + " was not created or reset completely"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("No such file"), std::string::npos) << r.err;
  EXPECT_EQ(q.Config().value().state, "failed");
  EXPECT_TRUE(gone(db)) << "the killed clone's database server still runs";
  EXPECT_TRUE(processesIn(q.Dir).empty());
}

// A credentials record that lacks a member is refused at once, before any
// server is waited for.
TEST_F(BackupIntegration, CredentialsThatLackAMemberAreRefusedAtOnce) {
  const std::string good = read("credentials.json");
  Json full = parseJSON(good, "credentials").value();
  Json noDatabase = full;
  noDatabase.erase("database");
  Json noRoot = full;
  noRoot["database"].erase("rootPassword");
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "member admin.username is missing or empty"},
      {noDatabase, "member database.name is missing or empty"},
      {noRoot, "member database.rootPassword is missing or empty"},
  };
  for (const auto& [record, want] : cases) {
    SCOPED_TRACE(record.dump());
    pgtest::writeFile(p_.credentialsPath(), record.dump(), 0600);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"start", p_.ID}, {"backup", p_.ID}, {"open", p_.ID, "--admin", "--print"}}) {
      auto r = cli(args);
      EXPECT_EQ(r.status, 1) << args[0] << ": " << r.err;
      EXPECT_NE(r.err.find(p_.credentialsPath() + ": " + want), std::string::npos)
          << args[0] << ": " << r.err;
    }
    EXPECT_EQ(alive(p_), 0);
  }
}


// A database server that no record names (its supervisor died between the
// start and the record) is ended by the next start, which then runs on a
// server of its own rather than on the stray one.
TEST_F(BackupIntegration, AStartEndsADatabaseServerThatNoRecordNames) {
  Config c = config();
  ASSERT_TRUE(prepareFolders(p_));
  int log = ::open(p_.log("db").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  auto stray = platform::startDetached(p_.env.mariadbd(), mariadbArgs(p_, c),
                                       childEnv({"TMPDIR=" + p_.tmpDir()}), p_.dbDir(), log);
  ::close(log);
  ASSERT_TRUE(stray) << stray.error().text();
  std::thread([pid = *stray] { platform::waitExit(pid); }).detach();
  ASSERT_TRUE(pgtest::waitFor([&] { return exists(socketPath(p_, "db")); },
                              std::chrono::seconds(30)));

  auto r = cli({"start", p_.ID});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(fmt::format("ending the unrecorded mariadbd pid {}", *stray)),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(gone(*stray));
  EXPECT_TRUE(runningAndReady(p_));
  EXPECT_NE(process(p_, "db")->pid, *stray);
  auto stopped = cli({"stop", p_.ID});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out.find("by force"), std::string::npos) << stopped.out;
  EXPECT_TRUE(processesIn(p_.Dir).empty());
}

// The server of a restore's database-init (the bootstrap server, or the
// first start of a data folder made from the template) is recorded: a
// recovery right after a kill ends it before it puts the data back.
TEST_F(BackupIntegration, ARestoreKilledWhileItsDatabaseIsBootstrappedIsUndoneAtOnce) {
  auto name = Backup(p_, "");
  ASSERT_TRUE(name);
  Json before = checksums(p_);
  std::string credsBefore = read("credentials.json");
  int bootstrap = 0;
  {
    Supervisor sup({"--cli", "restore", p_.ID, "--backup", *name}, crashEnv(""),
                   home_->path() + "/run.log");
    ASSERT_TRUE(pgtest::waitFor(
        [&] {
          auto op = journal();
          if (!op || op->step != "database-init") return false;
          for (int pid : processesIn(p_.Dir)) {
            std::string cmd = pgtest::readFile("/proc/" + std::to_string(pid) + "/cmdline");
            if (cmd.find("mariadbd") != std::string::npos) bootstrap = pid;
          }
          return bootstrap != 0;
        },
        std::chrono::seconds(60)))
        << pgtest::readFile(home_->path() + "/run.log");
    sup.kill();
  }
  auto r = cli({"start", p_.ID});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("recovering from an interrupted restore (step database-init)"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(gone(bootstrap));
  EXPECT_TRUE(runningAndReady(p_));
  EXPECT_EQ(checksums(p_), before);
  EXPECT_EQ(read("credentials.json"), credsBefore);
  EXPECT_TRUE(asideFolders(p_).empty());
  ASSERT_TRUE(Stop(p_));
  EXPECT_TRUE(processesIn(p_.Dir).empty());
}

// A stop right after a start was killed while its database was starting up.
TEST_F(BackupIntegration, AStopRightAfterAKilledStartEndsTheStartingDatabaseWithoutForce) {
  {
    Supervisor sup({"--cli", "start", p_.ID}, crashEnv("db=30s"), home_->path() + "/run.log");
    ASSERT_TRUE(pgtest::waitFor([&] { return process(p_, "db").has_value(); },
                                std::chrono::seconds(60)))
        << pgtest::readFile(home_->path() + "/run.log");
    sup.kill();
  }
  auto r = cli({"stop", p_.ID});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("by force"), std::string::npos) << r.out;
  EXPECT_EQ(alive(p_), 0);
  EXPECT_TRUE(processesIn(p_.Dir).empty());
}


// One damaged record hides no other playground, and a playground whose
// record cannot be read is still stopped.
TEST_F(BackupIntegration, AnUnreadableRecordIsNamedAndItsPlaygroundCanStillBeStopped) {
  auto other = Create(env_, "empty", "Other");
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_TRUE(Start(p_, false));
  pgtest::writeFile(p_.configPath(), "{ not json", 0600);

  auto listed = cli({"list", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto answer = parseJSON(listed.out, "answer").value();
  ASSERT_EQ(answer["playgrounds"].size(), 1u) << listed.out;
  EXPECT_EQ(answer["playgrounds"][0]["id"], other->ID);
  ASSERT_EQ(answer["unreadable"].size(), 1u) << listed.out;
  EXPECT_EQ(answer["unreadable"][0].begin().key(), "id");
  EXPECT_EQ(answer["unreadable"][0]["id"], p_.ID);
  EXPECT_NE(answer["unreadable"][0]["error"].get<std::string>().find(p_.configPath()),
            std::string::npos);
  auto text = cli({"status"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find(other->ID), std::string::npos) << text.out;
  EXPECT_NE(text.err.find("playground " + p_.ID + " cannot be read: "), std::string::npos)
      << text.err;

  auto stopped = cli({"stop", p_.ID});
  EXPECT_NE(stopped.status, 0);
  EXPECT_NE(stopped.err.find("playground " + p_.ID + " is stopped, but its record cannot be read"),
            std::string::npos)
      << stopped.err;
  EXPECT_EQ(alive(p_), 0);
  EXPECT_TRUE(processesIn(p_.Dir).empty());
  pgtest::writeFile(p_.configPath(), "{}", 0600);
  ASSERT_TRUE(Delete(p_, true));
  // With every record sound the answer has no such member.
  auto after = cli({"list", "--json"});
  EXPECT_FALSE(parseJSON(after.out, "answer").value().contains("unreadable")) << after.out;
}

// Creations at the same moment never save the same web port.
TEST_F(BackupIntegration, CreationsAtTheSameMomentSaveDifferentPorts) {
  std::vector<std::unique_ptr<Supervisor>> runs;
  for (int i = 0; i < 3; ++i)
    runs.push_back(std::make_unique<Supervisor>(
        std::vector<std::string>{"--cli", "create", "--start", "empty", "--name",
                                 fmt::format("At once {}", i)},
        crashEnv(""), home_->path() + fmt::format("/create{}.log", i)));
  ASSERT_TRUE(pgtest::waitFor(
      [&] {
        return std::none_of(runs.begin(), runs.end(), [](const auto& r) { return r->running(); });
      },
      std::chrono::seconds(120)));
  auto ids = List(env_).value();
  ASSERT_EQ(ids.size(), 4u);
  std::set<int> ports;
  for (const auto& id : ids) {
    auto c = Open(env_, id).value().Config().value();
    EXPECT_EQ(c.state, "stopped") << id;
    ports.insert(c.ports.web);
  }
  EXPECT_EQ(ports.size(), ids.size());
}


// With the usual short socket folder planted by someone else (here a link),
// a playground whose run folder is too deep for a socket path still runs:
// its sockets go to a folder of a name nobody could guess, remembered in
// the home.
TEST_F(BackupIntegration, APlantedSocketFolderIsPassedOverForOneOfOurOwn) {
  pgtest::TempDir shortTmp("st");
  const std::string planted = shortTmp / fmt::format("corvane-pg-{}", ::getuid());
  ASSERT_EQ(::symlink(home_->path().c_str(), planted.c_str()), 0);
  ScopedEnv tmp("TMPDIR", shortTmp.path().c_str());
  tmp.set("XDG_RUNTIME_DIR", nullptr);
  const std::string deepHome = home_->path() + "/" + std::string(70, 'd');
  Env deep = NewEnv(rootFolder(), deepHome, [this](const std::string& l) { lines_.push_back(l); });
  auto made = Create(deep, "empty", "Deep");
  ASSERT_TRUE(made) << made.error().text();
  Playground q = *made;
  ASSERT_GT((q.runDir() + "/db.sock").size(), 100u);
  const std::string sock = socketPath(q, "db");
  const std::string folder = trim(pgtest::readFile(deepHome + "/socket-folder"));
  EXPECT_TRUE(folder.starts_with("/tmp/corvane-pg-")) << folder;
  EXPECT_TRUE(sock.starts_with(folder + "/")) << sock;
  EXPECT_EQ(socketPath(q, "db"), sock);  // the same place every time
  struct stat st;
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_TRUE(Start(q, false));
  EXPECT_TRUE(runningAndReady(q));
  EXPECT_TRUE(exists(sock));
  ASSERT_TRUE(Stop(q));
  EXPECT_FALSE(exists(sock));
  ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));  // left as it was
  ASSERT_TRUE(Delete(q, true));
  (void)removeTree(folder);
}


// Ctrl-C, SIGTERM and a closed terminal stop the operation at its next safe
// point, through its own failure path; a second one ends it at once.
TEST_F(BackupIntegration, AnInterruptedRestorePutsTheDataBackAndSaysSo) {
  auto name = Backup(p_, "");
  ASSERT_TRUE(name);
  pgtest::writeFile(p_.siteDir() + "/images/after.txt", "after the backup\n");
  Json before = checksums(p_);
  std::string credsBefore = read("credentials.json");
  const std::string log = home_->path() + "/run.log";
  Supervisor sup({"--cli", "restore", p_.ID, "--backup", *name}, crashEnv("restore=60s"), log);
  ASSERT_TRUE(restoreHeldAfterFiles()) << pgtest::readFile(log);
  sup.signal(SIGINT);
  int status = sup.wait();
  ASSERT_TRUE(WIFEXITED(status)) << pgtest::readFile(log);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string out = pgtest::readFile(log);
  EXPECT_NE(out.find("stopping at the next safe point"), std::string::npos) << out;
  EXPECT_NE(out.find("failed, the playground is as it was before: interrupted by Ctrl-C (SIGINT)"),
            std::string::npos)
      << out;
  Config c = config();
  EXPECT_FALSE(c.operation);
  EXPECT_EQ(c.state, "stopped");
  EXPECT_FALSE(exists(p_.lockPath()));
  EXPECT_EQ(read("site/images/after.txt"), "after the backup\n");
  EXPECT_EQ(read("credentials.json"), credsBefore);
  EXPECT_TRUE(asideFolders(p_).empty());
  EXPECT_EQ(checksums(p_), before);
  EXPECT_TRUE(processesIn(p_.Dir).empty());
}

// A Ctrl-C while the restore makes its safety backup ends the restore
// there: nothing replaced, no half backup, nothing kept aside.
TEST_F(BackupIntegration, ACtrlCDuringTheSafetyBackupEndsTheRestore) {
  auto name = Backup(p_, "");
  ASSERT_TRUE(name);
  pgtest::writeFile(p_.siteDir() + "/images/after.txt", "after the backup\n");
  Json before = checksums(p_);
  auto namesBefore = backupNames();
  const std::string log = home_->path() + "/run.log";
  Supervisor sup({"--cli", "restore", p_.ID, "--backup", *name}, crashEnv("backup=60s"), log);
  ASSERT_TRUE(pgtest::waitFor(
      [&] {
        for (const auto& n : pgtest::namesIn(p_.backupsDir(), ".partial")) {
          if (exists(p_.backupsDir() + "/" + n + "/db.sql.gz")) return true;
        }
        return false;
      },
      std::chrono::seconds(60)))
      << pgtest::readFile(log);
  sup.signal(SIGINT);
  int status = sup.wait();
  ASSERT_TRUE(WIFEXITED(status)) << pgtest::readFile(log);
  EXPECT_EQ(WEXITSTATUS(status), 1) << pgtest::readFile(log);
  std::string out = pgtest::readFile(log);
  EXPECT_NE(out.find("restoring backup " + *name +
                     " failed, the playground is as it was before: interrupted by Ctrl-C (SIGINT)"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("will be kept in a folder"), std::string::npos) << out;
  EXPECT_EQ(read("site/images/after.txt"), "after the backup\n");
  EXPECT_EQ(backupNames(), namesBefore);
  EXPECT_EQ(pgtest::namesIn(p_.backupsDir(), ".partial"), std::vector<std::string>{});
  EXPECT_EQ(pgtest::namesIn(p_.Dir, "kept-"), std::vector<std::string>{});
  EXPECT_TRUE(asideFolders(p_).empty());
  Config c = config();
  EXPECT_FALSE(c.operation);
  EXPECT_FALSE(exists(p_.lockPath()));
  EXPECT_EQ(checksums(p_), before);
  EXPECT_TRUE(processesIn(p_.Dir).empty());
}

TEST_F(BackupIntegration, AStartEndedBySigtermOrHangupEndsItsServers) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string log = home_->path() + "/run.log";
    Supervisor sup({"--cli", "start", p_.ID}, crashEnv("web=60s"), log);
    ASSERT_TRUE(pgtest::waitFor([&] { return process(p_, "web").has_value(); },
                                std::chrono::seconds(60)))
        << pgtest::readFile(log);
    sup.signal(sig);
    int status = sup.wait();
    ASSERT_TRUE(WIFEXITED(status)) << pgtest::readFile(log);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(pgtest::readFile(log).find("interrupted by"), std::string::npos)
        << pgtest::readFile(log);
    EXPECT_EQ(alive(p_), 0);
    EXPECT_TRUE(processesIn(p_.Dir).empty());
    EXPECT_FALSE(exists(p_.lockPath()));
    EXPECT_FALSE(config().operation);
  }
  // The failure path left nothing that keeps the next start from working.
  auto r = cli({"start", p_.ID});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(runningAndReady(p_));
}

TEST_F(BackupIntegration, ASecondCtrlCEndsAtOnceAndTheNextCommandRecovers) {
  auto name = Backup(p_, "");
  ASSERT_TRUE(name);
  pgtest::writeFile(p_.siteDir() + "/images/after.txt", "after the backup\n");
  Json before = checksums(p_);
  const std::string log = home_->path() + "/run.log";
  Supervisor sup({"--cli", "restore", p_.ID, "--backup", *name}, crashEnv("restore=60s"), log);
  ASSERT_TRUE(restoreHeldAfterFiles()) << pgtest::readFile(log);
  // Both arrive before the run gets to act on the first (two of one kind
  // would merge while pending, so the second is another of the three).
  sup.signal(SIGINT);
  sup.signal(SIGTERM);
  int status = sup.wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << pgtest::readFile(log);
  // Whichever of the two the system delivers second is the one it dies of.
  EXPECT_TRUE(WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGTERM) << WTERMSIG(status);
  ASSERT_TRUE(journal());
  auto r = cli({"start", p_.ID});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("recovering from an interrupted restore (step files)"), std::string::npos)
      << r.out;
  EXPECT_EQ(read("site/images/after.txt"), "after the backup\n");
  EXPECT_TRUE(runningAndReady(p_));
  EXPECT_EQ(checksums(p_), before);
  EXPECT_TRUE(asideFolders(p_).empty());
}


// The restore's free-space check cannot be talked out of its need: sizes in
// backup.json are checked against the files, and an archive that unpacks to
// more than was counted stops with the disk-space error.
TEST_F(BackupIntegration, ARestoreBelievesNoSizeItCannotSee) {
  auto name = Backup(p_, "");
  ASSERT_TRUE(name);
  const std::string dir = p_.backupsDir() + "/" + *name;
  const Json info = readJSON(dir + "/backup.json").value();
  for (long long size : {std::numeric_limits<long long>::max(), -1LL}) {
    SCOPED_TRACE(size);
    Json bad = info;
    bad["sizes"]["db"] = size;
    ASSERT_TRUE(writeJSON(dir + "/backup.json", bad, 0600));
    std::string record = read("playground.json");
    auto r = cli({"restore", p_.ID, "--backup", *name});
    EXPECT_EQ(r.status, 16) << r.err;
    EXPECT_NE(r.err.find("backup " + *name +
                         " is damaged: the size of db.sql.gz does not match its record"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read("playground.json"), record);
  }

  // 300 MiB of zeros pack into well under a mebibyte.
  const std::string stage = home_->path() + "/bomb";
  ASSERT_TRUE(makeDirs(stage + "/site", 0700));
  pgtest::writeFile(stage + "/site/zeros.bin", "", 0600);
  ASSERT_EQ(::truncate((stage + "/site/zeros.bin").c_str(), 300LL << 20), 0);
  ASSERT_EQ(pgtest::run({"/bin/tar", "-czf", dir + "/files.tar.gz", "-C", stage, "site"}).status,
            0);
  struct stat st;
  ASSERT_EQ(::stat((dir + "/files.tar.gz").c_str(), &st), 0);
  ASSERT_LT(st.st_size, 1 << 20);
  Json bomb = info;
  bomb["sha256"]["files"] = fileSHA256(dir + "/files.tar.gz").value();
  bomb["sizes"]["files"] = static_cast<long long>(st.st_size);
  ASSERT_TRUE(writeJSON(dir + "/backup.json", bomb, 0600));
  Json before = checksums(p_);
  std::string siteBefore = read("site/index.php");
  auto r = cli({"restore", p_.ID, "--backup", *name});
  EXPECT_EQ(r.status, 15) << r.err;
  EXPECT_NE(r.err.find("not enough disk space to restore a backup: files.tar.gz unpacks to more "
                       "than the "),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(exists(p_.siteDir() + "/zeros.bin"));
  EXPECT_EQ(read("site/index.php"), siteBefore);
  EXPECT_EQ(config().state, "stopped");
  EXPECT_EQ(checksums(p_), before);
  EXPECT_TRUE(asideFolders(p_).empty());
}

}  // namespace
}  // namespace pg
