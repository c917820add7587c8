// The database service; see database.h.
#include "engine/database.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <system_error>

#include "engine/bundle.h"
#include "engine/dbtemplate.h"
#include "engine/disk.h"
#include "base/fs.h"
#include "engine/php.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"

namespace pg {

namespace embedded {
extern const std::string_view kDbProbeScript;
}  // namespace embedded

namespace {

constexpr auto kDatabaseWait = std::chrono::seconds(90);
// A probe that hangs (a server that accepts but never answers) must not hold
// up the readiness loop beyond its own deadline for long.
constexpr auto kProbeLimit = std::chrono::seconds(10);

// Names and passwords go into SQL unescaped (the server's bootstrap mode has
// no placeholders), so anything but letters, digits and "_" is refused: a
// credentials file edited by hand or brought from elsewhere must never be
// able to change what the statements do.
bool sqlSafe(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '_')) return false;
  }
  return true;
}

// The server's environment. glibc gives each thread that allocates an arena
// of its own, up to eight per core, and every arena keeps the pages it once
// used: with the server's dozen threads and the site's connections that is
// 1.5 MB more resident memory per running playground than one shared arena,
// which a server holding one small site, rarely with more than a few
// statements at once, never contends for. glibc also raises its mmap
// threshold to the size of any mapped block freed, and its trim threshold
// to twice that: the 20 MB list the server allocates and frees at start for
// transaction recovery lifted both so far that every later block came from
// the heap and no freed memory went back. Any such variable keeps both at
// their defaults (128K), 0.14 MB less for each running playground, measured.
std::vector<std::string> databaseEnv(const Playground& p) {
  return childEnv({serverHome(p.tmpDir()), "TMPDIR=" + p.tmpDir(), "MALLOC_ARENA_MAX=1",
                   "MALLOC_MMAP_THRESHOLD_=131072"});
}

constexpr const char* kSitePrivileges =
    "SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, REFERENCES, INDEX, ALTER, "
    "CREATE TEMPORARY TABLES, LOCK TABLES, CREATE VIEW, SHOW VIEW, DELETE HISTORY";

}  // namespace

// ---- Database service -------------------------------------------------------

std::vector<std::string> mariadbArgs(const Playground& p, const Config& c) {
  const std::string base = p.env.mariadbBase();
  const std::string share = base + "/share";
  const std::string sock = socketPath(p, "db");
  std::vector<std::string> args = {
      "--no-defaults",
      "--basedir=" + base,
      "--lc-messages-dir=" + share,
      "--character-sets-dir=" + share + "/charsets",
      "--log-error=" + p.log("db"),
      "--pid-file=" + p.runDir() + "/mariadbd.pid",
      "--innodb-log-file-size=48M",
      "--max-connections=40",
      "--skip-log-bin",
      "--skip-name-resolve",
  };
  auto pairs = configTemplate(p.env, "my.cnf.tpl",
                              {{"PG", p.Dir},
                               {"TMP", p.tmpDir()},
                               {"DB_SOCKET", sock},
                               {"DB_PORT", std::to_string(c.ports.db.value_or(0))}});
  if (!pairs) {
    pairs = TemplatePairs{
        {"datadir", p.dbDir()},
        {"tmpdir", p.tmpDir()},
        {"character-set-server", "utf8mb4"},
        {"collation-server", "utf8mb4_unicode_ci"},
        {"innodb_buffer_pool_size", "128M"},
        {"innodb_flush_log_at_trx_commit", "1"},
    };
  }
  bool datadir = false;
  for (auto& [k, v] : *pairs) {
    if (k == "port" || k == "socket" || k == "bind-address" || k == "skip-networking") continue;
    if (k == "datadir") {
      args.push_back("--datadir=" + p.dbDir());
      datadir = true;
      continue;
    }
    args.push_back("--" + k + "=" + v);
  }
  // Without a datadir the server would fall back to its compiled-in system
  // folder; a playground's server only ever touches its own db folder.
  if (!datadir) args.push_back("--datadir=" + p.dbDir());
  // Last, so that no template line turns them back on. Without symbolic
  // links the server keeps every table file in its own data folder: checked
  // on MariaDB 10.11, --symbolic-links=0 makes it ignore (warning 1618) the
  // DATA DIRECTORY of InnoDB tables and partitions and the DATA and INDEX
  // DIRECTORY of MyISAM and Aria tables, all of which it otherwise places
  // where the statement says. The client's LOCAL INFILE, a way for a
  // statement to read the supervisor's files, is off as well.
  args.emplace_back("--symbolic-links=0");
  args.emplace_back("--local-infile=0");
  args.emplace_back("--skip-networking");
  args.push_back("--socket=" + sock);
  return args;
}

Status checkDatabasePorts(const Playground& p, const Config& c) {
  if (!c.ports.db) return ok();
  return fail(failure(code::kDatabaseFailed, slug::kDatabaseFailed,
                      "playground {} names database port {} in its record, but its database is "
                      "reached only through its socket",
                      p.ID, *c.ports.db));
}

std::string accountStatements(const Credentials& cr) {
  const auto& db = cr.database;
  std::string sql;
  sql += "FLUSH PRIVILEGES;\n";
  sql +=
      "DELETE FROM mysql.global_priv WHERE User = '' OR (User = 'root' AND Host NOT IN "
      "('localhost', '127.0.0.1'));\n";
  sql += "FLUSH PRIVILEGES;\n";
  sql += fmt::format("ALTER USER 'root'@'localhost' IDENTIFIED BY '{}';\n", db.rootPassword);
  sql += fmt::format("CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '{}';\n",
                     db.rootPassword);
  sql += "GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;\n";
  sql += fmt::format("CREATE DATABASE {} CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\n",
                     db.name);
  sql += fmt::format("CREATE USER '{}'@'localhost' IDENTIFIED BY '{}';\n", db.user, db.password);
  sql += fmt::format("CREATE USER '{}'@'127.0.0.1' IDENTIFIED BY '{}';\n", db.user, db.password);
  // The site's account, which also loads every dump of create, import and
  // restore, can do what a site and its tables need and no more: no
  // triggers, routines or events (TRIGGER, CREATE ROUTINE, ALTER ROUTINE,
  // EVENT, EXECUTE), so that the server itself refuses what a dump brings of
  // them, and nothing beyond its database (FILE, SUPER, PROCESS are global
  // privileges and never granted).
  for (const char* host : {"localhost", "127.0.0.1"})
    sql += fmt::format("GRANT {} ON {}.* TO '{}'@'{}';\n", kSitePrivileges, db.name, db.user, host);
  sql += "FLUSH PRIVILEGES;\n";
  return sql;
}

Status bootstrapDatabase(const Playground& p, const Config& c, const Credentials& cr) {
  if (auto s = interruption(); !s) return s;
  const auto& db = cr.database;
  if (!sqlSafe(db.rootPassword) || !sqlSafe(db.name) || !sqlSafe(db.user) ||
      !sqlSafe(db.password)) {
    return fail(failure(code::kDatabaseFailed, slug::kDatabaseFailed,
                        "the database of playground {} could not be initialised: its credentials "
                        "hold characters other than letters and digits",
                        p.ID));
  }
  std::string accounts = accountStatements(cr);
  // The template is only a quicker way to the same folder: whatever keeps it
  // from serving, the server's own bootstrap still does.
  const DataServer server{
      [](const Playground& q) { return mariadbArgs(q, Config{}); },
      [](const Playground& q, std::string_view after) {
        return bootstrapDataFolder(q, Config{}, after);
      }};
  Status fromTemplate = dataFromTemplate(p, c, accounts, server);
  Status result = fromTemplate ? ok() : bootstrapDataFolder(p, c, accounts);
  // The statements held the passwords; do not leave them in freed memory.
  std::fill(accounts.begin(), accounts.end(), '\0');
  return result;
}

Status bootstrapDataFolder(const Playground& p, const Config& c, std::string_view accounts) {
  if (auto s = makeDirs(p.dbDir(), 0700); !s) return s;
  const std::string log = p.log("db");
  auto args = mariadbArgs(p, c);
  args.emplace_back("--bootstrap");
  args.push_back("--log-error=" + log);

  // The server reads the system tables and then the accounts from its
  // standard input. Each part is named by where it ends in the input, so a
  // write that did not get through says what it was writing.
  std::string input;
  std::vector<std::pair<size_t, std::string>> parts;
  auto add = [&](std::string_view text, std::string what) {
    input += text;
    parts.emplace_back(input.size(), std::move(what));
  };
  add("create database if not exists mysql;\nuse mysql;\n", "bootstrap");
  // A script that cannot be read ends the input there: the server still runs
  // on what came before and ends when its input closes.
  Status scripts = ok();
  const std::string share = p.env.mariadbBase() + "/share/";
  for (const char* name : {"mariadb_system_tables.sql", "mariadb_performance_tables.sql",
                           "mariadb_system_tables_data.sql", "fill_help_tables.sql",
                           "maria_add_gis_sp_bootstrap.sql"}) {
    auto text = readFile(share + name);
    if (!text) {
      scripts = fail(text.error());
      break;
    }
    text->push_back('\n');
    add(*text, share + name);
  }
  if (scripts && !accounts.empty()) add(accounts, "the account statements");

  platform::ChildOptions options;
  options.input = input;
  options.out = platform::Output::kDiscard;
  options.err = platform::Output::kDiscard;
  // The bootstrap server writes the data folder for a few seconds; recorded,
  // it is ended by the recovery of a run that dies meanwhile before that
  // recovery touches the folder.
  options.started = [&](int pid) {
    Identity id = identify(pid);
    // Unrecorded, it is still found by its command line (strays).
    if (id.found) (void)record(p, Process{"db", pid, id.started, id.exe});
  };
  auto run = platform::runChild(p.env.mariadbd(), args, databaseEnv(p), options);
  std::fill(input.begin(), input.end(), '\0');
  if (!run) return fail(run.error());
  if (!run->succeeded()) {
    return fail(errs::databaseInitFailed(Error::plain(platform::outcomeText(*run)), log));
  }
  if (!scripts) return scripts;
  if (run->inputTaken < input.size()) {
    auto part = std::find_if(parts.begin(), parts.end(),
                             [&](const auto& e) { return e.first > run->inputTaken; });
    return fail(
        fromErrno(run->inputError != 0 ? run->inputError : EPIPE, "write {}", part->second));
  }
  return ok();
}

std::string dbProbeScript() {
  std::string_view text = embedded::kDbProbeScript;
  constexpr std::string_view kOpenTag = "<?php";
  if (text.starts_with(kOpenTag)) text.remove_prefix(kOpenTag.size());
  return std::string(text);
}

namespace {
// The readiness probe's environment: PHP's, the site account and the socket.
std::vector<std::string> probeEnv(const Playground& p, const Credentials& cr,
                                  const std::string& sock) {
  auto env = phpEnv(p);
  env.push_back("PG_USER=" + cr.database.user);
  env.push_back("PG_PASS=" + cr.database.password);
  env.push_back("PG_NAME=" + cr.database.name);
  env.push_back("PG_SOCKET=" + sock);
  return env;
}
}  // namespace

bool dbAnswers(const Playground& p, const Config& c, const Credentials& cr) {
  // A record with a database port is refused (checkDatabasePorts): the
  // account's password is never offered to whatever listens on that port.
  if (c.ports.db) return false;
  const std::string sock = socketPath(p, "db");
  if (!pathExists(sock)) return false;
  auto env = probeEnv(p, cr, sock);
  platform::ChildOptions options;
  options.timeout = kProbeLimit;
  options.out = platform::Output::kDiscard;
  options.err = platform::Output::kDiscard;
  auto run = platform::runChild(p.env.phpCLI(), {"-c", phpIniPath(p), "-r", dbProbeScript()}, env,
                                options);
  return run && run->succeeded();
}


StartingDatabase::StartingDatabase(Process proc, std::string initFile)
    : proc_(std::move(proc)), init_(std::move(initFile)) {}

StartingDatabase::StartingDatabase(StartingDatabase&& other) noexcept
    : proc_(std::move(other.proc_)),
      init_(std::exchange(other.init_, {})),
      giveUp_(std::move(other.giveUp_)),
      early_(std::move(other.early_)) {}

StartingDatabase::~StartingDatabase() {
  if (giveUp_) giveUp_->store(true);
  if (early_.valid()) early_.wait();
  if (!init_.empty()) (void)platform::removeFile(init_);
}

void StartingDatabase::loginEarly(std::string php, std::vector<std::string> args,
                                  std::vector<std::string> env) {
  auto giveUp = std::make_shared<std::atomic<bool>>(false);
  try {
    early_ = std::async(std::launch::async, [php = std::move(php), args = std::move(args),
                                             env = std::move(env), giveUp] {
      platform::ChildOptions options;
      options.timeout = kDatabaseWait;
      options.out = platform::Output::kDiscard;
      options.err = platform::Output::kDiscard;
      options.stream = [giveUp](std::string_view) { return !giveUp->load(); };
      auto run = platform::runChild(php, args, env, options);
      return run && run->succeeded();
    });
    giveUp_ = std::move(giveUp);
  } catch (const std::system_error&) {
    // Without a thread the probe alone tells, once the socket is there.
  }
}

bool StartingDatabase::earlyPending() const {
  return early_.valid() && early_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

std::optional<bool> StartingDatabase::earlyAnswer() {
  if (!early_.valid() || early_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    return std::nullopt;
  return early_.get();
}

Result<StartingDatabase> spawnDatabase(const Playground& p, const Config& c, const Credentials& cr,
                                       const std::function<void()>& running) {
  if (auto s = checkDatabasePorts(p, c); !s) return fail(s.error());
  if (auto s = writePHPConfig(p, c); !s) return fail(s.error());
  const std::string log = p.log("db");
  auto args = mariadbArgs(p, c);
  // A data folder copied from the template gets its accounts at this first
  // start; the statements file goes as soon as the server has read it and
  // answers (or failed to), on every way out.
  const std::string init = initStatementsPath(p);
  const bool withInit = pathExists(init);
  if (withInit) args.insert(args.end() - 2, "--init-file=" + init);
  // The data folder is the server's working folder: without it the spawn
  // fails with the words of a missing program.
  if (!isDir(p.dbDir())) {
    if (withInit) (void)platform::removeFile(init);
    return fail(Error::coded(code::kDatabaseFailed, slug::kDatabaseFailed,
                             "the database's data folder is missing: reset the playground to make "
                             "it anew (its backups are kept)"));
  }
  // A child whose record cannot be written never runs the server.
  auto proc = spawnRecorded(p, "db", p.env.mariadbd(), args, databaseEnv(p), p.dbDir(), log);
  if (!proc) {
    if (withInit) (void)platform::removeFile(init);
    // The start's safe point: a Ctrl-C is no fault of the database.
    if (ExitCode(&proc.error()).slug == slug::kInterrupted) return fail(proc.error());
    return fail(Error::coded(code::kDatabaseFailed, slug::kDatabaseFailed, proc.error().text()));
  }
  StartingDatabase db(std::move(*proc), withInit ? init : std::string());
  debugPause("db");
  if (running) running();
  auto env = probeEnv(p, cr, socketPath(p, "db"));
  env.emplace_back("PG_AWAIT_SOCKET=1");
  db.loginEarly(p.env.phpCLI(), {"-c", phpIniPath(p), "-r", dbProbeScript()}, std::move(env));
  return db;
}

Status awaitDatabase(const Playground& p, const Config& c, const Credentials& cr,
                     StartingDatabase& db) {
  // The server makes its socket once it is ready to accept; a login waits
  // for the server's greeting, so it is tried only from then on. Until the
  // early login has answered no other is tried; after a no, the probe.
  const std::string sock = socketPath(p, "db");
  bool early = true;
  return await(
      p, db.process(), "the database", kDatabaseWait, p.log("db"), code::kDatabaseFailed,
      slug::kDatabaseFailed,
      [&] {
        if (early) {
          early = false;
          if (db.earlyAnswer().value_or(false)) return true;
        }
        return dbAnswers(p, c, cr);
      },
      // A probe that answers no waits its gap before the next: the early
      // login's answer is waited for here, where the look is every few
      // milliseconds.
      [&] { return pathExists(sock) && (!early || !db.earlyPending()); });
}

Status startDatabase(const Playground& p, const Config& c, const Credentials& cr,
                     const std::function<void()>& running) {
  auto db = spawnDatabase(p, c, cr, running);
  if (!db) return fail(db.error());
  return awaitDatabase(p, c, cr, *db);
}

std::string dbHost(const Playground& p, const Config&) {
  // Records with ports.db are refused before any server starts, so the
  // socket is the only address a site is ever given.
  return "localhost:" + socketPath(p, "db");
}

}  // namespace pg
