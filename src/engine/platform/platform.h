// The seam to the operating system.
//
// Everything that differs between Linux and macOS sits behind these few
// functions: where user data lives, the running executable, process identity
// and groups, starting a detached child, running a child to its end with its
// input fed and its output collected, file descriptors and volume
// statistics. What POSIX shares is in spawn-posix.cpp (children) and
// fs-posix.cpp (files); what is Linux alone is in proc-linux.cpp, for which a
// macOS file provides the same functions. Nothing here uses the engine but its
// Error type: what it needs comes in as parameters.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/errors.h"

namespace pg::platform {

inline constexpr const char* kPlatformWord = "linux";
// Opens an address in the user's browser when CORVANE_PLAYGROUND_BROWSER is unset.
inline constexpr const char* kDefaultOpener = "xdg-open";

// The folder that holds the home folder's default location, given the
// user's home folder and the value of XDG_DATA_HOME (empty when unset).
std::string dataHome(const std::string& userHome, const std::string& xdgDataHome);
// The running executable, absolute, with symbolic links resolved.
[[nodiscard]] Result<std::string> executablePath();

// What the kernel says about a process number. `started` is a text that stays
// the same for the life of the process and differs for a later process with
// the same number ("<seconds>.<microseconds>" of its start, unpadded). `exe`
// is empty when it cannot be read; a program that was replaced or removed
// since the start reads differently from its old path.
struct ProcessFacts {
  bool exists = false;
  bool zombie = false;
  std::string started;
  std::string exe;
};
ProcessFacts processFacts(int pid);
// The `exe` of processFacts alone (empty when it cannot be read), for a look
// over many processes that wants only some programs.
std::string processExe(int pid);

// The numbers of the processes in a process group, in the system's listing
// order (zombies included).
[[nodiscard]] Result<std::vector<int>> groupMembers(int pgid);

int selfPid();

// Whether a server that speaks first (as MariaDB does) accepts connections
// on the Unix socket at path: it connects and waits up to `wait` for the
// server's first bytes.
bool socketGreets(const std::string& path, std::chrono::milliseconds wait);

// The numbers of all processes this user can see.
std::vector<int> allProcesses();
// A process's command line as it shows it (a server may rewrite its title),
// its arguments joined by blanks; empty when it cannot be read.
std::string commandLine(int pid);

// Closes a descriptor; the close's own answer (-1 with errno set on failure).
int closeFd(int fd);

// An owned file descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) (void)closeFd(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, reporting the close's failure (a full disk may show only here).
  int close() { return closeFd(release()); }

 private:
  int fd_;
};

// Milliseconds for poll until the deadline: -1 without one, 0 once it passed.
int pollWait(const std::optional<std::chrono::steady_clock::time_point>& deadline);
// Whether the child pid ends before the deadline; it is left for waitpid to
// reap. Waits on a process descriptor where the system has them.
bool childEndsBefore(int pid, std::chrono::steady_clock::time_point deadline);

// Starts program with exactly `env`, in folder `dir`, in a new session of its
// own (so it leads its own process group), standard input from the null
// device, standard output and error to `outFd`. No other descriptor of this
// process reaches the child. Returns the child's number; the child must be
// reaped with waitExit.
[[nodiscard]] Result<int> startDetached(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env, const std::string& dir,
                                        int outFd);
// A detached child that waits, before its program runs, until the gate is
// opened. Its process number and start identity are known at once, so the
// child can be recorded first: a supervisor that dies (or closes the gate)
// before it opens the gate leaves no child running the program.
struct GatedChild {
  int pid = 0;
  int gate = -1;        // our end of the gate; closes on exec
  int execReport = -1;  // tells when the program runs or could not be run
};
// As startDetached, but the program runs only once openGate is called.
[[nodiscard]] Result<GatedChild> startGated(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env, const std::string& dir,
                              int outFd);
// Lets the child run its program; returns once it runs it, or the reason
// it could not ("start <program>: ...").
[[nodiscard]] Status openGate(GatedChild& child, const std::string& program);
// Ends the child before it runs its program (it exits at once); reap it with waitExit.
void closeGate(GatedChild& child);
// Blocks until the child ends and reaps it.
void waitExit(int pid);
// Blocks until the process ends or the time-out passes, whichever comes
// first, and may return early: callers look again at what they wait for.
// Wakes the moment the process ends (a process descriptor); where the system
// has none, it sleeps a few milliseconds. Works for any process, not only
// children.
void awaitEnd(int pid, std::chrono::milliseconds timeout);

// Ctrl-C, SIGTERM and a closed terminal (SIGHUP): the first one is noted
// (and said on standard error) for the running operation to stop at its
// next safe point; a second one ends the program at once. Children never
// inherit the handlers.
void catchInterrupts();
// The signal noted and not yet taken, taken now (0: none).
int takeInterrupt();
// Whether a signal is noted and not yet taken.
bool interruptWaiting();

enum class Signal { kTerminate, kKill };
// Sends a signal to the process alone; a process that already ended is no error.
void sendSignal(int pid, Signal sig);

// Where runChild sends one output stream of the child.
enum class Output {
  kCapture,  // collected into ChildRun::out or ChildRun::err
  kDiscard,  // the null device
  kMerge,    // standard error only: wherever standard output goes, in one stream
};

struct ChildOptions {
  std::string dir;         // working folder; empty: this process's own
  std::string_view input;  // written to standard input, which then closes; empty: the null device
  std::optional<std::chrono::milliseconds> timeout;  // for the whole run, the waiting included
  Output out = Output::kCapture;
  Output err = Output::kCapture;
  // Bytes kept of each captured stream; the rest is still read (so the child
  // never blocks on a full pipe) and dropped.
  size_t captureLimit = std::numeric_limits<size_t>::max();
  // Called with the child's number as soon as it runs, before its input is
  // fed (a server run this way is recorded there, so that a later run can
  // end it when this one dies meanwhile).
  std::function<void(int pid)> started;
  // When set, the child's descriptor 3 is the writing end of a pipe whose
  // bytes are handed to `stream` as they come (the child writes a large
  // result there while its standard output stays free for a short answer).
  // `stream` answering false ends the run: the child is killed.
  std::function<bool(std::string_view)> stream;
};

// How a child ended and what it said. That it failed is not an error here:
// the caller decides what a non-zero exit, a signal or a time-out means.
struct ChildRun {
  int exitCode = -1;      // its exit status; -1 when a signal ended it
  int signal = 0;         // the signal that ended it; 0 when it exited
  bool timedOut = false;  // the time-out passed before it ended and closed its output; killed
  std::string out;        // standard output (with standard error when merged)
  std::string err;
  size_t inputTaken = 0;       // bytes of the input that went into its pipe
  int inputError = 0;          // why the rest did not (EPIPE: it closed its input); 0 when all did
  bool streamRefused = false;  // `stream` answered false, and the child was killed
  bool succeeded() const { return !timedOut && signal == 0 && exitCode == 0; }
};

// Runs program (looked up in this process's PATH when it has no slash) with
// exactly `env`, default signal handling and nothing blocked, and no
// descriptor of this process but the three it is given. Input is fed while
// output is drained, so a child that talks before it has read all its input
// blocks neither side; a child that stops reading costs no SIGPIPE. When the
// time-out passes the child is killed (SIGKILL) and reaped. Only a failure to
// start or to supervise the child is an error ("start <program>: ...").
[[nodiscard]] Result<ChildRun> runChild(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env,
                                        const ChildOptions& options = {});
// "exit status 3", "signal: Killed" or "timed out", for messages.
std::string outcomeText(const ChildRun& run);

// Runs argv through runChild and waits for it.
// env: exactly these entries, or the supervisor's own environment when absent.
// Standard input and error are the null device; standard output is returned
// when `capture` is set and discarded otherwise. A start failure, a non-zero
// exit or a signal is an error.
[[nodiscard]] Result<std::string> runProgram(const std::vector<std::string>& argv,
                                             const std::optional<std::vector<std::string>>& env,
                                             bool capture);

// Opens path for writing, created with `mode` when missing (the mode holds
// from the first byte on) or emptied when present.
[[nodiscard]] Result<Fd> createFile(const std::string& path, int mode);
// Writes all of data; a failure keeps its errno (ENOSPC: a full disk).
[[nodiscard]] Status writeAll(int fd, std::string_view data, const std::string& path);
// Flushes the file's data to the disk.
[[nodiscard]] Status syncFile(int fd, const std::string& path);

// A shared library opened while the program runs (dlopen), for libraries
// that only a few commands need and that cost every command their loading.
// The library stays loaded for the life of the process.
inline constexpr const char* kCurlLibrary = "libcurl.so.4";
inline constexpr const char* kArchiveLibrary = "libarchive.so.13";
// kLocal keeps the library's symbols to the handle; kGlobal makes them
// visible to libraries opened later, as a library linked at the start is.
enum class LibraryScope { kLocal, kGlobal };
[[nodiscard]] Result<void*> openLibrary(const char* name, LibraryScope scope = LibraryScope::kLocal);
// The address of a symbol of an opened library, or null.
void* librarySymbol(void* library, const char* name);

// Bytes available to an unprivileged user on the volume holding path.
[[nodiscard]] Result<uint64_t> freeSpace(const std::string& path);

// Whether something accepts connections on 127.0.0.1:port within the time.
bool tcpAnswers(int port, std::chrono::milliseconds timeout);
// Whether a listener can be opened on 127.0.0.1:port (with SO_REUSEADDR, as
// the web server opens its own, so that connections of a server stopped a
// moment ago that linger in TIME_WAIT do not count as a taker).
bool tcpListenable(int port);

// Makes a new folder, mode 0700, from a pattern ending in "XXXXXX" that is
// replaced by characters nobody can guess.
Result<std::string> makeTempFolder(const std::string& pattern);

// Waits for and takes an exclusive lock on the file at path (made, mode
// 0600, when missing); it is held while the descriptor stays open, and the
// system lets it go when the holder ends, however it ends.
Result<Fd> lockExclusive(const std::string& path);

// How many TCP sockets of this machine listen on the port (any address, IPv4
// and IPv6). Sockets bound with SO_REUSEPORT can share a port, so a server
// that bound its port without complaint may still not be its only listener.
int tcpListenersOnPort(int port);

}  // namespace pg::platform
