// Running the database tool; see tools.h, and db-tool.php for the script.
//
// The script's text lives in the executable (generated from db-tool.php at
// build time). For each run it is written to <playground>/tmp/db-tool.php,
// which only the playground's owner can read, and removed again however the
// run ends. PHP's standard output and error are both collected in memory: the
// answer is small JSON, and the failure line is the only text shown.
#include "engine/tools.h"

#include <cerrno>
#include <future>
#include <system_error>
#include <utility>
#include <unordered_map>

#include "base/json.h"
#include "engine/database.h"
#include "engine/disk.h"
#include "base/fs.h"
#include "base/gzip.h"
#include "engine/php.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"
#include "engine/web.h"

namespace pg::embedded {
extern const std::string_view kDbToolScript;
}

namespace pg {

namespace {

constexpr size_t kMessageLimit = 300;

// The first `limit` bytes, not splitting a UTF-8 sequence.
std::string cut(std::string s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

std::string_view envName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Removes the script when the run is over, however it ends.
struct RemoveOnExit {
  std::string path;
  // A script left in tmp/ is removed with it.
  ~RemoveOnExit() { (void)platform::removeFile(path); }
};

// Whether the tool's one line of failure says that it met a full disk: its
// own message for a dump it could not write, or PHP's report of a failed
// write with the errno of a full disk.
bool toolMetFullDisk(std::string_view message) {
  return message == kDumpDiskFull || message.find("errno=28 ") != std::string_view::npos ||
         message.find("No space left on device") != std::string_view::npos;
}

}  // namespace

Result<AdminAnswer> adminAnswerFromJson(const Json& j) {
  AdminAnswer a;
  if (!j.is_object()) return fail(Error::plain("database admin answer is not an object"));
  if (auto s = getBool(j, "created", a.created); !s) return fail(s.error());
  if (j.contains("blocked") && !j["blocked"].is_null()) {
    if (!j["blocked"].is_array()) return fail(Error::plain("database admin answer: bad blocked"));
    for (const auto& v : j["blocked"]) {
      if (!v.is_string()) return fail(Error::plain("database admin answer: bad blocked"));
      a.blocked.push_back(v.get<std::string>());
    }
  }
  return a;
}

std::vector<std::string> mergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  std::unordered_map<std::string, size_t> at;
  auto add = [&](const std::string& e) {
    std::string name(envName(e));
    if (auto it = at.find(name); it != at.end()) {
      out[it->second] = e;
    } else {
      at.emplace(name, out.size());
      out.push_back(e);
    }
  };
  for (const auto& e : base) add(e);
  for (const auto& e : extra) add(e);
  return out;
}

std::vector<std::string> dbEnv(const Playground& p, bool asRoot, const Config& c,
                               const Credentials& cr) {
  auto env = phpEnv(p);
  env.push_back("PG_USER=" + (asRoot ? std::string("root") : cr.database.user));
  env.push_back("PG_PASS=" + (asRoot ? cr.database.rootPassword : cr.database.password));
  env.push_back("PG_NAME=" + cr.database.name);
  env.push_back("PG_PREFIX=" + std::string(kTablePrefix));
  if (c.ports.db) {
    env.push_back("PG_HOST=127.0.0.1");
    env.push_back(fmt::format("PG_PORT={}", *c.ports.db));
  } else {
    env.push_back("PG_SOCKET=" + socketPath(p, "db"));
  }
  return env;
}

namespace {
[[nodiscard]] Status runTool(const Playground& p, bool asRoot, const Config& c,
                             const Credentials& cr, const std::vector<std::string>& extra,
                             Json* answer, const std::vector<std::string>& args,
                             std::string_view scriptName);
}  // namespace

Status dbToolAs(const Playground& p, bool asRoot, const Config& c, const Credentials& cr,
                const std::vector<std::string>& extra, Json* answer,
                const std::vector<std::string>& args) {
  return runTool(p, asRoot, c, cr, extra, answer, args, "db-tool.php");
}

namespace {
Status runTool(const Playground& p, bool asRoot, const Config& c, const Credentials& cr,
               const std::vector<std::string>& extra, Json* answer,
               const std::vector<std::string>& args, std::string_view scriptName) {
  if (auto s = interruption(); !s) return s;
  const std::string command = args.empty() ? std::string() : args.front();
  // The cause stays below the message, so an errno that ended the run (a
  // full disk) still decides DiskFull.
  auto failed = [&](const std::string& message, const Error* cause = nullptr) {
    Error e = errorf("database {} failed: {}", command, cut(message, kMessageLimit));
    return fail(cause != nullptr ? e.withCause(*cause) : e);
  };
  // The server never listens on TCP; a record that says otherwise would send
  // the passwords to whatever holds that port.
  if (auto s = checkDatabasePorts(p, c); !s) return s;

  if (auto s = makeDirs(p.tmpDir(), 0700); !s) return s;
  const std::string script = joinPath(p.tmpDir(), scriptName);
  RemoveOnExit guard{script};
  if (auto s = writeFileAtomic(script, embedded::kDbToolScript, 0600); !s) return s;

  std::vector<std::string> argv = {"-c", phpIniPath(p),          "-d",  "memory_limit=512M",
                                   "-d", "max_execution_time=0", script};
  argv.insert(argv.end(), args.begin(), args.end());
  // No input; the working folder stays this process's own.
  platform::ChildOptions options;
  // A dump is compressed here, on several threads, while the tool writes
  // its plain text into a pipe (its descriptor 3): the compression is most of
  // a dump's time when the tool does it alone.
  std::unique_ptr<ParallelGzip> dump;
  Status dumpWrite = ok();
  // The file is made with the first bytes, so a dump the tool refuses (a
  // database with triggers) leaves none.
  const bool dumping = command == dbcmd::kDump && args.size() >= 2;
  auto openDump = [&]() -> Status {
    if (dump) return ok();
    auto z = ParallelGzip::create(args[1], 0600);
    if (!z) return fail(z.error());
    dump = std::move(*z);
    return ok();
  };
  if (dumping) {
    argv[argv.size() - args.size() + 1] = std::string(kDumpStream);
    options.stream = [&](std::string_view bytes) {
      dumpWrite = openDump();
      if (dumpWrite) dumpWrite = dump->write(bytes);
      return static_cast<bool>(dumpWrite);
    };
  }
  auto run =
      platform::runChild(p.env.phpCLI(), argv, mergeEnv(dbEnv(p, asRoot, c, cr), extra), options);
  if (!run) return failed(run.error().text(), &run.error());
  if (dumping && (run->streamRefused || !dumpWrite)) {
    return failed(
        DiskFull(dumpWrite.error()) ? std::string(kDumpDiskFull) : dumpWrite.error().text(),
        &dumpWrite.error());
  }
  if (!run->succeeded()) {
    std::string message = trim(run->err);
    // The tool's report is text: a full disk it met becomes the errno that
    // decides DiskFull here, where the report is read.
    const Error full = fromErrno(ENOSPC, "database {}", command);
    return failed(message.empty() ? platform::outcomeText(*run) : message,
                  toolMetFullDisk(message) ? &full : nullptr);
  }
  if (dumping) {
    if (auto s = openDump(); !s) return failed(s.error().text(), &s.error());
    if (auto s = dump->finish(); !s) {
      return failed(DiskFull(s.error()) ? std::string(kDumpDiskFull) : "could not finish the dump",
                    &s.error());
    }
  }
  if (answer != nullptr) {
    auto parsed = parseJSON(run->out, fmt::format("the answer of database {}", command));
    if (!parsed) return fail(parsed.error());
    *answer = std::move(*parsed);
  }
  return ok();
}

}  // namespace

Status dbTool(const Playground& p, const Config& c, const Credentials& cr,
              const std::vector<std::string>& extra, Json* answer,
              const std::vector<std::string>& args) {
  return dbToolAs(p, false, c, cr, extra, answer, args);
}

Status withDatabase(const Playground& p, Config& c, const Credentials& cr,
                    const std::function<Status()>& fn) {
  if (auto db = process(p, "db"); db && db->Alive() && dbAnswers(p, c, cr)) return fn();

  if (auto s = stopProcesses(p); !s) return s;
  if (auto s = prepareFolders(p); !s) return s;
  if (auto s = choosePorts(p, c); !s) return s;
  if (auto s = startDatabase(p, c, cr); !s) {
    if (auto stopped = stopProcesses(p); !stopped)
      return fail(s.error().alongside(stopped.error().wrapf("the database may still run")));
    return s;
  }
  Status result = fn();
  Status stopped = stopProcesses(p);
  if (!result) return result;
  return stopped;
}

std::vector<std::string> adminEnv(const Credentials& cr) {
  return {"PG_ADMIN_USER=" + cr.admin.username, "PG_ADMIN_PASS=" + cr.admin.password,
          "PG_ADMIN_EMAIL=" + cr.admin.email};
}

Status ensureAdmin(const Playground& p, const Config& c, const Credentials& cr, Json* answer) {
  return dbTool(p, c, cr, adminEnv(cr), answer, {std::string(dbcmd::kAdmin)});
}

// ---------------------------------------------------------------------------
// Runs begun ahead

namespace {
constexpr std::string_view kGoAhead = "go\n";
}  // namespace

struct ToolAhead::Run {
  std::string gatePath;
  platform::Fd gate;
  std::future<std::pair<Status, Json>> outcome;
};

ToolAhead::ToolAhead() = default;
ToolAhead::ToolAhead(ToolAhead&&) noexcept = default;
ToolAhead& ToolAhead::operator=(ToolAhead&&) noexcept = default;
ToolAhead::~ToolAhead() { (void)finish(false, nullptr); }

Result<ToolAhead> ToolAhead::start(const Playground& p, const Config& c, const Credentials& cr,
                                   std::vector<std::string> extra, std::vector<std::string> args,
                                   std::string_view name) {
  if (auto s = makeDirs(p.tmpDir(), 0700); !s) return fail(s.error());
  // The run's PHP reads its settings (the database extension among them) as
  // it starts, which is now, before the server's start that writes them: a
  // stop emptied run/, and a PHP without its file would run on without the
  // extension. Written here when missing, from the same template.
  if (!pathExists(phpIniPath(p)))
    if (auto s = writePHPConfig(p, c); !s) return fail(s.error());
  auto run = std::make_unique<Run>();
  run->gatePath = joinPath(p.tmpDir(), std::string(name) + "-go-ahead");
  // A file left by an earlier run says nothing: the word is written anew.
  (void)platform::removeFile(run->gatePath);
  auto gate = platform::lockExclusive(run->gatePath);
  if (!gate) return fail(gate.error());
  run->gate = std::move(*gate);
  extra.push_back("PG_GATE=" + run->gatePath);
  // A script file of the run's own: another run may go beside it (a load
  // beside the administrator's hash), and each removes its own at its end.
  std::string script = name == dbcmd::kLoad ? "db-tool.php" : fmt::format("db-tool-{}.php", name);
  try {
    run->outcome = std::async(std::launch::async, [p, c, cr, extra = std::move(extra),
                                                   args = std::move(args),
                                                   script = std::move(script)] {
      Json answer;
      Status s = runTool(p, false, c, cr, extra, &answer, args, script);
      return std::pair<Status, Json>(std::move(s), std::move(answer));
    });
  } catch (const std::system_error& e) {
    return fail(Error::plain(fmt::format("start the database tool: {}", e.what())));
  }
  ToolAhead out;
  out.run_ = std::move(run);
  return out;
}

Status ToolAhead::proceed(Json* answer) { return finish(true, answer); }

void ToolAhead::callOff() { (void)finish(false, nullptr); }

Status ToolAhead::finish(bool go, Json* answer) {
  if (!run_) return ok();
  std::unique_ptr<Run> run = std::move(run_);
  Status wrote = ok();
  if (go) wrote = platform::writeAll(run->gate.get(), kGoAhead, run->gatePath);
  // Closing the file gives up the lock: the run reads the word, or none.
  run->gate.reset();
  auto [status, got] = run->outcome.get();
  (void)platform::removeFile(run->gatePath);
  if (!go) return ok();
  if (!wrote) return wrote;
  if (!status) return status;
  if (answer != nullptr) *answer = std::move(got);
  return ok();
}

Result<ToolAhead> adminAhead(const Playground& p, const Config& c, const Credentials& cr) {
  return ToolAhead::start(p, c, cr, adminEnv(cr), {std::string(dbcmd::kAdmin)}, dbcmd::kAdmin);
}

Result<ToolAhead> loadAhead(const Playground& p, const Config& c, const Credentials& cr,
                            std::vector<std::string> extra, const std::string& dump) {
  return ToolAhead::start(p, c, cr, std::move(extra), {std::string(dbcmd::kLoad), dump},
                          dbcmd::kLoad);
}

}  // namespace pg
