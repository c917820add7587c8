// POSIX side of the platform seam for files and volumes, shared by Linux and
// macOS.
#include <dlfcn.h>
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

Result<Fd> createFile(const std::string& path, int mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd) return fail(fromErrno(errno, "create {}", path));
  return fd;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fromErrno(n < 0 ? errno : ENOSPC, "write {}", path));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

Status syncFile(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return fail(fromErrno(errno, "sync {}", path));
  return ok();
}

Result<void*> openLibrary(const char* name, LibraryScope scope) {
  void* h = ::dlopen(name, RTLD_NOW | (scope == LibraryScope::kGlobal ? RTLD_GLOBAL : RTLD_LOCAL));
  if (h == nullptr) {
    const char* why = ::dlerror();
    return fail(errorf("open {}: {}", name, why != nullptr ? why : "unknown failure"));
  }
  return h;
}

void* librarySymbol(void* library, const char* name) {
  return ::dlsym(library, name);
}

Result<uint64_t> freeSpace(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return fail(fromErrno(errno, "statfs {}", path));
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace pg::platform
