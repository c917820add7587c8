// POSIX side of the platform seam: starting children and running them to
// their end (posix_spawn), shared by Linux and macOS.
//
// Every child starts in spawnChild. runChild feeds and drains a child with
// poll on non-blocking pipes; its last wait with a time-out is childEndsBefore
// (a process descriptor on Linux), so no time is lost to sleeping.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "engine/platform/platform.h"

extern char** environ;

namespace pg::platform {

using Clock = std::chrono::steady_clock;

int pollWait(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

int selfPid() {
  return static_cast<int>(::getpid());
}

unsigned userId() {
  return static_cast<unsigned>(::getuid());
}

std::string accountHome() {
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

namespace {

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// In a forked child, before its program: default handling of every signal
// and nothing blocked, as a new program expects. Only async-signal-safe
// calls. There is nowhere to report to: a signal that cannot be reset is
// none of ours, and the mask cannot fail with a valid set.
void resetSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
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

// Both ends close on exec and sit above the standard descriptors, so that
// only the child's own dup2 onto 0, 1 and 2 carries one over.
[[nodiscard]] Status makePipe(Fd& readEnd, Fd& writeEnd) {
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
// device when negative; `extra`, when not negative, becomes its descriptor 3.
struct StdFds {
  int in = -1;
  int out = -1;
  int err = -1;
  int extra = -1;
};

// The one place that starts children. Nothing but the three standard
// descriptors reaches the child, including descriptors that libraries opened
// without O_CLOEXEC.
[[nodiscard]] Result<pid_t> spawnChild(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::vector<std::string>& env, const std::string& dir,
                                       StdFds stdio, short flags) {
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
  // The extra descriptor goes onto 3 after the standard ones; from a number
  // above 3, so that its dup2 clears its close-on-exec flag.
  Fd liftedExtra;
  if (stdio.extra >= 0 && stdio.extra < 4) {
    int high = ::fcntl(stdio.extra, F_DUPFD_CLOEXEC, 4);
    if (high < 0) return fail(fromErrno(errno, "start {}", program));
    liftedExtra.reset(high);
    stdio.extra = high;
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
  if (stdio.extra >= 0) posix_spawn_file_actions_adddup2(&fa, stdio.extra, 3);
  posix_spawn_file_actions_addclosefrom_np(&fa, stdio.extra >= 0 ? 4 : 3);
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

// In a forked child that waits before its program runs: closes every
// descriptor above the standard ones but those in `keep` (sorted here), so
// that the wait holds nothing of the supervisor's open: another thread's
// pipe would not see its end, a listening socket handed over to the next
// server would stay bound. Async-signal-safe.
template <size_t N>
void closeAllBut(int (&keep)[N]) {
  std::sort(std::begin(keep), std::end(keep));
  unsigned from = 3;
  for (int fd : keep) {
    if (fd < 3) continue;
    if (static_cast<unsigned>(fd) > from) {
      // In the child: an older kernel leaves them, CLOEXEC closes ours.
      (void)::syscall(SYS_close_range, from, static_cast<unsigned>(fd - 1), 0U);
    }
    from = static_cast<unsigned>(fd) + 1;
  }
  // As above.
  (void)::syscall(SYS_close_range, from, ~0U, 0U);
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
  const int in = devNull.get(), o = out.get(), gr = gateRead.get(), ew = execWrite.get();

  pid_t pid = ::fork();
  if (pid < 0) return fail(fromErrno(errno, "start {}", program));
  if (pid == 0) {
    ::setsid();
    resetSignals();
    int keep[] = {in, o, gr, ew};
    closeAllBut(keep);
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
      // The parent reads a short report as a failed start.
      (void)w;
      ::_exit(127);
    };
    if (::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(o, 2) < 0) failed(errno);
    // Everything but the standard descriptors and the exec report goes.
    // In the child: an older kernel leaves them, CLOEXEC closes ours.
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

namespace {
// Where the first signal is noted: the command line's stop request.
std::atomic<std::atomic<int>*> interruptSlot{nullptr};
std::atomic<int> interruptsSeen{0};

void onInterrupt(int sig) {
  if (interruptsSeen.fetch_add(1) > 0) {
    // The second one ends the program at once, as if nothing caught it.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  if (std::atomic<int>* slot = interruptSlot.load()) {
    int none = 0;
    slot->compare_exchange_strong(none, sig);
  }
  static const char kSaid[] =
      "stopping at the next safe point (once more to end at once)\n";
  ssize_t n = ::write(2, kSaid, sizeof kSaid - 1);
  // In a signal handler: nothing to do when the terminal is gone.
  (void)n;
}
}  // namespace

void catchInterrupts(std::atomic<int>* slot) {
  interruptSlot.store(slot);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // Cannot fail for these signals.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) (void)::sigaction(sig, &sa, nullptr);
}

void waitExit(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void sendSignal(int pid, Signal sig) {
  if (pid <= 0) return;
  // Callers see by waiting whether it ended.
  (void)::kill(pid, sig == Signal::kKill ? SIGKILL : SIGTERM);
}

namespace {
// The supervisor's ends of a running child's pipes; a closed one is done.
struct ChildPipes {
  Fd inWrite, outRead, errRead, streamRead;
  bool open() const { return inWrite || outRead || errRead || streamRead; }
  void close() {
    for (Fd* fd : {&inWrite, &outRead, &errRead, &streamRead}) fd->reset();
  }
};

// Writes what the child can take of its input now; closes the pipe once
// all is taken or the child will take no more.
void feedInput(Fd& fd, short revents, std::string_view input, ChildRun& run) {
  if ((revents & POLLERR) != 0) {  // the child closed its input
    run.inputError = EPIPE;
    fd.reset();
    return;
  }
  ssize_t w = ::write(fd.get(), input.data() + run.inputTaken, input.size() - run.inputTaken);
  if (w < 0) {
    if (errno == EINTR || errno == EAGAIN) return;
    run.inputError = errno;
    fd.reset();
    return;
  }
  run.inputTaken += static_cast<size_t>(w);
  if (run.inputTaken == input.size()) fd.reset();
}

// Feeds the child and collects its output until every pipe is closed, the
// deadline passes (run.timedOut) or the stream's taker refuses
// (run.streamRefused). Answers the errno of a failed watch, else 0.
int pumpChild(ChildPipes& pipes, const ChildOptions& o, std::optional<Clock::time_point> deadline,
              ChildRun& run) {
  auto keep = [&](std::string& into, const char* data, size_t n) {
    size_t room = o.captureLimit > into.size() ? o.captureLimit - into.size() : 0;
    into.append(data, n < room ? n : room);
  };
  std::vector<char> bigBuf(1 << 20);
  char* buf = bigBuf.data();
  const size_t bufSize = bigBuf.size();
  while (pipes.open()) {
    // Checked before polling: a child that talks without pause keeps poll
    // answering at once and must still be stopped in time.
    int wait = pollWait(deadline);
    if (wait == 0) {
      run.timedOut = true;
      return 0;
    }
    pollfd fds[4];
    Fd* which[4];
    int n = 0;
    if (pipes.inWrite) {
      fds[n] = {pipes.inWrite.get(), POLLOUT, 0};
      which[n++] = &pipes.inWrite;
    }
    for (Fd* r : {&pipes.outRead, &pipes.errRead, &pipes.streamRead}) {
      if (!*r) continue;
      fds[n] = {r->get(), POLLIN, 0};
      which[n++] = r;
    }
    int k = ::poll(fds, static_cast<nfds_t>(n), wait);
    if (k < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (k == 0) continue;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      Fd& fd = *which[i];
      if (&fd == &pipes.inWrite) {
        feedInput(fd, fds[i].revents, o.input, run);
        continue;
      }
      const bool stream = &fd == &pipes.streamRead;
      ssize_t r = ::read(fd.get(), buf, stream ? bufSize : 65536);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        fd.reset();
        continue;
      }
      if (!stream) {
        keep(&fd == &pipes.outRead ? run.out : run.err, buf, static_cast<size_t>(r));
      } else if (!o.stream(std::string_view(buf, static_cast<size_t>(r)))) {
        run.streamRefused = true;
        return 0;
      }
    }
  }
  return 0;
}
}  // namespace

Result<ChildRun> runChild(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const ChildOptions& o) {
  std::optional<Clock::time_point> deadline;
  if (o.timeout) deadline = Clock::now() + *o.timeout;

  ChildPipes pipes;
  Fd inRead, outWrite, errWrite, streamWrite;
  if (o.stream) {
    if (auto s = makePipe(pipes.streamRead, streamWrite); !s) return fail(s.error());
#ifdef F_SETPIPE_SZ
    // A stream is bulk (a dump's text): a pipe of 1 MiB lets the child
    // write on while this side compresses, instead of every 64 KiB.
    (void)::fcntl(streamWrite.get(), F_SETPIPE_SZ, 1 << 20);
#endif
  }
  if (!o.input.empty()) {
    if (auto s = makePipe(inRead, pipes.inWrite); !s) return fail(s.error());
  }
  if (o.out != Output::kDiscard) {
    if (auto s = makePipe(pipes.outRead, outWrite); !s) return fail(s.error());
  }
  if (o.err == Output::kCapture) {
    if (auto s = makePipe(pipes.errRead, errWrite); !s) return fail(s.error());
  }
  StdFds stdio{inRead.get(), outWrite.get(), -1};
  if (o.err == Output::kCapture) stdio.err = errWrite.get();
  if (o.err == Output::kMerge) stdio.err = outWrite.get();
  stdio.extra = streamWrite.get();
  auto pid = spawnChild(program, args, env, o.dir, stdio, 0);
  // Only the child holds these now, so its end of the run is seen as EOF.
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  streamWrite.reset();
  if (!pid) return fail(pid.error());
  if (o.started) o.started(static_cast<int>(*pid));

  ChildRun run;
  std::optional<NoSigpipe> guard;
  if (pipes.inWrite) {
    guard.emplace();
    // A blocking pipe still works, the deadline ends the child.
    (void)::fcntl(pipes.inWrite.get(), F_SETFL, O_NONBLOCK);
  }
  const int watchError = pumpChild(pipes, o, deadline, run);
  // A child that ran out of time, or that can no longer be watched, is not
  // left running behind the caller's back. It is killed before its pipes
  // close, so that it ends by this signal and not by a SIGPIPE of its own.
  // Our own child: it is reaped below whatever kill says.
  if (run.timedOut || watchError || run.streamRefused) (void)::kill(*pid, SIGKILL);
  pipes.close();
  if (!run.timedOut && !watchError && deadline && !childEndsBefore(*pid, *deadline)) {
    run.timedOut = true;
    // Our own child: it is reaped below whatever kill says.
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

namespace {
// What the starter child reports about the program it started.
struct BriefReport {
  int kind = 0;  // 0: still running at the limit; 1: exited; 2: ended by a signal; 3: not started
  int value = 0;
};

std::string searchPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = ::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t i = 0; i <= dirs.size();) {
    size_t j = dirs.find(':', i);
    if (j == std::string::npos) j = dirs.size();
    std::string dir = j > i ? dirs.substr(i, j - i) : ".";
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    i = j + 1;
  }
  return program;
}
}  // namespace

namespace {
// The starter's descriptors, all opened before it was forked.
struct StarterFds {
  int nul, report, execWrite, execRead;
};

// In the starter child: tells the supervisor how the program fared, and ends.
[[noreturn]] void reportBrief(int fd, int kind, int value) {
  BriefReport r{kind, value};
  ssize_t w = ::write(fd, &r, sizeof r);
  // The parent reads a short report as a failed start.
  (void)w;
  ::_exit(0);
}

// In the opener, the starter's child: the program itself, in a session of
// its own, or its errno on the exec pipe.
[[noreturn]] void execOpener(const StarterFds& f, char* const* argv, char* const* envp) {
  ::setsid();
  const int ew = f.execWrite;
  auto failed = [ew](int err) {
    ssize_t w = ::write(ew, &err, sizeof err);
    // The parent reads a short report as a failed start.
    (void)w;
    ::_exit(127);
  };
  if (::dup2(f.nul, 0) < 0 || ::dup2(f.nul, 1) < 0 || ::dup2(f.nul, 2) < 0) failed(errno);
  // In the child: an older kernel leaves them, CLOEXEC closes ours.
  if (ew > 3) (void)::syscall(SYS_close_range, 3U, static_cast<unsigned>(ew - 1), 0U);
  if (::syscall(SYS_close_range, static_cast<unsigned>(ew + 1), ~0U, 0U) != 0) {
    for (int fd = ew + 1; fd < 4096; ++fd) ::close(fd);
  }
  ::execve(argv[0], argv, envp);
  failed(errno);
  ::_exit(127);
}

// The starter child: starts the opener, then watches it for `limitNs` and
// reports whether it failed to start, ended (and how) or still runs. Only
// async-signal-safe calls from here on.
[[noreturn]] void runStarter(const StarterFds& f, char* const* argv, char* const* envp,
                             long long limitNs) {
  // A copy of any other descriptor (a locked file's, say) would keep what
  // it holds alive for as long as this child waits.
  int keep[] = {f.nul, f.report, f.execWrite, f.execRead};
  closeAllBut(keep);
  resetSignals();
  pid_t opener = ::fork();
  if (opener < 0) reportBrief(f.report, 3, errno);
  if (opener == 0) execOpener(f, argv, envp);
  ::close(f.execWrite);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(f.execRead, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    // Reaps the opener that reported its failure; its status is the report.
    (void)::waitpid(opener, nullptr, 0);
    reportBrief(f.report, 3, err);
  }
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int st = 0;
    if (::waitpid(opener, &st, WNOHANG) == opener) {
      if (WIFSIGNALED(st)) reportBrief(f.report, 2, WTERMSIG(st));
      reportBrief(f.report, 1, WEXITSTATUS(st));
    }
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    long long spent = (t.tv_sec - start.tv_sec) * 1000000000LL + (t.tv_nsec - start.tv_nsec);
    if (spent >= limitNs) reportBrief(f.report, 0, 0);
    timespec nap{0, 5 * 1000 * 1000};
    ::nanosleep(&nap, nullptr);
  }
}
}  // namespace

Status startBriefly(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return fail(Error::plain("run: no program"));
  const std::string& program = argv[0];
  // After fork, in a process with threads, only async-signal-safe calls are
  // allowed: everything the children need is prepared here.
  const std::string resolved = searchPath(program);
  std::vector<std::string> args = argv;
  args[0] = resolved;
  std::vector<std::string> own;
  for (char** e = environ; *e != nullptr; ++e) own.emplace_back(*e);
  auto cargv = cStrings(args);
  auto cenv = cStrings(own);
  Fd reportRead, reportWrite, execRead, execWrite;
  if (auto s = makePipe(reportRead, reportWrite); !s) return fail(s.error());
  // Closes when the program replaces the grandchild, or carries its errno.
  if (auto s = makePipe(execRead, execWrite); !s) return fail(s.error());
  Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) return fail(fromErrno(errno, "open /dev/null"));
  if (devNull.get() < 3) devNull.reset(::fcntl(devNull.get(), F_DUPFD_CLOEXEC, 3));
  const StarterFds fds{devNull.get(), reportWrite.get(), execWrite.get(), execRead.get()};
  const long long limitNs = std::chrono::nanoseconds(limit).count();

  pid_t starter = ::fork();
  if (starter < 0) return fail(fromErrno(errno, "start {}", program));
  if (starter == 0) runStarter(fds, cargv.data(), cenv.data(), limitNs);
  reportWrite.reset();
  execWrite.reset();
  int st = 0;
  while (::waitpid(starter, &st, 0) < 0 && errno == EINTR) {
  }
  BriefReport r;
  ssize_t n;
  do {
    n = ::read(reportRead.get(), &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof r)) return fail(errorf("start {}: its starter ended", program));
  switch (r.kind) {
    case 1:
      if (r.value != 0) return fail(errorf("{} exited with status {}", program, r.value));
      return ok();
    case 2:
      return fail(errorf("{} ended by signal {}", program, r.value));
    case 3:
      return fail(fromErrno(r.value, "start {}", program));
    default:
      return ok();
  }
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

}  // namespace pg::platform
