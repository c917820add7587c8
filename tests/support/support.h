// Shared test fixtures: temporary folders, small file helpers, waiting for a
// condition, and running a program with its output captured.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pgtest {

// A fresh folder under $TMPDIR (or /tmp), removed with its content at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "pgtest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes a file, making its folders (mode 0755 folders, 0644 file by default).
void writeFile(const std::string& path, const std::string& content, int mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// The lines of a text, without their line feeds (no empty last line).
std::vector<std::string> splitLines(const std::string& text);
// The permission bits of a path (links not followed); -1 when it is missing.
int modeOf(const std::string& path);
// The names in a folder that begin with prefix, sorted (none when it is
// missing).
std::vector<std::string> namesIn(const std::string& dir, const std::string& prefix = "");

// Polls every 10 ms until cond() holds or the timeout passes; returns cond().
bool waitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};
// Runs argv[0] with the arguments; `env` entries are added to (or replace)
// the test's own environment, an entry with an empty value removes it.
RunResult run(const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& env = {}, const std::string& input = "");

// Sets (or, with a null value, unsets) environment variables for one scope
// and puts the earlier values back at its end.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const char* name, const char* value) { set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const char* name, const char* value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// How many processes run the executable `exe` in the working folder `cwd`.
int processesRunning(const std::string& exe, const std::string& cwd);

// Sends SIGKILL to every process whose working folder lies in `dir`: the
// last line of defence of a test that started children and failed before
// it could stop them.
void killProcessesIn(const std::string& dir);

// A TCP listener on 127.0.0.1 held for its lifetime (port 0: any free one),
// standing in for another program on a port. It binds as servers do
// (SO_REUSEADDR, so a port in TIME-WAIT is no obstacle); with reusePort also
// as Caddy does, so that a second listener can share the port with it.
class PortHolder {
 public:
  explicit PortHolder(int port = 0, bool reusePort = false, int backlog = 4);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // The listening socket, for a test that serves on it.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// A credentials.json with every member present (a record that lacks one is
// refused); `secret` is its joomlaSecret, so tests can tell records apart.
std::string credentialsJSON(const std::string& secret = "s3cret");

// The built program and the folder of the helper programs.
std::string programPath();
std::string helperPath(const std::string& name);
std::string sourceDir();
// The bundle and runtime the program runs with: CORVANE_PLAYGROUND_ROOT (the
// root the harness stages), else the source tree's.
std::string rootFolder();
// Runs the built program's command line (--cli args...) on the home folder
// and rootFolder(), with `env` added as run() adds it.
RunResult runCli(const std::vector<std::string>& args, const std::string& home,
                 std::map<std::string, std::string> env = {});

}  // namespace pgtest
