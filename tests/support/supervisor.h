// The built program run in the background, for tests that kill it at a
// journaled step, and what such a test checks afterwards.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace pgtest {

// Runs the program with the arguments and extra environment entries
// ("NAME=value"), its output into logPath; killed (SIGKILL) at the end of
// its scope unless it was killed or ended before.
class Supervisor {
 public:
  Supervisor(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
             const std::string& logPath) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& e : extraEnv) ::putenv(const_cast<char*>(e.c_str()));
      int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv;
      std::string prog = programPath();
      argv.push_back(prog.data());
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(prog.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Supervisor() {
    if (pid_ > 0) kill();
  }
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  bool running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) return true;
    pid_ = -1;  // reaped: its number is never signalled again
    return false;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
  }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Waits for the end; the wait status.
  int wait() {
    if (pid_ > 0) ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// Processes whose command line or working folder lies in `dir`.
std::vector<int> processesIn(const std::string& dir);
// "<pid> <state> <command line>" of each, one per line, for messages.
std::string describeProcesses(const std::vector<int>& pids);
// Ended, or a zombie that nobody reaps (the killed supervisor was its parent).
bool gone(int pid);
// The names in a playground folder that begin with "aside-".
std::vector<std::string> asideFolders(const std::string& playgroundDir);

}  // namespace pgtest
