/*
 * Brings up a private MariaDB server in a temporary folder, runs SQL and PHP against it, and stops
 * it again. start() works in a fixed order: find the programs, write the PHP files, fill the data
 * folder with a bootstrap run, then spawn the server and poll it until a query succeeds. A step
 * that fails returns null, and the destructor of the half-built object stops a server that is
 * already running. Later calls reach the server through its socket, with a process environment
 * built from nothing by runExact().
 */
#include "support/scratch_db.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "engine/model.h"
#include "engine/platform/platform.h"

namespace pg::embedded {
extern const std::string_view kDbToolScript;
}

// Handed to posix_spawn in start(): the server inherits the test's environment, unlike the clients
// that go through runExact().
extern char** environ;

namespace pgtest {

namespace {

bool isFile(const std::string& p) {
  return ::access(p.c_str(), R_OK) == 0;
}
bool isProgram(const std::string& p) {
  return ::access(p.c_str(), X_OK) == 0;
}

// The first folder with an executable mariadbd wins, so a CORVANE_PLAYGROUND_ROOT without one
// falls through to the source tree. Only mariadbd is probed here; anything else absent from the
// chosen folder is reported by findDbPrograms(), not replaced by a system copy.
std::string runtimeDir() {
  if (const char* r = std::getenv("CORVANE_PLAYGROUND_ROOT"); r && *r) {
    std::string dir = std::string(r) + "/runtime/linux-x86_64";
    if (isProgram(dir + "/mariadb/bin/mariadbd")) return dir;
  }
  std::string dir = sourceDir() + "/runtime/linux-x86_64";
  if (isProgram(dir + "/mariadb/bin/mariadbd")) return dir;
  return "";
}

}  // namespace

DbPrograms findDbPrograms() {
  DbPrograms d;
  // The two layouts differ in the prefix alone: system_tables.sql is mariadb_system_tables.sql in
  // the runtime folder and mysql_system_tables.sql under /usr/share/mysql.
  const char* names[] = {"system_tables.sql", "performance_tables.sql", "system_tables_data.sql"};
  if (std::string rt = runtimeDir(); !rt.empty()) {
    d.mariadbd = rt + "/mariadb/bin/mariadbd";
    d.basedir = rt + "/mariadb";
    d.share = rt + "/mariadb/share";
    for (const char* n : names) d.bootstrapScripts.push_back(d.share + "/mariadb_" + n);
    d.php = rt + "/php/php";
  } else {
    d.mariadbd = "/usr/sbin/mariadbd";
    d.basedir = "/usr";
    d.share = "/usr/share/mysql";
    for (const char* n : names) d.bootstrapScripts.push_back(d.share + "/mysql_" + n);
    d.php = "/usr/bin/php8.2";
  }
  d.charsets = d.share + "/charsets";
  // Appended after the table scripts because fill_help_tables.sql inserts into tables that
  // system_tables.sql creates.
  d.bootstrapScripts.push_back(d.share + "/fill_help_tables.sql");
  d.bootstrapScripts.push_back(d.share + "/maria_add_gis_sp_bootstrap.sql");
  // These three are system paths in both cases, so a runtime folder alone does not satisfy the
  // check below.
  d.phpExtensions = "/usr/lib/php/20220829";
  d.mariadbClient = "/usr/bin/mariadb";
  d.mariadbDump = "/usr/bin/mariadb-dump";

  // Collects every absent path before reporting, so that one message names them all, separated by
  // commas.
  std::vector<std::string> gone;
  for (const auto& p : {d.mariadbd, d.php, d.mariadbClient, d.mariadbDump}) {
    if (!isProgram(p)) gone.push_back(p);
  }
  for (const auto& p : d.bootstrapScripts) {
    if (!isFile(p)) gone.push_back(p);
  }
  if (!isFile(d.phpExtensions + "/mysqli.so")) gone.push_back(d.phpExtensions + "/mysqli.so");
  for (const auto& g : gone) d.missing += (d.missing.empty() ? "" : ", ") + g;
  return d;
}

// Through the engine's own child runner rather than `env -i NAME=value ...`,
// which would show the passwords in the environment on env's command line.
RunResult runExact(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, const std::string& input) {
  // argv must hold at least the program; the rest of it becomes the child's arguments.
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  pg::platform::ChildOptions options;
  options.input = input;
  auto r = pg::platform::runChild(argv.at(0), {argv.begin() + 1, argv.end()}, entries, options);
  RunResult out;
  if (!r) {
    // The shell's convention for a command that could not be started, so callers need to look only
    // at status.
    out.status = 127;
    out.err = r.error().text() + "\n";
    return out;
  }
  // Death by a signal also follows the shell: SIGKILL, number 9, gives 137.
  out.status = r->signal != 0 ? 128 + r->signal : r->exitCode;
  out.out = std::move(r->out);
  out.err = std::move(r->err);
  return out;
}

std::unique_ptr<ScratchDB> ScratchDB::start(std::string* why) {
  std::unique_ptr<ScratchDB> db(new ScratchDB());
  db->programs_ = findDbPrograms();
  if (!db->programs_.missing.empty()) {
    *why = "programs missing: " + db->programs_.missing;
    return nullptr;
  }
  if (::geteuid() == 0) {
    *why = "mariadbd refuses to run as root; run the integration tests as an unprivileged user";
    return nullptr;
  }
  db->dir_ = std::make_unique<TempDir>("pgdb");
  const std::string& dir = db->dir_->path();
  db->socket_ = dir + "/s.sock";
  // Linux allows 108 bytes for a Unix socket path, the closing zero included; stopping at 100
  // gives a clear message instead of a failed bind.
  if (db->socket_.size() > 100) {
    *why = "socket path too long: " + db->socket_;
    return nullptr;
  }
  db->rootPassword_ = pg::password(20);
  db->sitePassword_ = pg::password(20);
  const DbPrograms& pr = db->programs_;

  db->phpIni_ = dir + "/php.ini";
  // mysqlnd comes before mysqli because the shared mysqli extension needs the symbols of mysqlnd.
  writeFile(db->phpIni_,
            "extension_dir = " + pr.phpExtensions + "\nextension = mysqlnd\nextension = mysqli\n",
            0600);
  db->toolScript_ = dir + "/db-tool.php";
  writeFile(db->toolScript_, std::string(pg::embedded::kDbToolScript), 0600);

  // Shared by the bootstrap run and the server, so both agree on the data folder, character set
  // and InnoDB log size. --no-defaults has to stay first, as MariaDB accepts it only there.
  std::vector<std::string> args = {"--no-defaults",
                                   "--basedir=" + pr.basedir,
                                   "--lc-messages-dir=" + pr.share,
                                   "--character-sets-dir=" + pr.charsets,
                                   "--log-error=" + dir + "/db.log",
                                   "--pid-file=" + dir + "/mariadbd.pid",
                                   "--innodb-log-file-size=48M",
                                   "--max-connections=40",
                                   "--skip-log-bin",
                                   "--skip-name-resolve",
                                   "--datadir=" + dir + "/data",
                                   "--tmpdir=" + dir,
                                   "--character-set-server=utf8mb4",
                                   "--collation-server=utf8mb4_unicode_ci",
                                   "--innodb-buffer-pool-size=128M",
                                   "--innodb-flush-log-at-trx-commit=2",
                                   "--skip-networking",
                                   "--socket=" + db->socket_};

  // Bootstrap input, as a playground's data folder is initialised.
  std::string input = "create database if not exists mysql;\nuse mysql;\n";
  for (const auto& f : pr.bootstrapScripts) input += readFile(f) + "\n";
  // Both passwords are pasted between single quotes without escaping, so they must contain no
  // quote or backslash.
  const std::string& rp = db->rootPassword_;
  const std::string& sp = db->sitePassword_;
  std::string site = kSiteDB, user = kSiteUser;
  // The first FLUSH PRIVILEGES loads the grant tables; until then a server in bootstrap mode
  // refuses account statements such as ALTER USER. The second is needed because the DELETE edits a
  // grant table directly, which the server does not notice by itself.
  input +=
      "FLUSH PRIVILEGES;\n"
      "DELETE FROM mysql.global_priv WHERE User = '' OR (User = 'root' AND Host NOT IN "
      "('localhost', '127.0.0.1'));\n"
      "FLUSH PRIVILEGES;\n"
      "ALTER USER 'root'@'localhost' IDENTIFIED BY '" +
      rp +
      "';\n"
      "CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '" +
      rp +
      "';\n"
      "GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;\n"
      "CREATE DATABASE " +
      site +
      " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\n"
      "CREATE USER '" +
      user + "'@'localhost' IDENTIFIED BY '" + sp +
      "';\n"
      "CREATE USER '" +
      user + "'@'127.0.0.1' IDENTIFIED BY '" + sp +
      "';\n"
      "GRANT ALL PRIVILEGES ON " +
      site + ".* TO '" + user +
      "'@'localhost';\n"
      "GRANT ALL PRIVILEGES ON " +
      site + ".* TO '" + user +
      "'@'127.0.0.1';\n"
      "FLUSH PRIVILEGES;\n";
  // Holds both passwords in plain text, hence the owner-only mode and the removal right after the
  // run, whether it succeeded or not.
  writeFile(dir + "/bootstrap.sql", input, 0600);
  ::mkdir((dir + "/data").c_str(), 0700);
  // The shell is there only for the input redirection: $0 is mariadbd and $@ its options. exec
  // replaces the shell, so the status is the server's own.
  std::vector<std::string> boot = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$BOOTSTRAP\"",
                                   pr.mariadbd};
  boot.insert(boot.end(), args.begin(), args.end());
  boot.push_back("--bootstrap");
  RunResult b = run(boot, {{"BOOTSTRAP", dir + "/bootstrap.sql"}, {"TMPDIR", dir}});
  ::unlink((dir + "/bootstrap.sql").c_str());
  if (b.status != 0) {
    *why =
        "bootstrap failed (" + std::to_string(b.status) + "): " + b.err + readFile(dir + "/db.log");
    return nullptr;
  }

  // O_CLOEXEC closes this descriptor in the server, while the copies made by dup2 as 1 and 2 stay
  // open.
  int log = ::open((dir + "/server.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, log, 1);
  posix_spawn_file_actions_adddup2(&fa, log, 2);
  std::vector<std::string> full = {pr.mariadbd};
  full.insert(full.end(), args.begin(), args.end());
  // The pointers lead into the strings of `full`, which must not change before the spawn.
  std::vector<char*> cargv;
  for (auto& a : full) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, pr.mariadbd.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(log);
  if (rc != 0) {
    *why = "could not start " + pr.mariadbd;
    return nullptr;
  }
  // Stored before the wait, so that a return on timeout still lets the destructor stop the server.
  db->pid_ = pid;
  bool ended = false;
  // The wait also finishes when the server has died, which spares the full minute; `ended` tells
  // the two outcomes apart. The socket is looked for first, so no client is run before it exists.
  bool up = waitFor(
      [&] {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) {
          ended = true;
          return true;
        }
        return exists(db->socket_) && db->sql("SELECT 1").status == 0;
      },
      std::chrono::seconds(60));
  if (ended || !up) {
    // Already reaped by waitpid, so the destructor must not signal a number that may by now belong
    // to another process.
    if (ended) db->pid_ = -1;
    *why = std::string(ended ? "server ended while starting: " : "server did not answer: ") +
           readFile(dir + "/db.log");
    return nullptr;
  }
  return db;
}

// SIGTERM lets MariaDB shut down in order; SIGKILL follows only after 30 seconds. The members,
// dir_ among them, are destroyed after this body, so the folder outlives the server.
ScratchDB::~ScratchDB() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int st = 0;
  bool gone =
      waitFor([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, std::chrono::seconds(30));
  if (!gone) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
  }
}

// The password travels in MYSQL_PWD, not on the command line that process listings show. Output is
// bare tab-separated rows: SELECT 1 prints just 1.
RunResult ScratchDB::sql(const std::string& statements, const std::string& db) const {
  std::vector<std::string> argv = {programs_.mariadbClient, "--no-defaults", "--socket=" + socket_,
                                   "--user=root",           "--batch",       "--skip-column-names"};
  if (!db.empty()) argv.push_back("--database=" + db);
  return runExact(argv, {{"PATH", "/usr/bin:/bin"}, {"MYSQL_PWD", rootPassword_}}, statements);
}

// EXPECT_EQ records the failure but does not stop the test, so the caller goes on with whatever
// was printed.
std::string ScratchDB::sqlOK(const std::string& statements, const std::string& db) const {
  RunResult r = sql(statements, db);
  EXPECT_EQ(r.status, 0) << r.err << "\nin:\n" << statements;
  return r.out;
}

// The process id and a counter keep names apart: process 4321 gets t4321_1, then t4321_2. The
// grant names localhost because that is the host of a socket connection.
std::string ScratchDB::freshDatabase() {
  std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++next_);
  sqlOK("CREATE DATABASE " + name + " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\n" +
        "GRANT ALL PRIVILEGES ON " + name + ".* TO '" + kSiteUser + "'@'localhost';\n");
  return name;
}

std::map<std::string, std::string> ScratchDB::toolEnv(const std::string& db, bool asRoot) const {
  return {
      {"PATH", "/usr/bin:/bin"},
      {"PHP_INI_SCAN_DIR", ""},
      {"TMPDIR", dir()},
      {"TMP", dir()},
      {"TEMP", dir()},
      {"PG_USER", asRoot ? "root" : kSiteUser},
      {"PG_PASS", asRoot ? rootPassword_ : sitePassword_},
      {"PG_NAME", db},
      {"PG_PREFIX", "cp_"},
      {"PG_SOCKET", socket_},
  };
}

RunResult ScratchDB::tool(const std::vector<std::string>& args, const std::string& db, bool asRoot,
                          const std::map<std::string, std::string>& extra) const {
  auto env = toolEnv(db, asRoot);
  // An extra entry replaces one of the same name, so a test can override PG_PREFIX, for instance.
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> argv = {
      programs_.php,          "-c",       phpIni_, "-d", "memory_limit=512M", "-d",
      "max_execution_time=0", toolScript_};
  argv.insert(argv.end(), args.begin(), args.end());
  return runExact(argv, env);
}

}  // namespace pgtest
