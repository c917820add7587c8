// Linux side of the platform seam: /proc for process identity and groups,
// posix_spawn for detached children, XDG for the data folder.
//
// A process's start identity is the boot time (btime of /proc/stat) plus its
// start in clock ticks since boot (field 22 of /proc/<pid>/stat). The stat line
// is parsed after the last ")", because the command name in parentheses may
// itself hold blanks and parentheses.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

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

}  // namespace

Result<int> startDetached(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::string& dir, int outFd) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cargv = cStrings(argv);
  auto cenv = cStrings(env);
  // Opening /dev/null on 0 would close a log descriptor that sits there.
  int lowFd = -1;
  if (outFd >= 0 && outFd < 3) {
    lowFd = ::fcntl(outFd, F_DUPFD_CLOEXEC, 3);
    if (lowFd < 0) return fail(fromErrno(errno, "dup log descriptor"));
    outFd = lowFd;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  // Descriptors opened without O_CLOEXEC elsewhere (libraries) must not leak.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  defaultSignals(attr, POSIX_SPAWN_SETSID);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (lowFd >= 0) ::close(lowFd);
  if (rc != 0) return fail(fromErrno(rc, "start {}", program));
  return static_cast<int>(pid);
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

Result<std::string> runProgram(const std::vector<std::string>& argv,
                               const std::optional<std::vector<std::string>>& env, bool capture) {
  if (argv.empty()) return fail(Error::plain("run: no program"));
  auto cargv = cStrings(argv);
  std::vector<char*> cenv;
  if (env) cenv = cStrings(*env);
  char** envp = env ? cenv.data() : environ;

  int pipeFds[2] = {-1, -1};
  if (capture && ::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(fromErrno(errno, "pipe"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  defaultSignals(attr, 0);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (capture) ::close(pipeFds[1]);
  if (rc != 0) {
    if (capture) ::close(pipeFds[0]);
    return fail(fromErrno(rc, "start {}", argv[0]));
  }
  std::string out;
  if (capture) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(fromErrno(errno, "wait for {}", argv[0]));
  }
  if (WIFSIGNALED(status)) {
    return fail(errorf("{} ended by signal {}", argv[0], WTERMSIG(status)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return fail(errorf("{} exited with status {}", argv[0], WEXITSTATUS(status)));
  }
  return out;
}

Result<uint64_t> freeSpace(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return fail(fromErrno(errno, "statfs {}", path));
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace pg::platform
