// Child processes of a playground.
//
// A running playground is three children in the roles web, php and db (the
// order in which they are stopped, counted and reported). Each is started in
// a session of its own with exactly the environment it is given, and recorded
// in run/<role>.pid:
//   { "role": "db", "pid": 1234, "started": "1700000000.5", "exe": "/…/mariadbd" }
// (JSON despite the name, written with writeJSON, mode 0600). Children outlive
// the process that started them, so a record is trusted only while the
// process with that number still has the recorded start-time identity and
// runs the same program: a reused process number is never signalled.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/errors.h"
#include "base/json_fwd.h"
#include "engine/model.h"

namespace pg {

inline constexpr std::array<std::string_view, 3> kRoles = {"web", "php", "db"};

struct Process {
  std::string role;
  int pid = 0;
  std::string started;  // start-time identity, "<seconds>.<microseconds>"
  std::string exe;      // executable path as reported right after the start

  // Whether the recorded process still runs and is the same process.
  bool Alive() const;
};

struct ProcessStatus {
  Process process;
  bool alive = false;
};

Json toJson(const Process& p);
Json toJson(const ProcessStatus& p);

// Starts one child: new session, exactly `env`, working folder `dir`,
// standard output and error appended to `logPath`, standard input from
// /dev/null. Returns once the child runs `program` (up to about a second).
// `beforeRun` (normally: write its record) is called with the child's
// number and start identity while the child still waits; the program runs
// only when it succeeds, so a supervisor that dies in between never leaves
// a server that no record names. Its failure is the result, and the child
// ends without running the program.
[[nodiscard]] Result<Process> spawn(
    std::string_view role, const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::string>& env, const std::string& dir, const std::string& logPath,
    const std::function<Status(const Process&)>& beforeRun = {});
// spawn with the child's record written before its program runs.
[[nodiscard]] Result<Process> spawnRecorded(const Playground& p, std::string_view role,
                                            const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::vector<std::string>& env,
                                            const std::string& dir, const std::string& logPath);

// Writes run/<role>.pid.
[[nodiscard]] Status record(const Playground& p, const Process& proc);
// The role's record, or nothing when it is missing, unreadable or pid 0.
std::optional<Process> process(const Playground& p, std::string_view role);
// The number of roles whose record is present and alive.
int alive(const Playground& p);

// Waits until probe() answers yes; fails with the given code and slug when the
// process ends first ("%s ended while starting; …") or the time runs out.
// `hint`, when given, is a cheap test (a file exists, a port accepts) looked
// at every few milliseconds; the probe, which may be costly (a PHP run, an
// HTTP request), runs only once the hint holds. After a probe that answered
// no, the next waits kProbeGapEarly in the first two seconds, then
// kProbeGapLate. The end of the process is noticed the moment it happens.
inline constexpr std::chrono::milliseconds kHintGap{3};
inline constexpr std::chrono::milliseconds kProbeGapEarly{20};
inline constexpr std::chrono::milliseconds kProbeGapLate{500};
[[nodiscard]] Status await(const Playground& p, const Process& proc, std::string_view what,
                           std::chrono::nanoseconds timeout, const std::string& logPath, int code,
                           std::string_view slug, const std::function<bool()>& probe,
                           const std::function<bool()>& hint = {});
// True once the process is no longer alive, false when the time-out passed.
bool waitGone(const Process& proc, std::chrono::nanoseconds timeout);

// Sends SIGTERM, again each second, until the process is gone (true) or
// the time-out passed (false).
bool terminate(const Process& proc, std::chrono::nanoseconds timeout);

// The complete environment of a child: a few user variables, PATH, `extra`.
// An extra entry naming one of those user variables replaces it in place.
std::vector<std::string> childEnv(const std::vector<std::string>& extra);
// The HOME entry of a playground's server: inside the playground, so that
// a server (or a library it uses, such as Caddy's certificate store) makes
// nothing in the user's home folder. The XDG base folders, which no child
// inherits, then default to places inside it too.
std::string serverHome(const std::string& folder);

struct Identity {
  bool found = false;
  std::string started;
  std::string exe;
};
Identity identify(int pid);
// This process's number and start-time identity.
std::pair<int, std::string> selfIdentity();
// Lexically cleaned paths equal.
bool samePath(std::string_view a, std::string_view b);
// Same program: current path unreadable (empty), same path, or same file name.
bool sameProgram(std::string_view current, std::string_view recorded);

// Members of the php master's process group running the same program.
std::vector<int> orphans(const Process& php);
// The process's title from /bin/ps, trimmed; empty on any failure.
std::string processTitle(int pid);

// How long stopProcesses waits: after SIGTERM (the database gets longer to
// flush its tables), and after SIGKILL. Tests shorten them.
struct StopGrace {
  std::chrono::nanoseconds db = std::chrono::seconds(30);
  std::chrono::nanoseconds other = std::chrono::seconds(10);
  std::chrono::nanoseconds afterKill = std::chrono::seconds(10);
};

// Stops web, php, db in that order (SIGTERM, grace, SIGKILL), ends orphaned
// PHP workers of this playground's pool, then empties run/.
[[nodiscard]] Status stopProcesses(const Playground& p, const StopGrace& grace = {});
// Processes of the playground's own programs (mariadbd, php-fpm, caddy)
// that no live record names but whose command line names the playground's
// folder or its PHP pool: servers of a run that died before recording them.
std::vector<int> strays(const Playground& p);
// Ends the strays found (SIGTERM, then SIGKILL after the grace period); each
// is looked at again first, so one that ended meanwhile is left alone.
void endStrays(const Playground& p, const StopGrace& grace, const std::vector<int>& found);
// Removes everything in run/ except the lock, and outside sockets.
void emptyRun(const Playground& p);
// The Unix socket of a service ("db", "php"), in run/ or a short folder.
std::string socketPath(const Playground& p, std::string_view name);
// Makes run, logs, tmp and private (mode 0700).
[[nodiscard]] Status prepareFolders(const Playground& p);
// The last n lines of a file joined by "\n"; empty when unreadable.
std::string logTail(const std::string& path, int n);
// Ends a child that was started but cannot be tracked (its record could not
// be written, or is about to be dropped): SIGTERM, up to 10 s, then SIGKILL
// for it and the workers of its process group. Without a record nothing
// later could find it, so it must not be left running.
void endChild(const Process& proc);

// Opens an address with CORVANE_PLAYGROUND_BROWSER or the system's opener.
[[nodiscard]] Status OpenInBrowser(const std::string& url);

}  // namespace pg
