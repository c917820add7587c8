/*
 * Reads Linux's /proc to find processes tied to a folder and to tell whether one has ended; each
 * answer is a snapshot that may be outdated at once.
 */
#include "support/supervisor.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>

namespace pgtest {

std::vector<int> processesIn(const std::string& dir) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    int pid = std::atoi(e->d_name);
    // atoi gives 0 for names that are not numbers, such as "self"; the test's own process is left
    // out.
    if (pid <= 0 || pid == ::getpid()) continue;
    std::string base = "/proc/" + std::to_string(pid);
    std::string cmd = readFile(base + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    char cwd[4096];
    ssize_t n = ::readlink((base + "/cwd").c_str(), cwd, sizeof cwd - 1);
    std::string where = n > 0 ? std::string(cwd, static_cast<size_t>(n)) : "";
    if (cmd.find(dir) != std::string::npos || where.starts_with(dir))
      out.push_back(pid);
  }
  if (d) ::closedir(d);
  return out;
}

std::string describeProcesses(const std::vector<int>& pids) {
  std::string out;
  for (int pid : pids) {
    std::string base = "/proc/" + std::to_string(pid);
    std::string stat = readFile(base + "/stat");
    // The command name in parentheses may itself contain ")", so the last one counts: in "42 (a)
    // b) S 1" the state S stands two characters after it.
    auto close = stat.rfind(')');
    std::string cmd = readFile(base + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    out += std::to_string(pid) + " " +
           (close == std::string::npos ? "?" : stat.substr(close + 2, 1)) + " " + cmd + "\n";
  }
  return out;
}

// An empty stat counts as ended, as does state Z.
bool gone(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return stat.empty() || close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

std::vector<std::string> asideFolders(const std::string& playgroundDir) {
  return namesIn(playgroundDir, "aside-");
}

}  // namespace pgtest
