// Linux side of the platform seam: /proc for process identity and groups,
// XDG for the data folder.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "engine/env.h"
#include "engine/fs.h"
#include "engine/platform/platform.h"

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

}  // namespace pg::platform
