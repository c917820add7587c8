// Starting, recognising and stopping a playground's children.
//
// A child is recorded by number, start identity and executable, and is only
// ever treated as ours (signalled, counted, waited for) while all three still
// match, so that a number the system has since given to another process is
// left alone. Starting confirms that the child really runs the program by
// comparing its executable with the program path; stopping escalates from
// SIGTERM to SIGKILL and then sweeps PHP workers that outlived their master.
#include "engine/proc.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <set>
#include <system_error>
#include <future>
#include <thread>

#include "base/json.h"
#include "base/crypto.h"
#include "engine/disk.h"
#include "engine/env.h"
#include "base/fs.h"
#include "engine/lock.h"
#include "engine/platform/platform.h"

namespace pg {

using namespace std::chrono_literals;

namespace {
constexpr auto kEndGrace = std::chrono::seconds(10);
}  // namespace

Json toJson(const Process& p) {
  Json j = Json::object();
  j["role"] = p.role;
  j["pid"] = p.pid;
  j["started"] = p.started;
  j["exe"] = p.exe;
  return j;
}

Json toJson(const ProcessStatus& p) {
  Json j = toJson(p.process);
  j["alive"] = p.alive;
  return j;
}

// ---------------------------------------------------------------------------
// Identity

Identity identify(int pid) {
  Identity id;
  if (pid <= 1) return id;
  auto f = platform::processFacts(pid);
  if (!f.exists || f.zombie) return id;
  id.found = true;
  id.started = std::move(f.started);
  id.exe = std::move(f.exe);
  return id;
}

std::pair<int, std::string> selfIdentity() {
  int pid = platform::selfPid();
  return {pid, platform::processFacts(pid).started};
}

bool samePath(std::string_view a, std::string_view b) {
  return cleanPath(a) == cleanPath(b);
}

bool sameProgram(std::string_view current, std::string_view recorded) {
  if (current.empty()) return true;
  if (samePath(current, recorded)) return true;
  return baseName(cleanPath(current)) == baseName(cleanPath(recorded));
}

bool Process::Alive() const {
  Identity id = identify(pid);
  return id.found && id.started == started && sameProgram(id.exe, exe);
}

bool waitGone(const Process& proc, std::chrono::nanoseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0ns) return !proc.Alive();
    // Woken by the end itself; the slice only bounds a wait on a number that
    // was given to another process meanwhile (Alive below tells). The wait
    // comes before the look: a process that was just told to end is busy
    // ending, and reading its facts then waits on it for milliseconds.
    platform::awaitEnd(proc.pid,
                       std::min(std::chrono::ceil<std::chrono::milliseconds>(left), 100ms));
    if (!proc.Alive()) return true;
  }
}

namespace {
// The wait of terminate once its first SIGTERM went out.
bool terminatedBy(const Process& proc, std::chrono::steady_clock::time_point deadline) {
  // A server still setting itself up (mariadbd before its signal handling
  // runs) can lose a SIGTERM; it is sent again each second within the same
  // deadline.
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (waitGone(proc, std::min<std::chrono::nanoseconds>(left, 1s))) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    platform::sendSignal(proc.pid, platform::Signal::kTerminate);
  }
}
}  // namespace

bool terminate(const Process& proc, std::chrono::nanoseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  platform::sendSignal(proc.pid, platform::Signal::kTerminate);
  return terminatedBy(proc, deadline);
}

// ---------------------------------------------------------------------------
// Starting

std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  static constexpr const char* kNames[] = {
      "HOME",   "USER",        "LOGNAME",      "LANG",    "SystemRoot", "SYSTEMROOT",
      "windir", "USERPROFILE", "LOCALAPPDATA", "APPDATA", "ComSpec",    "NUMBER_OF_PROCESSORS"};
  // An extra entry for one of these names (the servers' HOME, pointed
  // inside the playground so that nothing they write lands in the user's
  // home) takes the inherited value's place instead of following it: with
  // two entries of one name, which one a program reads is its own choice.
  auto overrides = [&](std::string_view name) -> const std::string* {
    for (const std::string& e : extra)
      if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return &e;
    return nullptr;
  };
  std::vector<std::string> out;
  std::vector<const std::string*> placed;
  for (const char* name : kNames) {
    if (const std::string* e = overrides(name)) {
      out.push_back(*e);
      placed.push_back(e);
    } else if (const char* v = std::getenv(name)) {
      out.push_back(std::string(name) + "=" + v);
    }
  }
  out.emplace_back("PATH=/usr/bin:/bin");
  for (const std::string& e : extra)
    if (std::find(placed.begin(), placed.end(), &e) == placed.end()) out.push_back(e);
  return out;
}

std::string serverHome(const std::string& folder) {
  return "HOME=" + folder;
}

Result<Process> spawn(std::string_view role, const std::string& program,
                      const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& dir, const std::string& logPath,
                      const std::function<Status(const Process&)>& beforeRun) {
  // Every start of a server is a safe point to stop at.
  if (auto s = interruption(); !s) return fail(s.error());
  auto logFd = platform::openForWriting(logPath, platform::WriteOpen::kAppend, 0600);
  if (!logFd) return fail(logFd.error());
  auto gated = platform::startGated(program, args, env, dir, logFd->get());
  // The child holds its own copy; ours is not needed past the start.
  logFd->reset();
  if (!gated) return fail(gated.error().wrapf("{}", role));

  std::string resolved = platform::resolvedPath(program).value_or(program);

  int child = gated->pid;
  // The start identity does not change when the program replaces the
  // waiting child, so the record can be written before the program runs.
  if (beforeRun) {
    Process pending{std::string(role), child, platform::processFacts(child).started, resolved};
    Status s = pending.started.empty() ? fail(errorf("{} ended right after its start (see {})",
                                                    role, logPath))
                                       : beforeRun(pending);
    if (!s) {
      platform::closeGate(*gated);
      platform::waitExit(child);
      return fail(s.error());
    }
  }
  Status opened = platform::openGate(*gated, program);
  try {
    std::thread([child] { platform::waitExit(child); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the ended child lingers as a zombie, which identify
    // already treats as gone; the start itself is not a failure.
  }
  if (!opened) return fail(opened.error().wrap(fmt::format("{}: {}", role, opened.error().text())));

  // posix_spawn returns once the child has executed the program, so the
  // first look normally finds it; the rest is for systems that return
  // earlier. Short looks, the same second in all.
  auto deadline = std::chrono::steady_clock::now() + 1s;
  for (;;) {
    Identity id = identify(child);
    if (id.found && samePath(id.exe, resolved)) {
      return Process{std::string(role), child, std::move(id.started), std::move(id.exe)};
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(2ms);
  }
  return fail(errorf("{} ended right after its start (see {})", role, logPath));
}

Result<Process> spawnRecorded(const Playground& p, std::string_view role,
                              const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env, const std::string& dir,
                              const std::string& logPath) {
  return spawn(role, program, args, env, dir, logPath,
               [&](const Process& proc) { return record(p, proc); });
}

// ---------------------------------------------------------------------------
// Records

Status record(const Playground& p, const Process& proc) {
  return writeRunFile(p.pidPath(proc.role), encodeRecord(toJson(proc)), 0600);
}

std::optional<Process> process(const Playground& p, std::string_view role) {
  auto j = readJSON(p.pidPath(role));
  if (!j || !j->is_object()) return std::nullopt;
  Process proc;
  long long pid = 0;
  if (!getString(*j, "role", proc.role) || !getInt(*j, "pid", pid) ||
      !getString(*j, "started", proc.started) || !getString(*j, "exe", proc.exe)) {
    return std::nullopt;
  }
  if (pid <= 0 || pid > INT_MAX) return std::nullopt;
  proc.pid = static_cast<int>(pid);
  if (proc.role.empty()) proc.role = std::string(role);
  return proc;
}

int alive(const Playground& p) {
  int n = 0;
  for (auto role : kRoles) {
    if (auto proc = process(p, role); proc && proc->Alive()) ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Waiting for readiness

std::string logTail(const std::string& path, int n) {
  if (n <= 0) return "";
  constexpr size_t kMaxLine = 1024 * 1024;
  std::deque<std::string> lines;
  // A log that cannot be read has no tail to show.
  (void)readLines(path, kMaxLine, [&](std::string l) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(std::move(l));
    if (lines.size() > static_cast<size_t>(n)) lines.pop_front();
  });
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

Status await(const Playground& /*p*/, const Process& proc, std::string_view what,
             std::chrono::nanoseconds timeout, const std::string& logPath, int code,
             std::string_view slug, const std::function<bool()>& probe,
             const std::function<bool()>& hint) {
  auto begun = std::chrono::steady_clock::now();
  auto deadline = begun + timeout;
  auto nextProbe = begun;
  for (;;) {
    if (auto s = interruption(); !s) return s;
    auto t = std::chrono::steady_clock::now();
    if (t >= nextProbe && (!hint || hint())) {
      if (probe()) return ok();
      t = std::chrono::steady_clock::now();
      nextProbe = t + (t - begun < 2s ? kProbeGapEarly : kProbeGapLate);
    }
    if (!proc.Alive()) {
      return fail(errs::endedWhileStarting(code, slug, what, logPath, logTail(logPath, 12)));
    }
    if (t > deadline) return fail(errs::notReadyAfter(code, slug, what, timeout, logPath));
    // Between looks the wait ends at once when the process ends.
    auto untilProbe = std::chrono::ceil<std::chrono::milliseconds>(nextProbe - t);
    platform::awaitEnd(proc.pid, hint ? kHintGap : std::max(untilProbe, 1ms));
  }
}

// ---------------------------------------------------------------------------
// Stopping

std::string processTitle(int pid) {
  auto out = platform::runProgram({"/bin/ps", "-p", std::to_string(pid), "-o", "command="},
                                  std::vector<std::string>{"LC_ALL=C", "PATH=/usr/bin:/bin"}, true);
  if (!out) return "";
  return trim(*out);
}

std::vector<int> orphans(const Process& php) {
  std::vector<int> out;
  auto members = platform::groupMembers(php.pid);
  if (!members) return out;
  for (int pid : *members) {
    if (pid == 0 || pid == php.pid) continue;
    Identity id = identify(pid);
    if (id.found && sameProgram(id.exe, php.exe)) out.push_back(pid);
  }
  return out;
}

namespace {
bool removeRunEntries(const Playground& p, bool onlyWritten);

// PHP's workers of this playground's pool that outlived their master.
void endOrphans(const Playground& p, const Process& php) {
  std::string pool = "pool " + p.ID;
  for (int pid : orphans(php)) {
    if (processTitle(pid).find(pool) == std::string::npos) continue;
    p.say("ending orphaned PHP worker pid {}", pid);
    platform::sendSignal(pid, platform::Signal::kKill);
  }
}

// The look for unrecorded servers reads every process of the machine; it
// runs while the database takes its time to shut down, and so does the
// removal of what the web servers were started with, once they ended: none
// of it is a record, and every start writes it anew. No future without a
// thread: both come after the database has ended.
std::future<std::vector<int>> whileTheDatabaseEnds(const Playground& p, bool webServersEnded) {
  try {
    return std::async(std::launch::async, [&p, webServersEnded] {
      std::vector<int> found = strays(p);
      if (webServersEnded) (void)removeRunEntries(p, true);
      return found;
    });
  } catch (const std::system_error&) {
    return {};
  }
}

// mariadbd takes a SIGTERM that comes while it is still starting up, but
// then neither finishes its start nor shuts down, until it is killed. A
// database server of this playground that does not take connections yet is
// given the time to get there first (a run killed right after starting it
// leaves one in that state).
void awaitServing(const Playground& p, const Process& db, std::chrono::nanoseconds limit) {
  if (baseName(db.exe) != baseName(p.env.mariadbd())) return;
  const std::string sock = socketPath(p, "db");
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (db.Alive() && std::chrono::steady_clock::now() < deadline &&
         !platform::socketGreets(sock, 200ms))
    std::this_thread::sleep_for(100ms);
}
}  // namespace

Status stopProcesses(const Playground& p, const StopGrace& grace) {
  // A stop that cannot end its servers, for the callers' reporting of it:
  // nothing is signalled, as when every server outlived its SIGKILL.
  if (auto s = debugFail("stop-processes"); !s) return s;
  debugThrow("stop-processes");
  std::vector<std::string> stuck;
  // A recorded server that was told to end, and until when it may take.
  struct Ending {
    std::string_view role;
    Process proc;
    std::chrono::nanoseconds wait;
    std::chrono::steady_clock::time_point deadline;
  };
  // The database is looked at from the start (it takes a connection and
  // its greeting, a few milliseconds): the web server's end covers that.
  const auto db = process(p, "db");
  std::future<void> serving;
  if (db) {
    try {
      serving = std::async(std::launch::async, [&p, &db, &grace] { awaitServing(p, *db, grace.db); });
    } catch (const std::system_error&) {
      // Without a thread it is looked at when its turn comes.
    }
  }
  auto tell = [&](std::string_view role, const std::optional<Process>& proc) -> std::optional<Ending> {
    if (!proc || !proc->Alive()) return std::nullopt;
    auto wait = role == "db" ? grace.db : grace.other;
    if (role == "db") {
      if (serving.valid()) {
        serving.get();
      } else {
        awaitServing(p, *proc, wait);
      }
    }
    auto deadline = std::chrono::steady_clock::now() + wait;
    platform::sendSignal(proc->pid, platform::Signal::kTerminate);
    return Ending{role, *proc, wait, deadline};
  };
  auto finish = [&](const std::optional<Ending>& e) {
    if (!e || terminatedBy(e->proc, e->deadline)) return;
    p.say("{} (pid {}) did not end in {}, ending it by force", e->role, e->proc.pid,
          formatDuration(e->wait));
    if (e->proc.Alive()) platform::sendSignal(e->proc.pid, platform::Signal::kKill);
    if (!waitGone(e->proc, grace.afterKill))
      stuck.push_back(fmt::format("{} pid {}", e->role, e->proc.pid));
  };

  // The web server first, on its own: it ends once the requests it is
  // serving are answered, and PHP and the database are there to answer them.
  finish(tell("web", process(p, "web")));
  // Then PHP and the database together: with the web server gone no request
  // is on its way, and PHP's workers hold no work that needs the database.
  // The database's shutdown (tens of milliseconds) covers PHP's end and the
  // look for its workers.
  const auto php = process(p, "php");
  auto phpEnding = tell("php", php);
  auto dbEnding = tell("db", db);
  finish(phpEnding);
  if (php) endOrphans(p, *php);
  std::future<std::vector<int>> unrecorded;
  if (dbEnding) unrecorded = whileTheDatabaseEnds(p, stuck.empty());
  finish(dbEnding);
  endStrays(p, grace, unrecorded.valid() ? unrecorded.get() : strays(p));
  if (!stuck.empty()) return fail(errorf("could not stop: {}", fmt::join(stuck, ", ")));
  emptyRun(p);
  return ok();
}

namespace {
// What makes a process one of the playground's servers: one of its programs,
// with a command line that names the playground's folder or its PHP pool.
// The runtime reaches its programs through links, and a process's program
// is the link's target, so both names count. PHP-FPM rewrites its titles
// ("php-fpm: master process (<config>)", "php-fpm: pool <id>"): its master
// is known by the folder of its configuration, its workers by the pool.
// Made once per look over the machine's processes.
class StrayMarks {
 public:
  explicit StrayMarks(const Playground& p) : folder_(p.Dir + "/"), pool_("pool " + p.ID) {
    add(p.env.mariadbd(), false);
    add(p.env.phpFastCGI(), true);
    add(p.env.caddy(), false);
  }

  bool match(int pid) const {
    // The program first: most processes of the machine are none of ours,
    // and their program is one read where their identity is two.
    const std::string exe = platform::processExe(pid);
    if (exe.empty() || !ours(baseName(exe))) return false;
    Identity id = identify(pid);
    if (!id.found || id.exe.empty()) return false;
    std::string name = baseName(id.exe);
    if (!ours(name)) return false;
    std::string cmd = platform::commandLine(pid);
    while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
    return cmd.find(folder_) != std::string::npos ||
           (php_.contains(name) && (cmd.ends_with(pool_) || cmd.find(pool_ + " ") != std::string::npos));
  }

 private:
  void add(const std::string& program, bool php) {
    std::vector<std::string> names{baseName(program)};
    if (auto target = platform::realPath(program)) names.push_back(baseName(*target));
    for (auto& n : names) {
      if (php) php_.insert(n);
      programs_.insert(std::move(n));
    }
  }
  bool ours(const std::string& name) const { return programs_.contains(name); }

  std::set<std::string> programs_;
  std::set<std::string> php_;
  std::string folder_;
  std::string pool_;
};
}  // namespace

std::vector<int> strays(const Playground& p) {
  std::vector<int> out;
  std::vector<int> recorded;
  for (auto role : kRoles) {
    if (auto proc = process(p, role); proc && proc->Alive()) recorded.push_back(proc->pid);
  }
  const StrayMarks marks(p);
  const int self = platform::selfPid();
  for (int pid : platform::allProcesses()) {
    if (pid == self || std::find(recorded.begin(), recorded.end(), pid) != recorded.end())
      continue;
    if (marks.match(pid)) out.push_back(pid);
  }
  return out;
}

void endStrays(const Playground& p, const StopGrace& grace, const std::vector<int>& found) {
  const StrayMarks marks(p);
  for (int pid : found) {
    // Looked at again: the number may have ended, or been given to another
    // process, since it was found.
    if (!marks.match(pid)) continue;
    Identity id = identify(pid);
    if (!id.found) continue;
    Process stray{"", pid, id.started, id.exe};
    p.say("ending the unrecorded {} pid {}", baseName(id.exe), pid);
    if (!terminate(stray, grace.other)) {
      platform::sendSignal(pid, platform::Signal::kKill);
      // A stray is not ours to report; the next look finds it again.
      (void)waitGone(stray, grace.afterKill);
    }
  }
}

namespace {
// Removes the entries of run/ but the lock (and the name of its holder when
// the disk had no room for its record, which stay with the operation that
// holds it); with `onlyWritten`, only what every start writes anew (its
// configuration files, Caddy's folder, the space reserve), keeping the
// records and sockets. Whether the folder could be read.
bool removeRunEntries(const Playground& p, bool onlyWritten) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string run = p.runDir();
  if (!isDir(run)) return false;
  fs::directory_iterator it(run, ec);
  if (ec) return false;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name == "lock" || name.starts_with(kHeldPrefix)) continue;
    if (onlyWritten && (name.ends_with(".pid") || name.ends_with(".sock"))) continue;
    entries.push_back(it->path());
  }
  for (const auto& e : entries) fs::remove_all(e, ec);
  return true;
}
}  // namespace

void emptyRun(const Playground& p) {
  if (!removeRunEntries(p, false)) return;
  std::string prefix = p.runDir() + "/";
  for (std::string_view name : {"db", "php"}) {
    std::string sock = socketPath(p, name);
    // A socket left is replaced at the next start.
    if (sock.rfind(prefix, 0) != 0) (void)platform::removeFile(sock);
  }
}

// ---------------------------------------------------------------------------
// Folders, sockets and the browser

namespace {
// A folder for sockets that this user owns alone (a link is not followed),
// made mode 0700.
bool ownFolder(const std::string& dir) {
  auto st = platform::fileInfo(dir, false);
  if (!st || !st->folder || st->owner != platform::userId()) return false;
  return st->mode == 0700 || platform::setMode(dir, 0700).has_value();
}

// Where sockets go when the playground's own run folder is too deep. The
// usual folder's name is predictable and /tmp is shared: one that another
// user made (or a link planted there) would let them sit between PHP and
// the database, so it is neither used nor changed. Then the user's runtime
// folder serves, or else a folder of a name nobody could guess, made once
// and remembered in the home.
std::string shortSocketFolder(const Env& env) {
  std::string uidDir = fmt::format("corvane-pg-{}", platform::userId());
  std::string tmp = getenvStr("TMPDIR");
  std::string dir = cleanPath(joinPath(tmp.empty() ? "/tmp" : tmp, uidDir));
  if (dir.size() > 70) dir = "/tmp/" + uidDir;
  // The ownership check below refuses a folder that is not there.
  (void)makeDirs(dir, 0700);
  if (ownFolder(dir)) return dir;

  if (std::string runtime = getenvStr("XDG_RUNTIME_DIR"); !runtime.empty()) {
    std::string own = cleanPath(joinPath(runtime, "corvane-pg"));
    if (own.size() <= 70) {
      // The ownership check below refuses a folder that is not there.
      (void)makeDirs(own, 0700);
      if (ownFolder(own)) return own;
    }
  }
  const std::string remembered = joinPath(env.Home, "socket-folder");
  if (auto text = readFile(remembered)) {
    std::string known = trim(*text);
    if (known.starts_with("/tmp/corvane-pg-") && known.size() <= 70 && ownFolder(known))
      return known;
  }
  auto made = platform::makeTempFolder("/tmp/corvane-pg-XXXXXX");
  if (!made) return "";
  if (!writeFileAtomic(remembered, *made + "\n", 0600)) return "";
  return *made;
}
}  // namespace

std::string socketPath(const Playground& p, std::string_view name) {
  std::string natural = fmt::format("{}/{}.sock", p.runDir(), name);
  if (natural.size() <= 100) return natural;
  std::string dir = shortSocketFolder(p.env);
  // Without any folder of our own the natural place is used, and a server
  // that cannot bind there says so.
  if (dir.empty()) return natural;
  std::string digest = sha256(p.Dir);
  std::string hex = toHex(reinterpret_cast<const unsigned char*>(digest.data()), 6);
  return fmt::format("{}/{}-{}.sock", dir, hex, name);
}

Status prepareFolders(const Playground& p) {
  for (const std::string& dir : {p.runDir(), p.logDir(), p.tmpDir(), p.privateDir()}) {
    if (auto s = makeDirs(dir, 0700); !s) return s;
  }
  return ok();
}

void endChild(const Process& proc) {
  if (!proc.Alive()) return;
  if (terminate(proc, kEndGrace)) return;
  // PHP-FPM's workers share the master's group and would outlive a master
  // that is killed outright.
  std::vector<int> workers = orphans(proc);
  platform::sendSignal(proc.pid, platform::Signal::kKill);
  for (int pid : workers) platform::sendSignal(pid, platform::Signal::kKill);
  // The caller's failure is the answer; stopProcesses looks again.
  (void)waitGone(proc, kEndGrace);
}

namespace {
constexpr auto kOpenerWait = std::chrono::milliseconds(2000);
}  // namespace

Status OpenInBrowser(const std::string& url) {
  std::string opener = getenvStr("CORVANE_PLAYGROUND_BROWSER");
  if (opener.empty()) opener = platform::kDefaultOpener;
  // An opener that stays (a browser run in its place, an opener that waits
  // for the browser) holds nobody up: after a short wait it counts as
  // started and is left to run.
  return platform::startBriefly({opener, url}, kOpenerWait);
}

}  // namespace pg
