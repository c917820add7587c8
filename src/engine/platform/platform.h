// The seam to the operating system.
//
// Everything that differs between Linux and macOS sits behind these few
// functions: where user data lives, the running executable, process identity
// and groups, starting a detached child, running a child to its end with its
// input fed and its output collected, file descriptors and volume
// statistics. What POSIX shares is in spawn-posix.cpp (children),
// fs-posix.cpp (files) and net-posix.cpp (sockets); what is Linux alone is in
// proc-linux.cpp, for which a
// macOS file provides the same functions. Nothing here uses the engine but its
// Error type: what it needs comes in as parameters.
#pragma once

#include <sys/types.h>

#include <atomic>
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

#include "base/core/error.h"

namespace pg::platform {

inline constexpr const char* kPlatformWord = "linux";
// Opens an address in the user's browser when CORVANE_PLAYGROUND_BROWSER is unset.
inline constexpr const char* kDefaultOpener = "xdg-open";

// The folder that holds the home folder's default location, given the
// user's home folder and the value of XDG_DATA_HOME (empty when unset).
std::string dataHome(const std::string& userHome, const std::string& xdgDataHome);
// The program's cache folder, given the user's home folder and the value of
// XDG_CACHE_HOME (empty when unset).
std::string cacheHome(const std::string& userHome, const std::string& xdgCacheHome);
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

// The numbers of all processes this user can see.
std::vector<int> allProcesses();
// A process's command line as it shows it (a server may rewrite its title),
// its arguments joined by blanks; empty when it cannot be read.
std::string commandLine(int pid);

// The user this process runs as, by number.
unsigned userId();
// The home folder the system's account database names for that user; empty
// when it names none.
std::string accountHome();
// The machine's hardware name as the kernel reports it ("x86_64",
// "aarch64"); empty when it cannot be read.
std::string machineName();
// Fills the buffer from the kernel's cryptographic generator (getrandom;
// arc4random_buf on macOS). It waits only while the generator is not seeded
// yet, early in a boot.
void randomBytes(unsigned char* buf, size_t n);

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
    // A failed close of a descriptor that is done with changes nothing.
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

// Ctrl-C, SIGTERM and a closed terminal (SIGHUP): the first one's number is
// written to *slot when it holds 0 (and said on standard error), for the
// running operation to stop at its next safe point; a second one ends the
// program at once. Children never inherit the handlers.
void catchInterrupts(std::atomic<int>* slot);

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

// Starts argv[0] (looked up in this process's PATH when it has no slash)
// with this process's environment, in a new session, its standard streams on
// the null device, and waits at most `limit` for its end. An end within it
// by a non-zero status or a signal is an error ("<program> exited with status
// 3"), as is a program that cannot be started ("start <program>: ..."); one
// still running then counts as started and is left to run. It is not our
// child (a short-lived child of ours starts it), so it never stays here as a
// zombie and no thread waits for it.
[[nodiscard]] Status startBriefly(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds limit);

// Opens path for writing, created with `mode` when missing (the mode holds
// from the first byte on) or emptied when present.
[[nodiscard]] Result<Fd> createFile(const std::string& path, int mode);
// Writes all of data; a failure keeps its errno (ENOSPC: a full disk).
[[nodiscard]] Status writeAll(int fd, std::string_view data, const std::string& path);
// Flushes the file's data to the disk.
[[nodiscard]] Status syncFile(int fd, const std::string& path);
// Starts writing a range of the file to the disk without waiting for it, so
// that a later syncFile has less left to wait for. A hint only: where the
// system has no such call, or the call fails, nothing happens.
void startWriteback(int fd, uint64_t offset, uint64_t length);

// ---------------------------------------------------------------------------
// Files: what the file helpers, the archives and the site operations need.
// Failures keep their errno, so a caller can tell a full disk or a missing
// file, and can say the failure in its own words.

// Opens path for reading; without followLink a link at its end fails
// (ELOOP). ("open <path>: ...")
[[nodiscard]] Result<Fd> openForReading(const std::string& path, bool followLink = true);
// What the system knows of an open file. ("stat <path>: ...")
struct FileInfo;
[[nodiscard]] Result<FileInfo> openedFileInfo(int fd, const std::string& path);
// Reads what one read gives, at most size bytes: 0 only at the end.
// ("read <path>: ...")
[[nodiscard]] Result<size_t> readSome(int fd, char* buf, size_t size, const std::string& path);
// Moves the reading position of an open file from `at` over the hole that
// follows, in whole granules: to the granule that holds the next data, or
// to the last whole granule's end when only a hole follows. Answers the new
// position; `at` itself (the position left there) where the file system
// cannot tell holes from data. ("seek <path>: ...")
[[nodiscard]] Result<uint64_t> skipHole(int fd, uint64_t at, uint64_t granule,
                                        const std::string& path);
// Writes all of data at the offset of the file. ("write <path>: ...")
[[nodiscard]] Status writeAllAt(int fd, std::string_view data, uint64_t offset,
                                const std::string& path);
// Sets the permission bits of an open file. ("chmod <path>: ...")
[[nodiscard]] Status setModeOf(int fd, int mode, const std::string& path);
// Sets the permission bits of path, following a link. ("chmod <path>: ...")
[[nodiscard]] Status setMode(const std::string& path, int mode);
// Makes the open file `length` bytes long. ("truncate <path>: ...")
[[nodiscard]] Status setLength(int fd, uint64_t length, const std::string& path);
// Sets the open file's access and modification time. ("touch <path>: ...")
[[nodiscard]] Status setModified(int fd, int64_t seconds, long nanos, const std::string& path);

// Makes one folder with the given mode; a name already there fails with
// EEXIST. ("mkdir <path>: ...")
[[nodiscard]] Status makeFolder(const std::string& path, int mode);
// Removes a folder that is empty; true when it was removed.
bool removeEmptyFolder(const std::string& path);
// The names in a folder (without "." and ".."), in ascending byte order.
// ("read <dir>: ...")
[[nodiscard]] Result<std::vector<std::string>> folderEntries(const std::string& dir);

// Copies the bytes of the file `from` into `to`, made with mode 0644 or
// emptied; a link at either end is not followed. In-kernel where the
// system can, by reads and writes elsewhere. ("copy <from>: ..." when
// `from` cannot be opened, "copy <from> to <to>: ..." after that)
[[nodiscard]] Status copyFileBytes(const std::string& from, const std::string& to);

// Writes data to tmp and renames it over path, so that readers see the old
// text or the new, never half of one. Two writers may race for the same
// tmp: each holds an exclusive lock on it while it fills and renames it,
// and starts afresh when the file it locked is no longer the one under that
// name. A link at tmp is replaced; a file left by a crash is taken over and
// given `mode`. With `flush` the text is flushed to the disk before the
// rename (the folder's entry is the caller's: syncFolder). On failure tmp is
// removed and path untouched.
// ("open <tmp>: ...", "write <tmp>: ...", "rename <tmp>: ..." and so on)
[[nodiscard]] Status replaceFile(const std::string& tmp, const std::string& path,
                                 std::string_view data, int mode, bool flush);
// As replaceFile, with `size` zero bytes as the text, not flushed; where the
// file system can, the blocks are allocated without being written.
[[nodiscard]] Status replaceFileWithZeros(const std::string& tmp, const std::string& path,
                                          size_t size, int mode);

// Walking a tree by descriptors, so that a link planted on the way cannot
// redirect a write outside it.
// Opens a folder to work relative to. ("open <path>: ...")
[[nodiscard]] Result<Fd> openFolder(const std::string& path);
// Opens the folder `name` inside the open folder `dir`, made with `mode`
// when missing; a link there fails with ELOOP, whatever it points at.
// ("open <name>: ...")
[[nodiscard]] Result<Fd> enterFolder(int dir, const std::string& name, int mode);
// Opens the file `name` inside the open folder `dir` for writing from
// empty, made with `mode` when missing; a regular file there that lacks
// the owner's write bit is given it first. A link there fails with ELOOP.
// ("create <name>: ...")
[[nodiscard]] Result<Fd> replaceFileAt(int dir, const std::string& name, int mode);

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
// Fills the function pointers of a table from an opened library, keeping
// the first name the library lacks for the caller's message.
class SymbolBinder {
 public:
  explicit SymbolBinder(void* library) : library_(library) {}
  template <typename Slot>
  void operator()(Slot& slot, const char* name) {
    void* sym = librarySymbol(library_, name);
    if (sym == nullptr && missing_.empty()) missing_ = name;
    slot = reinterpret_cast<Slot>(sym);
  }
  // Empty when every symbol was found.
  const std::string& missing() const { return missing_; }

 private:
  void* library_;
  std::string missing_;
};

// Bytes available to an unprivileged user on the volume holding path.
[[nodiscard]] Result<uint64_t> freeSpace(const std::string& path);

// Whether a server that speaks first (as MariaDB does) accepts connections
// on the Unix socket at path: it connects and waits up to `wait` for the
// server's first bytes.
bool socketGreets(const std::string& path, std::chrono::milliseconds wait);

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

// ---------------------------------------------------------------------------
// Files: what the lock, the records, the event files and the logs need.

// What the system knows of a file.
struct FileInfo {
  bool regular = false;
  bool folder = false;
  uint64_t size = 0;
  int64_t modified = 0;  // seconds since the epoch
  unsigned owner = 0;    // the owning user's number
  int mode = 0;          // the permission bits
  // Together they name the file itself, whatever path leads to it.
  uint64_t device = 0;
  uint64_t inode = 0;
  long modifiedNanos = 0;  // the nanoseconds past `modified`
  bool sameFile(const FileInfo& o) const { return device == o.device && inode == o.inode; }
};
// What path is; a link at its end is followed or not. Fails with the errno
// kept ("stat <path>: ...").
[[nodiscard]] Result<FileInfo> fileInfo(const std::string& path, bool followLink);
// Whether this process may make files in the folder (its own permissions,
// as the system checks them, not only the mode bits).
bool folderWritable(const std::string& path);

enum class WriteOpen {
  kNew,      // made now: fails when anything is there already, a link included
  kEmptied,  // emptied when present; given `mode` either way
  kAppend,   // written at its end
};
// Opens path for writing, made with `mode` when missing (the mode holds from
// the first byte on). Without followLink a link at the end of path fails.
// Fails with the errno kept ("open <path>: ...").
[[nodiscard]] Result<Fd> openForWriting(const std::string& path, WriteOpen how, int mode,
                                        bool followLink = true);
// Writes data to a new file of the given mode (failing when anything is
// there already) and, with `flush`, flushes it to the disk. A file that
// could not be written whole is removed ("create <path>: ...",
// "write <path>: ...").
[[nodiscard]] Status writeNewFile(const std::string& path, std::string_view data, int mode,
                                  bool flush);
// Appends text to path (made with mode 0600 when missing) in one write call,
// so the lines of several processes appending at once stay whole. `ifEmpty`
// goes before the text, in the same write, when the file is empty. Without
// followLink a link at the end of path is not written through. True when
// all of it was written.
bool appendOnce(const std::string& path, std::string_view text, std::string_view ifEmpty = {},
                bool followLink = true);

struct ReadOptions {
  bool followLink = true;
  // Anything else found there (a pipe that never ends, a device) is not read.
  bool regularOnly = false;
};
// Reads a file from its start, handing each chunk to `chunk` until the end
// or until it answers false. The open never waits (a pipe found there does
// not block it). `info`, when given, is filled from the opened file before
// the first chunk, so it is known even when a read then fails.
[[nodiscard]] Status readFileChunks(const std::string& path, const ReadOptions& options,
                                    const std::function<bool(std::string_view)>& chunk,
                                    FileInfo* info = nullptr);

// Removes a file (never a folder); true when it was removed.
bool removeFile(const std::string& path);
// Gives the existing file a second name; fails when that name is taken
// (EEXIST), with the errno kept ("link <newPath>: ...").
[[nodiscard]] Status linkFile(const std::string& existing, const std::string& newPath);
// Renames from over to, atomically ("rename <from>: ...").
[[nodiscard]] Status renameFile(const std::string& from, const std::string& to);
// Flushes a folder's entries to the disk, so that a name just made there
// survives a power loss; failures are ignored.
void syncFolder(const std::string& dir);
// The absolute path with every link resolved ("resolve <path>: ...").
[[nodiscard]] Result<std::string> resolvedPath(const std::string& path);
// The working folder of this process ("cannot determine the working folder: ...").
[[nodiscard]] Result<std::string> workingFolder();
// The path with every link and "." or ".." resolved; the path must exist.
// ("resolve <path>: ...")
[[nodiscard]] Result<std::string> realPath(const std::string& path);

// How many TCP sockets of this machine listen on the port (any address, IPv4
// and IPv6). Sockets bound with SO_REUSEPORT can share a port, so a server
// that bound its port without complaint may still not be its only listener.
int tcpListenersOnPort(int port);

// The server's end of a TCP connection on 127.0.0.1 from clientPort to
// serverPort, as the kernel lists it; nothing when it lists no such one.
struct ServerEnd {
  uint64_t inode = 0;  // 0 until a server has accepted the connection
  unsigned uid = 0;    // the account the socket belongs to
};
std::optional<ServerEnd> tcpServerEnd(int serverPort, int clientPort);
// Whether the process holds the socket with this inode among its descriptors.
bool holdsSocket(int pid, uint64_t inode);
// Binds 127.0.0.1:port without listening, and without SO_REUSEADDR or
// SO_REUSEPORT: no other socket can bind the port while the descriptor is
// open, and no connection is ever made to it. Where connections of an
// earlier server linger in TIME_WAIT (a plain bind fails then), it binds
// with SO_REUSEADDR and listens instead, which keeps other binds out as
// well; a connection then waits unanswered until the descriptor closes
// ("bind 127.0.0.1:<port>: ...").
[[nodiscard]] Result<Fd> bindPort(int port);
// Turns a socket of bindPort into a listener with SO_REUSEPORT, in place (the
// port is not free for a moment): a server of this account that binds with
// SO_REUSEPORT too (Caddy) can then listen beside it, while any other bind
// still fails, and a connection is made, so that every probe finds the port
// taken. Connections it is handed are never accepted, and are reset when
// the descriptor closes ("share 127.0.0.1:<port>: ...").
[[nodiscard]] Status shareBoundPort(const Fd& fd, int port);

}  // namespace pg::platform
