// Linux side of the platform seam: /proc for process identity and groups,
// posix_spawn for children, XDG for the data folder.
//
// Every child starts in spawnChild. runChild feeds and drains a child with
// poll on non-blocking pipes; the last wait of a child with a time-out is a
// poll on its process descriptor (pidfd), so no time is lost to sleeping.
//
// A process's start identity is the boot time (btime of /proc/stat) plus its
// start in clock ticks since boot (field 22 of /proc/<pid>/stat). The stat line
// is parsed after the last ")", because the command name in parentheses may
// itself hold blanks and parentheses.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/env.h"
#include "engine/fs.h"
#include "engine/platform/platform.h"

extern char** environ;

namespace pg::platform {

std::string dataHome(const std::string& userHome) {
  std::string xdg = getenvStr("XDG_DATA_HOME");
  std::string base = !xdg.empty() && xdg.front() == '/' ? xdg : joinPath(userHome, ".local/share");
  return joinPath(base, "Corvane Playground");
}

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(fromErrno(errno, "readlink /proc/self/exe"));
  buf[n] = 0;
  char resolved[PATH_MAX];
  if (::realpath(buf, resolved) == nullptr) return fail(fromErrno(errno, "resolve {}", buf));
  return std::string(resolved);
}

namespace {

struct StatLine {
  char state = 0;
  long long pgrp = 0;
  unsigned long long startTicks = 0;
};

// Fields of /proc/<pid>/stat after the command name: state is the first,
// pgrp the third, starttime the twentieth.
std::optional<StatLine> readStat(int pid) {
  auto text = readFile(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  size_t i = 0;
  while (i < rest.size() && fields.size() < 20) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) fields.push_back(rest.substr(i, j - i));
    i = j;
  }
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  StatLine s;
  s.state = fields[0][0];
  char* end = nullptr;
  std::string pgrp(fields[2]);
  s.pgrp = std::strtoll(pgrp.c_str(), &end, 10);
  if (end == pgrp.c_str() || *end != 0) return std::nullopt;
  std::string start(fields[19]);
  s.startTicks = std::strtoull(start.c_str(), &end, 10);
  if (end == start.c_str() || *end != 0) return std::nullopt;
  return s;
}

std::optional<unsigned long long> bootTime() {
  auto text = readFile("/proc/stat");
  if (!text) return std::nullopt;
  size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  const char* p = text->c_str() + at + 7;
  char* end = nullptr;
  unsigned long long v = std::strtoull(p, &end, 10);
  if (end == p) return std::nullopt;
  return v;
}

}  // namespace

ProcessFacts processFacts(int pid) {
  ProcessFacts f;
  if (pid <= 0) return f;
  auto st = readStat(pid);
  if (!st) return f;
  f.exists = true;
  f.zombie = st->state == 'Z';
  auto btime = bootTime();
  long hz = ::sysconf(_SC_CLK_TCK);
  if (!btime || hz <= 0) {
    f.exists = false;
    return f;
  }
  unsigned long long uhz = static_cast<unsigned long long>(hz);
  unsigned long long secs = *btime + st->startTicks / uhz;
  unsigned long long usec = (st->startTicks % uhz) * 1000000ULL / uhz;
  f.started = fmt::format("{}.{}", secs, usec);
  char buf[4096];
  ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) f.exe.assign(buf, static_cast<size_t>(n));
  return f;
}

Result<std::vector<int>> groupMembers(int pgid) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return fail(fromErrno(errno, "list /proc"));
  std::vector<int> out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != 0 || pid <= 0) continue;
    auto st = readStat(static_cast<int>(pid));
    if (st && st->pgrp == pgid) out.push_back(static_cast<int>(pid));
  }
  ::closedir(d);
  return out;
}

int selfPid() {
  return static_cast<int>(::getpid());
}

bool socketAccepts(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::vector<int> allProcesses() {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != 0 || pid <= 0 || pid > INT_MAX) continue;
    out.push_back(static_cast<int>(pid));
  }
  ::closedir(d);
  return out;
}

std::string commandLine(int pid) {
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& ch : text)
    if (ch == '\0') ch = ' ';
  return text;
}

namespace {

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Children start with default signal handling and nothing blocked, whatever
// this process (or the thread that starts them) has set up.
void defaultSignals(posix_spawnattr_t& attr, short extraFlags) {
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extraFlags);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  void release() { fd_ = -1; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Both ends close on exec and sit above the standard descriptors, so that
// only the child's own dup2 onto 0, 1 and 2 carries one over.
Status makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(fromErrno(errno, "pipe"));
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  for (Fd* end : {&readEnd, &writeEnd}) {
    if (end->get() >= 3) continue;
    int high = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (high < 0) return fail(fromErrno(errno, "pipe"));
    end->reset(high);
  }
  return ok();
}

// The child's standard descriptors: one of this process's, or the null
// device when negative.
struct StdFds {
  int in = -1;
  int out = -1;
  int err = -1;
};

// The one place that starts children. Nothing but the three standard
// descriptors reaches the child, including descriptors that libraries opened
// without O_CLOEXEC.
Result<pid_t> spawnChild(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& dir, StdFds stdio,
                         short flags) {
  // A descriptor given at 0..2 would be overwritten by an earlier dup2 (or an
  // open of the null device) before its own turn comes.
  Fd lifted[3];
  int* slots[3] = {&stdio.in, &stdio.out, &stdio.err};
  for (int i = 0; i < 3; ++i) {
    int fd = *slots[i];
    if (fd < 0 || fd >= 3) continue;
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (high < 0) return fail(fromErrno(errno, "start {}", program));
    lifted[i].reset(high);
    *slots[i] = high;
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cargv = cStrings(argv);
  auto cenv = cStrings(env);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int target = 0; target < 3; ++target) {
    int fd = *slots[target];
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, fd, target);
    } else {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                       0);
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  defaultSignals(attr, flags);

  pid_t pid = 0;
  int rc = program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program.c_str(), &fa, &attr, cargv.data(), cenv.data())
               : ::posix_spawn(&pid, program.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return fail(fromErrno(rc, "start {}", program));
  return pid;
}

// Keeps SIGPIPE from ending the supervisor while it writes to a child that
// may have gone: the write fails with EPIPE instead. One raised meanwhile is
// consumed before the mask goes back, unless one was pending already (that
// one is not ours to take).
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
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t old_;
  sigset_t pendingBefore_;
};

using Clock = std::chrono::steady_clock;

// Milliseconds for poll until the deadline: -1 without one, 0 once it passed.
int pollWait(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Whether pid ends before the deadline; it is left for waitpid to reap.
bool endsBefore(pid_t pid, Clock::time_point deadline) {
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  while (pidfd) {
    int wait = pollWait(deadline);
    pollfd p{pidfd.get(), POLLIN, 0};
    int k = ::poll(&p, 1, wait);
    if (k > 0) return true;
    if (k == 0 && wait == 0) return false;
    if (k < 0 && errno != EINTR) break;
  }
  // Without process descriptors (an older kernel): look every few milliseconds.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return true;  // the reaping wait reports it
    }
    if (info.si_pid == pid) return true;
    if (Clock::now() >= deadline) return false;
    timespec pause{0, 5'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

Result<int> startDetached(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::string& dir, int outFd) {
  auto pid = spawnChild(program, args, env, dir, {-1, outFd, outFd}, POSIX_SPAWN_SETSID);
  if (!pid) return fail(pid.error());
  return static_cast<int>(*pid);
}

Result<GatedChild> startGated(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env, const std::string& dir,
                              int outFd) {
  // posix_spawn cannot wait before the program runs, so this child is forked.
  // Everything it needs is prepared here: after fork, in a process with
  // threads, only async-signal-safe calls are allowed.
  if (::access(program.c_str(), X_OK) != 0) return fail(fromErrno(errno, "start {}", program));
  Fd gateRead, gateWrite, execRead, execWrite;
  if (auto s = makePipe(gateRead, gateWrite); !s) return fail(s.error());
  // Closes when the program replaces the child: openGate waits for that, so
  // that the caller finds the program running (or the child gone), never the
  // child still running this program.
  if (auto s = makePipe(execRead, execWrite); !s) return fail(s.error());
  Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull) return fail(fromErrno(errno, "open /dev/null"));
  Fd out(::fcntl(outFd, F_DUPFD_CLOEXEC, 3));
  if (!out) return fail(fromErrno(errno, "start {}", program));
  if (devNull.get() < 3) devNull.reset(::fcntl(devNull.get(), F_DUPFD_CLOEXEC, 3));
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cargv = cStrings(argv);
  auto cenv = cStrings(env);
  const char* cdir = dir.empty() ? nullptr : dir.c_str();
  const int in = devNull.get(), o = out.get(), gr = gateRead.get(), gw = gateWrite.get(),
            ew = execWrite.get(), er = execRead.get();

  pid_t pid = ::fork();
  if (pid < 0) return fail(fromErrno(errno, "start {}", program));
  if (pid == 0) {
    ::setsid();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close(gw);
    ::close(er);
    // The supervisor opens the gate once the child is recorded; a gate that
    // closes unopened (the supervisor died, or the record failed) ends the
    // child before the program runs, so no server runs unrecorded.
    char go = 0;
    ssize_t n;
    do {
      n = ::read(gr, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(127);
    auto failed = [ew](int err) {
      ssize_t w = ::write(ew, &err, sizeof err);
      (void)w;
      ::_exit(127);
    };
    if (::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(o, 2) < 0) failed(errno);
    // Everything but the standard descriptors and the exec report goes.
    if (ew > 3) (void)::syscall(SYS_close_range, 3U, static_cast<unsigned>(ew - 1), 0U);
    if (::syscall(SYS_close_range, static_cast<unsigned>(ew + 1), ~0U, 0U) != 0) {
      for (int fd = ew + 1; fd < 4096; ++fd) ::close(fd);
    }
    if (cdir != nullptr && ::chdir(cdir) != 0) failed(errno);
    ::execve(cargv[0], cargv.data(), cenv.data());
    failed(errno);
  }
  GatedChild child;
  child.pid = static_cast<int>(pid);
  child.gate = gateWrite.get();
  gateWrite.release();
  child.execReport = execRead.get();
  execRead.release();
  return child;
}

Status openGate(GatedChild& child, const std::string& program) {
  if (child.gate < 0) return ok();
  const char go = 1;
  ssize_t n;
  do {
    n = ::write(child.gate, &go, 1);
  } while (n < 0 && errno == EINTR);
  ::close(child.gate);
  child.gate = -1;
  int err = 0;
  do {
    n = ::read(child.execReport, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(child.execReport);
  child.execReport = -1;
  if (n == static_cast<ssize_t>(sizeof err)) return fail(fromErrno(err, "start {}", program));
  return ok();
}

void closeGate(GatedChild& child) {
  for (int* fd : {&child.gate, &child.execReport}) {
    if (*fd < 0) continue;
    ::close(*fd);
    *fd = -1;
  }
}

void waitExit(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void sendSignal(int pid, Signal sig) {
  if (pid <= 0) return;
  (void)::kill(pid, sig == Signal::kKill ? SIGKILL : SIGTERM);
}

Result<ChildRun> runChild(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const ChildOptions& o) {
  std::optional<Clock::time_point> deadline;
  if (o.timeout) deadline = Clock::now() + *o.timeout;
  const std::string_view input = o.input;

  Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (!input.empty()) {
    if (auto s = makePipe(inRead, inWrite); !s) return fail(s.error());
  }
  if (o.out != Output::kDiscard) {
    if (auto s = makePipe(outRead, outWrite); !s) return fail(s.error());
  }
  if (o.err == Output::kCapture) {
    if (auto s = makePipe(errRead, errWrite); !s) return fail(s.error());
  }
  StdFds stdio{inRead.get(), outWrite.get(), -1};
  if (o.err == Output::kCapture) stdio.err = errWrite.get();
  if (o.err == Output::kMerge) stdio.err = outWrite.get();
  auto pid = spawnChild(program, args, env, o.dir, stdio, 0);
  // Only the child holds these now, so its end of the run is seen as EOF.
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  if (!pid) return fail(pid.error());
  if (o.started) o.started(static_cast<int>(*pid));

  ChildRun run;
  std::optional<NoSigpipe> guard;
  if (inWrite) {
    guard.emplace();
    (void)::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
  }
  auto keep = [&](std::string& into, const char* data, size_t n) {
    size_t room = o.captureLimit > into.size() ? o.captureLimit - into.size() : 0;
    into.append(data, n < room ? n : room);
  };
  int watchError = 0;
  char buf[65536];
  while (inWrite || outRead || errRead) {
    // Checked before polling: a child that talks without pause keeps poll
    // answering at once and must still be stopped in time.
    int wait = pollWait(deadline);
    if (wait == 0) {
      run.timedOut = true;
      break;
    }
    pollfd fds[3];
    Fd* which[3];
    int n = 0;
    if (inWrite) {
      fds[n] = {inWrite.get(), POLLOUT, 0};
      which[n++] = &inWrite;
    }
    for (Fd* r : {&outRead, &errRead}) {
      if (!*r) continue;
      fds[n] = {r->get(), POLLIN, 0};
      which[n++] = r;
    }
    int k = ::poll(fds, static_cast<nfds_t>(n), wait);
    if (k < 0) {
      if (errno == EINTR) continue;
      watchError = errno;
      break;
    }
    if (k == 0) continue;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      Fd& fd = *which[i];
      if (&fd == &inWrite) {
        if ((fds[i].revents & POLLERR) != 0) {  // the child closed its input
          run.inputError = EPIPE;
          fd.reset();
          continue;
        }
        ssize_t w = ::write(fd.get(), input.data() + run.inputTaken, input.size() - run.inputTaken);
        if (w < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          run.inputError = errno;
          fd.reset();
          continue;
        }
        run.inputTaken += static_cast<size_t>(w);
        if (run.inputTaken == input.size()) fd.reset();
        continue;
      }
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        fd.reset();
        continue;
      }
      keep(&fd == &outRead ? run.out : run.err, buf, static_cast<size_t>(r));
    }
  }
  // A child that ran out of time, or that can no longer be watched, is not
  // left running behind the caller's back. It is killed before its pipes
  // close, so that it ends by this signal and not by a SIGPIPE of its own.
  if (run.timedOut || watchError) (void)::kill(*pid, SIGKILL);
  inWrite.reset();
  outRead.reset();
  errRead.reset();
  if (!run.timedOut && !watchError && deadline && !endsBefore(*pid, *deadline)) {
    run.timedOut = true;
    (void)::kill(*pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(fromErrno(errno, "wait for {}", program));
  }
  if (watchError) return fail(fromErrno(watchError, "watch {}", program));
  if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    run.exitCode = WEXITSTATUS(status);
  }
  return run;
}

std::string outcomeText(const ChildRun& run) {
  if (run.timedOut) return "timed out";
  if (run.signal != 0) return fmt::format("signal: {}", strsignal(run.signal));
  return fmt::format("exit status {}", run.exitCode);
}

Result<std::string> runProgram(const std::vector<std::string>& argv,
                               const std::optional<std::vector<std::string>>& env, bool capture) {
  if (argv.empty()) return fail(Error::plain("run: no program"));
  std::vector<std::string> own;
  if (!env) {
    for (char** e = environ; *e != nullptr; ++e) own.emplace_back(*e);
  }
  ChildOptions o;
  o.out = capture ? Output::kCapture : Output::kDiscard;
  o.err = Output::kDiscard;
  auto run = runChild(argv[0], {argv.begin() + 1, argv.end()}, env ? *env : own, o);
  if (!run) return fail(run.error());
  if (run->signal != 0) return fail(errorf("{} ended by signal {}", argv[0], run->signal));
  if (run->exitCode != 0) {
    return fail(errorf("{} exited with status {}", argv[0], run->exitCode));
  }
  return std::move(run->out);
}

int tcpListenersOnPort(int port) {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the heading
    while (std::getline(f, line)) {
      // "  sl  local_address rem_address   st ..." with local as ADDR:PORT in hex.
      std::istringstream in(line);
      std::string slot, local, remote, state;
      if (!(in >> slot >> local >> remote >> state)) continue;
      size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) ++count;
    }
  }
  return count;
}

Result<uint64_t> freeSpace(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return fail(fromErrno(errno, "statfs {}", path));
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace pg::platform
