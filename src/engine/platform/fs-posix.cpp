// POSIX side of the platform seam for files and volumes, shared by Linux and
// macOS.
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "engine/platform/platform.h"

namespace pg::platform {

int closeFd(int fd) {
  return ::close(fd);
}

Result<uint64_t> freeSpace(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return fail(fromErrno(errno, "statfs {}", path));
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace pg::platform
