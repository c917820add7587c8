// POSIX side of the platform seam for files and volumes, shared by Linux and
// macOS.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "engine/platform/platform.h"

namespace pg::platform {

int closeFd(int fd) {
  return ::close(fd);
}

Result<std::string> makeTempFolder(const std::string& pattern) {
  std::string path = pattern;
  if (::mkdtemp(path.data()) == nullptr) return fail(fromErrno(errno, "mkdtemp {}", pattern));
  return path;
}

Result<Fd> lockExclusive(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(fromErrno(errno, "open {}", path));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(fromErrno(errno, "lock {}", path));
  }
  return fd;
}

Result<uint64_t> freeSpace(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return fail(fromErrno(errno, "statfs {}", path));
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace pg::platform
