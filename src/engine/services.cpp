// The database service and the PHP runtime configuration; see services.h.
#include "engine/services.h"

#include <sys/stat.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>

#include "engine/bundle.h"
#include "engine/disk.h"
#include "engine/fs.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"

namespace pg {

namespace {

constexpr const char* kCertBundle = "/etc/ssl/cert.pem";
constexpr auto kDatabaseWait = std::chrono::seconds(90);
// A probe that hangs (a server that accepts but never answers) must not hold
// up the readiness loop beyond its own deadline for long.
constexpr auto kProbeLimit = std::chrono::seconds(10);
constexpr auto kEndGrace = std::chrono::seconds(10);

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

}  // namespace

// ---- PHP runtime configuration ---------------------------------------------

std::string phpIniPath(const Playground& p) {
  return p.runDir() + "/php.ini";
}

std::vector<std::string> phpEnv(const Playground& p) {
  std::string tmp = p.tmpDir();
  return childEnv({
      "PHP_INI_SCAN_DIR=",
      "TMPDIR=" + tmp,
      "TMP=" + tmp,
      "TEMP=" + tmp,
      "CORVANE_DATA_DIR=" + p.privateDir(),
      "CORVANE_PLAYGROUND=" + p.ID,
      "CORVANE_DISTRIBUTION=" + Platform(),
  });
}

std::string phpIniValue(std::string_view value) {
  if (value.find_first_of("/\\ ") == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  for (char ch : value) {
    if (ch == '"') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

std::string phpIniText(const std::vector<std::pair<std::string, std::string>>& settings,
                       bool haveCertBundle) {
  std::vector<std::string> lines;
  lines.emplace_back(
      "; Written by the Corvane Playground supervisor at every start. Do not edit: changes are "
      "lost.");
  for (auto& [k, v] : settings) lines.push_back(k + " = " + phpIniValue(v));
  lines.emplace_back("; Beyond the contract:");
  lines.emplace_back("opcache.enable_cli = 0");
  lines.emplace_back("opcache.max_accelerated_files = 20000");
  lines.emplace_back(
      "; no JIT of any kind, so the signed macOS app needs no JIT entitlement "
      "(docs/runtime-proof.md, signing)");
  lines.emplace_back("opcache.jit = disable");
  lines.emplace_back("pcre.jit = 0");
  lines.emplace_back("; a playground sends no mail (Joomla's mail is off as well)");
  lines.emplace_back("disable_functions = mail");
  if (haveCertBundle) {
    lines.emplace_back(std::string("curl.cainfo = ") + kCertBundle);
    lines.emplace_back(std::string("openssl.cafile = ") + kCertBundle);
  }
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

std::string phpFpmConfText(const Playground& p, const Config& c) {
  // php-fpm has no command-line switch for its listen address (-b belongs to
  // php-cgi), so a record that asks for FastCGI on TCP gets it here.
  std::string listen =
      c.ports.php ? fmt::format("127.0.0.1:{}", *c.ports.php) : socketPath(p, "php");
  const std::string lines[] = {
      "; Written by the Corvane Playground supervisor at every start.",
      "[global]",
      "daemonize = no",
      "error_log = " + p.log("php"),
      "pid = " + p.runDir() + "/php-fpm.pid",
      "[" + p.ID + "]",
      "listen = " + listen,
      "listen.mode = 0600",
      "pm = static",
      "pm.max_children = 4",
      "pm.max_requests = 500",
      "catch_workers_output = yes",
      "clear_env = no",
  };
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

Status writePHPConfig(const Playground& p, const Config& c) {
  auto settings = configTemplate(p.env, "php.ini.tpl", {{"LOGS", p.logDir()}, {"TMP", p.tmpDir()}});
  if (!settings) return fail(settings.error());
  struct stat st;
  bool cert = ::stat(kCertBundle, &st) == 0;
  if (auto s = writeFileAtomic(phpIniPath(p), phpIniText(*settings, cert), 0600); !s) return s;
  return writeFileAtomic(p.runDir() + "/php-fpm.conf", phpFpmConfText(p, c), 0600);
}

Status writePHPConfig(const Playground& p) {
  return writePHPConfig(p, Config{});
}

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

Status bootstrapDatabase(const Playground& p, const Config& c, const Credentials& cr) {
  const auto& db = cr.database;
  if (!sqlSafe(db.rootPassword) || !sqlSafe(db.name) || !sqlSafe(db.user) ||
      !sqlSafe(db.password)) {
    return fail(failure(code::kDatabaseFailed, slug::kDatabaseFailed,
                        "the database of playground {} could not be initialised: its credentials "
                        "hold characters other than letters and digits",
                        p.ID));
  }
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
  std::string sql;
  if (scripts) {
    const std::string& root = db.rootPassword;
    const std::string& name = db.name;
    const std::string& user = db.user;
    const std::string& pass = db.password;
    sql += "FLUSH PRIVILEGES;\n";
    sql +=
        "DELETE FROM mysql.global_priv WHERE User = '' OR (User = 'root' AND Host NOT IN "
        "('localhost', '127.0.0.1'));\n";
    sql += "FLUSH PRIVILEGES;\n";
    sql += fmt::format("ALTER USER 'root'@'localhost' IDENTIFIED BY '{}';\n", root);
    sql += fmt::format("CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '{}';\n", root);
    sql += "GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;\n";
    sql +=
        fmt::format("CREATE DATABASE {} CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\n", name);
    sql += fmt::format("CREATE USER '{}'@'localhost' IDENTIFIED BY '{}';\n", user, pass);
    sql += fmt::format("CREATE USER '{}'@'127.0.0.1' IDENTIFIED BY '{}';\n", user, pass);
    sql += fmt::format("GRANT ALL PRIVILEGES ON {}.* TO '{}'@'localhost';\n", name, user);
    sql += fmt::format("GRANT ALL PRIVILEGES ON {}.* TO '{}'@'127.0.0.1';\n", name, user);
    sql += "FLUSH PRIVILEGES;\n";
    add(sql, "the account statements");
  }

  platform::ChildOptions options;
  options.input = input;
  options.out = platform::Output::kDiscard;
  options.err = platform::Output::kDiscard;
  // The bootstrap server writes the data folder for a few seconds; recorded,
  // it is ended by the recovery of a run that dies meanwhile before that
  // recovery touches the folder.
  options.started = [&](int pid) {
    Identity id = identify(pid);
    if (id.found) (void)record(p, Process{"db", pid, id.started, id.exe});
  };
  auto run =
      platform::runChild(p.env.mariadbd(), args, childEnv({"TMPDIR=" + p.tmpDir()}), options);
  // The statements held the passwords; do not leave them in freed memory.
  std::fill(sql.begin(), sql.end(), '\0');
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

const char* const kDbProbeScript =
    "mysqli_report(MYSQLI_REPORT_OFF);"
    "$e = function ($n) { $v = getenv($n); return $v === false ? '' : $v; };"
    "$port = (int) $e('PG_PORT');"
    "$m = @mysqli_connect($e('PG_HOST') === '' ? null : $e('PG_HOST'), $e('PG_USER'),"
    " $e('PG_PASS'), $e('PG_NAME'), $port === 0 ? null : $port,"
    " $e('PG_SOCKET') === '' ? null : $e('PG_SOCKET'));"
    "if (!$m) { exit(1); }"
    "$r = @mysqli_query($m, 'SELECT 1');"
    "$row = $r ? mysqli_fetch_row($r) : null;"
    "exit(is_array($row) && $row[0] === '1' ? 0 : 1);";

bool dbAnswers(const Playground& p, const Config& c, const Credentials& cr) {
  // A record with a database port is refused (checkDatabasePorts): the
  // account's password is never offered to whatever listens on that port.
  if (c.ports.db) return false;
  const std::string sock = socketPath(p, "db");
  if (!pathExists(sock)) return false;
  auto env = phpEnv(p);
  env.push_back("PG_USER=" + cr.database.user);
  env.push_back("PG_PASS=" + cr.database.password);
  env.push_back("PG_NAME=" + cr.database.name);
  env.push_back("PG_SOCKET=" + sock);
  platform::ChildOptions options;
  options.timeout = kProbeLimit;
  options.out = platform::Output::kDiscard;
  options.err = platform::Output::kDiscard;
  auto run =
      platform::runChild(p.env.phpCLI(), {"-c", phpIniPath(p), "-r", kDbProbeScript}, env, options);
  return run && run->succeeded();
}

Status startDatabase(const Playground& p, const Config& c, const Credentials& cr) {
  if (auto s = checkDatabasePorts(p, c); !s) return s;
  if (auto s = writePHPConfig(p, c); !s) return s;
  const std::string log = p.log("db");
  // A child whose record cannot be written never runs the server.
  auto proc = spawnRecorded(p, "db", p.env.mariadbd(), mariadbArgs(p, c),
                            childEnv({"TMPDIR=" + p.tmpDir()}), p.dbDir(), log);
  if (!proc) {
    return fail(Error::coded(code::kDatabaseFailed, slug::kDatabaseFailed, proc.error().text()));
  }
  debugPause("db");
  return await(p, *proc, "the database", kDatabaseWait, log, code::kDatabaseFailed,
               slug::kDatabaseFailed, [&] { return dbAnswers(p, c, cr); });
}

void endChild(const Process& proc) {
  if (!proc.Alive()) return;
  if (terminate(proc, kEndGrace)) return;
  // PHP-FPM's workers share the master's group and would outlive a master
  // that is killed outright.
  std::vector<int> workers = orphans(proc);
  platform::sendSignal(proc.pid, platform::Signal::kKill);
  for (int pid : workers) platform::sendSignal(pid, platform::Signal::kKill);
  (void)waitGone(proc, kEndGrace);
}

std::string dbHost(const Playground& p, const Config&) {
  // Records with ports.db are refused before any server starts, so the
  // socket is the only address a site is ever given.
  return "localhost:" + socketPath(p, "db");
}

std::string replaceJoomlaSetting(std::string_view text, std::string_view name,
                                 std::string_view value) {
  std::string escaped;
  for (char ch : value) {
    if (ch == '\\') {
      escaped += "\\\\";
    } else if (ch == '\'') {
      escaped += "\\'";
    } else {
      escaped += ch;
    }
  }
  // The quoted part also steps over backslash escapes, so a value written
  // earlier with an escaped quote in it is found and replaced again.
  const RE2 line("([ \\t\\f\\v\\r]*public \\$" + RE2::QuoteMeta(name) +
                 " = ')(?:[^'\\\\]|\\\\.)*(';)");
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    std::string_view ln = text.substr(start, nl - start);
    re2::StringPiece input(ln.data(), ln.size());
    re2::StringPiece head, tail;
    if (RE2::Consume(&input, line, &head, &tail)) {
      out.append(head.data(), head.size());
      out += escaped;
      out.append(tail.data(), tail.size());
      out.append(input.data(), input.size());
    } else {
      out.append(ln);
    }
    if (last) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

Status setJoomlaConfig(const Playground& p, std::string_view name, std::string_view value) {
  const std::string path = p.siteDir() + "/configuration.php";
  if (!pathExists(path)) return ok();
  auto text = readFile(path);
  if (!text) return fail(text.error());
  ::chmod(path.c_str(), 0600);
  if (auto s = writeFileAtomic(path, replaceJoomlaSetting(*text, name, value), 0600); !s) return s;
  if (::chmod(path.c_str(), 0444) != 0) return fail(fromErrno(errno, "chmod {}", path));
  return ok();
}

}  // namespace pg
