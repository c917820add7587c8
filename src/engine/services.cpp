// The database service and the PHP runtime configuration; see services.h.
#include "engine/services.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

#include "engine/bundle.h"
#include "engine/disk.h"
#include "engine/fs.h"
#include "engine/proc.h"

namespace pg {

namespace {

constexpr const char* kCertBundle = "/etc/ssl/cert.pem";
constexpr auto kDatabaseWait = std::chrono::seconds(90);
// A probe that hangs (a server that accepts but never answers) must not hold
// up the readiness loop beyond its own deadline for long.
constexpr auto kProbeLimit = std::chrono::seconds(10);

std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
}

std::vector<char*> cArgs(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> out;
  out.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

std::vector<char*> cEnv(const std::vector<std::string>& env) {
  std::vector<char*> out;
  for (auto& e : env) out.push_back(const_cast<char*>(e.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts program with exactly `env`, standard input from `stdinFd` (or the
// null device when negative) and its output discarded, signals at their
// defaults.
Result<pid_t> startQuiet(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, int stdinFd) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto argv = cArgs(program, args);
  auto envp = cEnv(env);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(fromErrno(rc, "start {}", program));
  return pid;
}

int waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Writes all of data to fd; a reader that went away is an error, not a signal.
Status writeAll(int fd, std::string_view data, std::string_view what) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fromErrno(errno, "write {}", what));
    }
    off += static_cast<size_t>(n);
  }
  return ok();
}

// Keeps SIGPIPE from ending the supervisor while it writes to a child that
// may die; a SIGPIPE raised meanwhile is consumed before the mask goes back.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigpending(&pendingBefore_);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~NoSigpipe() {
    if (!sigismember(&pendingBefore_, SIGPIPE)) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  sigset_t pendingBefore_;
};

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

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(fromErrno(errno, "pipe"));
  auto pid = startQuiet(p.env.mariadbd(), args, childEnv({"TMPDIR=" + p.tmpDir()}), fds[0]);
  ::close(fds[0]);
  if (!pid) {
    ::close(fds[1]);
    return fail(pid.error());
  }

  Status written = ok();
  {
    NoSigpipe guard;
    const int w = fds[1];
    written = writeAll(w, "create database if not exists mysql;\nuse mysql;\n", "bootstrap");
    const std::string share = p.env.mariadbBase() + "/share/";
    for (const char* name : {"mariadb_system_tables.sql", "mariadb_performance_tables.sql",
                             "mariadb_system_tables_data.sql", "fill_help_tables.sql",
                             "maria_add_gis_sp_bootstrap.sql"}) {
      if (!written) break;
      auto text = readFile(share + name);
      if (!text) {
        written = fail(text.error());
        break;
      }
      text->push_back('\n');
      written = writeAll(w, *text, share + name);
    }
    if (written) {
      const std::string& root = db.rootPassword;
      const std::string& name = db.name;
      const std::string& user = db.user;
      const std::string& pass = db.password;
      std::string sql;
      sql += "FLUSH PRIVILEGES;\n";
      sql +=
          "DELETE FROM mysql.global_priv WHERE User = '' OR (User = 'root' AND Host NOT IN "
          "('localhost', '127.0.0.1'));\n";
      sql += "FLUSH PRIVILEGES;\n";
      sql += fmt::format("ALTER USER 'root'@'localhost' IDENTIFIED BY '{}';\n", root);
      sql +=
          fmt::format("CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '{}';\n", root);
      sql += "GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;\n";
      sql += fmt::format("CREATE DATABASE {} CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\n",
                         name);
      sql += fmt::format("CREATE USER '{}'@'localhost' IDENTIFIED BY '{}';\n", user, pass);
      sql += fmt::format("CREATE USER '{}'@'127.0.0.1' IDENTIFIED BY '{}';\n", user, pass);
      sql += fmt::format("GRANT ALL PRIVILEGES ON {}.* TO '{}'@'localhost';\n", name, user);
      sql += fmt::format("GRANT ALL PRIVILEGES ON {}.* TO '{}'@'127.0.0.1';\n", name, user);
      sql += "FLUSH PRIVILEGES;\n";
      written = writeAll(w, sql, "the account statements");
      // The statements held the passwords; do not leave them in freed memory.
      std::fill(sql.begin(), sql.end(), '\0');
    }
    ::close(w);
  }

  int status = waitChild(*pid);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string why = status == -1 ? std::string("not waited for") : exitText(status);
    return fail(errs::databaseInitFailed(Error::plain(why), log));
  }
  return written;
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
  auto pid = startQuiet(p.env.phpCLI(), {"-c", phpIniPath(p), "-r", kDbProbeScript}, env, -1);
  if (!pid) return false;
  auto deadline = std::chrono::steady_clock::now() + kProbeLimit;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid) break;
    if (r < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(*pid, SIGKILL);
      waitChild(*pid);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Status startDatabase(const Playground& p, const Config& c, const Credentials& cr) {
  if (auto s = checkDatabasePorts(p, c); !s) return s;
  if (auto s = writePHPConfig(p, c); !s) return s;
  const std::string log = p.log("db");
  auto proc = spawn("db", p.env.mariadbd(), mariadbArgs(p, c), childEnv({"TMPDIR=" + p.tmpDir()}),
                    p.dbDir(), log);
  if (!proc) {
    return fail(Error::coded(code::kDatabaseFailed, slug::kDatabaseFailed, proc.error().text()));
  }
  if (auto s = record(p, *proc); !s) return s;
  debugPause("db");
  return await(p, *proc, "the database", kDatabaseWait, log, code::kDatabaseFailed,
               slug::kDatabaseFailed, [&] { return dbAnswers(p, c, cr); });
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
