// Linux side of the platform seam: /proc for process identity and groups,
// process descriptors (pidfd) for waiting, /proc/net for TCP listeners, XDG
// for the data folder.
//
// A process's start identity is the boot time (btime of /proc/stat) plus its
// start in clock ticks since boot (field 22 of /proc/<pid>/stat). The stat line
// is parsed after the last ")", because the command name in parentheses may
// itself hold blanks and parentheses.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/platform/platform.h"

namespace pg::platform {

namespace {
std::string joinXdg(std::string a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (a.back() != '/') a.push_back('/');
  return a.append(b);
}
// A relative XDG base folder is invalid and ignored.
std::string xdgBase(const std::string& value, const std::string& userHome,
                    std::string_view fallback) {
  return !value.empty() && value.front() == '/' ? value : joinXdg(userHome, fallback);
}
}  // namespace

std::string dataHome(const std::string& userHome, const std::string& xdgDataHome) {
  return joinXdg(xdgBase(xdgDataHome, userHome, ".local/share"), "Corvane Playground");
}

std::string cacheHome(const std::string& userHome, const std::string& xdgCacheHome) {
  return joinXdg(xdgBase(xdgCacheHome, userHome, ".cache"), "corvane-playground");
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

using Clock = std::chrono::steady_clock;

// Read with read(2), not a file stream: the read of a process's file fails
// with ESRCH when the process ends meanwhile, which std::filebuf throws as
// an exception, and a scan of the process table meets such processes on
// any busy machine (it once threw out of a start's failure path).
std::optional<std::string> readProcFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

struct StatLine {
  char state = 0;
  long long pgrp = 0;
  unsigned long long startTicks = 0;
};

// Fields of /proc/<pid>/stat after the command name: state is the first,
// pgrp the third, starttime the twentieth.
std::optional<StatLine> readStat(int pid) {
  auto text = readProcFile(fmt::format("/proc/{}/stat", pid));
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

std::optional<unsigned long long> readBootTime() {
  auto text = readProcFile("/proc/stat");
  if (!text) return std::nullopt;
  size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  const char* p = text->c_str() + at + 7;
  char* end = nullptr;
  unsigned long long v = std::strtoull(p, &end, 10);
  if (end == p) return std::nullopt;
  return v;
}

// Read once: /proc/stat is long (a line per processor) and costly to make,
// and a look over every process (the stray servers) would read it once for
// each of them.
std::optional<unsigned long long> bootTime() {
  static const std::optional<unsigned long long> known = readBootTime();
  return known;
}

std::string readExe(int pid) {
  char buf[4096];
  ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  return "";
}

}  // namespace

std::string processExe(int pid) {
  return pid > 0 ? readExe(pid) : std::string();
}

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
  f.exe = readExe(pid);
  return f;
}

Result<std::vector<int>> groupMembers(int pgid) {
  // A group that has no member left (the usual case once its leader has
  // ended) is answered by the kernel without reading every process's stat.
  if (pgid > 0 && ::kill(-pgid, 0) != 0 && errno == ESRCH) return std::vector<int>{};
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return fail(fromErrno(errno, "list /proc"));
  std::vector<int> out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != 0 || pid <= 0) continue;
    // getpgid asks the kernel for the one number; reading stat has it
    // format the whole line, some twenty times slower over a busy machine.
    if (::getpgid(static_cast<pid_t>(pid)) == pgid) out.push_back(static_cast<int>(pid));
  }
  ::closedir(d);
  return out;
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
  std::string text = readProcFile(fmt::format("/proc/{}/cmdline", pid)).value_or("");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& ch : text)
    if (ch == '\0') ch = ' ';
  return text;
}

bool childEndsBefore(int pid, std::chrono::steady_clock::time_point deadline) {
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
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

void awaitEnd(int pid, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return;
  int wait = timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count());
  Fd pidfd(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)) : -1);
  if (pidfd) {
    pollfd p{pidfd.get(), POLLIN, 0};
    // A timeout or an error both mean: stop waiting; callers look again.
    (void)::poll(&p, 1, wait);
    return;
  }
  // No descriptor: the process is already gone (ESRCH), or the kernel has
  // none to give.
  if (errno == ESRCH) return;
  timespec pause{0, static_cast<long>(std::min(wait, 5)) * 1'000'000L};
  ::nanosleep(&pause, nullptr);
}

namespace {
constexpr unsigned kTcpListen = 10;  // TCP_LISTEN of the kernel's states

// The listening TCP sockets of one address family on the port, as the
// kernel's socket diagnostics list them; -1 when they cannot be asked. Only
// listeners are asked for, so the kernel walks its small table of listening
// sockets and not every connection of the machine.
int diagListeners(int family, int port) {
  Fd s(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!s) return -1;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = static_cast<unsigned char>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = 1U << kTcpListen;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return -1;
  int count = 0;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    ssize_t got = ::recv(s.get(), buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    int len = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return count;
      if (h->nlmsg_type == NLMSG_ERROR) return -1;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (d->idiag_state == kTcpListen && ntohs(d->id.idiag_sport) == port) ++count;
    }
  }
}

// The same count from the kernel's text tables, which list every socket of
// the machine (milliseconds on a machine with a large connection table).
int tableListeners(int port) {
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
}  // namespace

int tcpListenersOnPort(int port) {
  int v4 = diagListeners(AF_INET, port);
  int v6 = v4 < 0 ? -1 : diagListeners(AF_INET6, port);
  if (v4 >= 0 && v6 >= 0) return v4 + v6;
  return tableListeners(port);
}

std::optional<ServerEnd> tcpServerEnd(int serverPort, int clientPort) {
  // "  sl  local_address rem_address   st tx:rx tr:when retrnsmt   uid  timeout inode",
  // an address as ADDR:PORT in hex, ADDR the four bytes of the address as
  // one number of this machine's byte order.
  const auto loopback = static_cast<uint32_t>(htonl(INADDR_LOOPBACK));
  const std::string local = fmt::format("{:08X}:{:04X}", loopback, serverPort);
  const std::string remote = fmt::format("{:08X}:{:04X}", loopback, clientPort);
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // the heading
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, l, r, state, queues, timer, retransmits;
    unsigned uid = 0;
    long timeout = 0;
    uint64_t inode = 0;
    if (!(in >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    // An earlier connection of the same two ports may linger in TIME_WAIT
    // (06), owned by nobody.
    if (l == local && r == remote && state != "06") return ServerEnd{inode, uid};
  }
  return std::nullopt;
}

bool holdsSocket(int pid, uint64_t inode) {
  if (pid <= 0 || inode == 0) return false;
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  const std::string want = fmt::format("socket:[{}]", inode);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  char target[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == want) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

void randomBytes(unsigned char* buf, size_t n) {
  // The kernel's generator rather than OpenSSL's: the same source, without
  // the milliseconds of setting up OpenSSL's generator in each command.
  while (n > 0) {
    ssize_t got = ::getrandom(buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // A kernel without the call: its device gives the same bytes. Without
      // either there is no secret to be made, and no way on.
      Fd dev(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
      got = dev ? ::read(dev.get(), buf, n) : -1;
      if (got <= 0) std::abort();
    }
    buf += got;
    n -= static_cast<size_t>(got);
  }
}

std::string machineName() {
  struct utsname u;
  if (::uname(&u) != 0) return "";
  return u.machine;
}

}  // namespace pg::platform
