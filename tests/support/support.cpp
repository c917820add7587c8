/*
 * Helpers that set a scene for tests and look at it afterwards: files, folders, child processes,
 * environment variables and a held port. TempDir, ScopedEnv and PortHolder undo their effect in
 * their destructors, so a test that leaves early still cleans up. runCli puts a command line
 * together from programPath and rootFolder and hands it to run, which spawns the program, drains
 * both output pipes and then collects the exit status. The look-up helpers report a missing path
 * as a plain value (-1, false or empty), while a failed mkdtemp, pipe or spawn throws.
 */
#include "support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pgtest {

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy;
  // afterwards buf holds the real path.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // Failures land in ec, since an exception leaving a destructor would end the whole test program.
  std::error_code ec;
  // Tests may leave read-only folders behind; open them up first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The chmod comes before the iterator's next step, which is the one that enters the folder.
    // Links are passed over because chmod follows them and would change a folder outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

// The mode is set by chmod once the content is written, so the umask has no say in it and a
// read-only mode such as 0444 does not get in the way of the writing.
void writeFile(const std::string& path, const std::string& content, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  f.close();
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A file that cannot be opened reads as an empty string, the same as an empty file; exists() tells
// the two apart.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // The mask drops the file type and keeps setuid, setgid and sticky: 0100644 becomes 0644.
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> namesIn(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(prefix)) out.push_back(std::move(n));
  }
  // Folder order is unspecified; sorted names can be compared with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// Since lstat looks at the link itself, a dangling link counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  // "a\n\nb\n" gives "a", "" and "b": after the last line feed b equals the size and the loop
  // ends, so inner empty lines stay and no empty last one is added.
  for (size_t b = 0; b < text.size();) {
    size_t e = text.find('\n', b);
    if (e == std::string::npos) e = text.size();
    out.push_back(text.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the deadline counts a condition that came true during the last sleep, and
  // makes a zero timeout still check once.
  return cond();
}

RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& input) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v.empty())
      vars.erase(k);
    else
      vars[k] = v;
  }
  std::vector<std::string> envs;
  for (auto& [k, v] : vars) envs.push_back(k + "=" + v);
  // These arrays borrow the characters of argv and envs, so envs must be complete first: growing
  // it later could move its strings. Both lists have to end with a null pointer.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  // With O_CLOEXEC the child keeps just the copies made by dup2 at 0, 1 and 2. Otherwise it would
  // also inherit the write end of its own input and never see that input end.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid;
  // posix_spawn does not search PATH, so argv[0] must be a usable path. It returns the error
  // number instead of setting errno.
  int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  // The child's pipe ends are closed here next: while this process held a write end of out or err,
  // the reads below would never reach the end.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn failed: " + argv[0]);
  if (!input.empty()) {
    ssize_t n = ::write(in[1], input.data(), input.size());
    (void)n;
  }
  ::close(in[1]);
  RunResult r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  // Counts the output pipes not yet at their end. Both are polled together, so a child that fills
  // one while the other is quiet does not stall. A background process that inherited the output
  // keeps the loop waiting until it closes it too.
  int open = 2;
  char buf[65536];
  while (open > 0) {
    ::poll(fds, 2, -1);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores a negative descriptor, so a finished pipe is not reported again.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by SIGKILL (9) gives 137, as a shell would report it.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

void ScopedEnv::set(const char* name, const char* value) {
  const char* old = std::getenv(name);
  // The old value is copied before the change, as the pointer from getenv may not outlive it. An
  // unset name is kept as nullopt, so that the destructor unsets it instead of leaving it empty.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  // Latest first, so a name set twice ends with its value from before both.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

// Both links are compared as the kernel gives them, so exe and cwd must be absolute paths with
// links resolved. Entries of /proc that are no process, or whose links may not be read, are not
// counted.
int processesRunning(const std::string& exe, const std::string& cwd) {
  int n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code e1, e2;
    auto x = std::filesystem::read_symlink(e.path() / "exe", e1);
    auto d = std::filesystem::read_symlink(e.path() / "cwd", e2);
    if (!e1 && !e2 && x == exe && d == cwd) ++n;
  }
  return n;
}

void killProcessesIn(const std::string& dir) {
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code e1;
    auto cwd = std::filesystem::read_symlink(e.path() / "cwd", e1).string();
    // The added slash keeps /tmp/ab from matching the folder /tmp/a.
    if (e1 || (cwd != dir && cwd.rfind(dir + "/", 0) != 0)) continue;
    int pid = std::atoi(e.path().filename().c_str());
    // /proc/self also has a cwd link, but its name converts to 0, and kill(0) would hit the test's
    // own process group. The test itself is spared even when it stands in dir.
    if (pid > 1 && pid != ::getpid()) ::kill(pid, SIGKILL);
  }
}

PortHolder::PortHolder(int port, bool reusePort, int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Has to be set before bind; a port is shared only when each of its listeners set the option.
  if (reusePort) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, backlog) == 0;
  // Reads the address back, because with port 0 the kernel picks the number during bind.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

PortHolder::~PortHolder() {
  ::close(fd_);
}

std::string programPath() {
  if (const char* p = std::getenv("PG_TEST_PROGRAM"); p && *p) return p;
  return PG_EXECUTABLE;
}
std::string helperPath(const std::string& name) {
  if (const char* p = std::getenv("PG_TEST_HELPERS"); p && *p) return std::string(p) + "/" + name;
  return std::string(PG_HELPERS_DIR) + "/" + name;
}
std::string sourceDir() {
  return PG_SOURCE_DIR;
}
std::string rootFolder() {
  const char* root = std::getenv("CORVANE_PLAYGROUND_ROOT");
  return root && *root ? root : sourceDir();
}

RunResult runCli(const std::vector<std::string>& args, const std::string& home,
                 std::map<std::string, std::string> env) {
  std::vector<std::string> argv = {programPath(), "--cli"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Set after the caller's entries, so these two win over the same names in env.
  env["CORVANE_PLAYGROUND_HOME"] = home;
  env["CORVANE_PLAYGROUND_ROOT"] = rootFolder();
  return run(argv, env);
}

// The secret goes in without JSON escaping, so it must not hold quotes or backslashes.
std::string credentialsJSON(const std::string& secret) {
  return "{\"format\": 1, \"admin\": {\"username\": \"admin\", \"password\": \"adminpw\", "
         "\"email\": \"admin@example.invalid\"}, \"database\": {\"name\": \"corvane\", "
         "\"user\": \"corvane\", \"password\": \"dbpw\", \"rootPassword\": \"rootpw\"}, "
         "\"joomlaSecret\": \"" +
         secret + "\", \"signInKey\": \"" + std::string(64, 'a') + "\"}\n";
}

}  // namespace pgtest
