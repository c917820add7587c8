// POSIX side of the platform seam for files and volumes, shared by Linux and
// macOS.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "engine/platform/platform.h"

namespace pg::platform {

// Wraps the POSIX file calls for the engine: descriptors, whole-file reads and writes, copies,
// folders, links and shared libraries. A failed call usually becomes an error carrying errno and
// the path, while helpers that answer bool, or nothing, drop the reason. Descriptors travel in Fd,
// so an early return closes them. Atomic replacement runs in a fixed order: lockedTemp opens,
// locks and empties the temporary file, a writer fills it, and finishReplace renames it while the
// lock is still held. Both ways of reading file facts, by path and by descriptor, end in infoOf.
int closeFd(int fd) {
  return ::close(fd);
}

// mkdtemp overwrites the trailing X characters in place, so it works on a copy; the untouched
// pattern is still there for the error message.
Result<std::string> makeTempFolder(const std::string& pattern) {
  std::string path = pattern;
  if (::mkdtemp(path.data()) == nullptr) return fail(fromErrno(errno, "mkdtemp {}", pattern));
  return path;
}

// Opening does not truncate, so a process that is still waiting for the lock leaves the file's
// content alone. Closing the returned Fd gives the lock up.
Result<Fd> lockExclusive(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(fromErrno(errno, "open {}", path));
  // A signal can interrupt the wait; only that case goes round again.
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

// A single write may take only part of the data, so the loop drops what was taken and goes on with
// the rest: if 10 bytes are offered and 4 taken, the next call offers the last 6. On failure the
// bytes already written stay in the file.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing sets no errno, so it is reported as a full disk; this also keeps
    // the loop from spinning without progress.
    if (n <= 0) return fail(fromErrno(n < 0 ? errno : ENOSPC, "write {}", path));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

Status syncFile(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return fail(fromErrno(errno, "sync {}", path));
  return ok();
}

void startWriteback(int fd, uint64_t offset, uint64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)length;
#endif
}

// ---------------------------------------------------------------------------
// Files: what the file helpers, the archives and the site operations need.

namespace {
// Declared ahead because openedFileInfo uses it before its definition further down.
FileInfo infoOf(const struct stat& st);
}  // namespace

Result<FileInfo> openedFileInfo(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(fromErrno(errno, "stat {}", path));
  return infoOf(st);
}

Result<Fd> openForReading(const std::string& path, bool followLink) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
  if (!fd) return fail(fromErrno(errno, "open {}", path));
  return fd;
}

// A result shorter than size is no sign of the end; callers must go on until they get 0.
Result<size_t> readSome(int fd, char* buf, size_t size, const std::string& path) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(fromErrno(errno, "read {}", path));
  }
}

// Finds the next data with SEEK_DATA, then rounds the distance down to whole granules counted from
// `at`, not from the file's start. With at 1000, granule 512 and data at 3000, the distance 2000
// holds 3 granules, so the answer is 2536 and the data lies inside the next granule. A granule of
// 0 skips nothing.
Result<uint64_t> skipHole(int fd, uint64_t at, uint64_t granule, const std::string& path) {
  off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
  // ENXIO means no data follows `at`, so the file's end serves as the place to skip towards.
  if (data < 0 && errno == ENXIO) data = ::lseek(fd, 0, SEEK_END);
  if (data < 0) {
    // The file system does not support the query: the position is put back at `at`, and the caller
    // reads the hole as ordinary zeros.
    if (errno == EINVAL || errno == EOPNOTSUPP) {
      if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) >= 0) return at;
    }
    return fail(fromErrno(errno, "seek {}", path));
  }
  uint64_t to = at;
  if (static_cast<uint64_t>(data) > at && granule > 0)
    to = at + (static_cast<uint64_t>(data) - at) / granule * granule;
  // The SEEK_DATA probe moved the file position, so it has to be set even when nothing is skipped.
  if (::lseek(fd, static_cast<off_t>(to), SEEK_SET) < 0)
    return fail(fromErrno(errno, "seek {}", path));
  return to;
}

// pwrite leaves the descriptor's own position alone, so the offset has to advance together with
// the data after a partial write.
Status writeAllAt(int fd, std::string_view data, uint64_t offset, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fromErrno(errno, "write {}", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return ok();
}

// Unlike the mode given to open, the mode set here is not reduced by the umask.
Status setModeOf(int fd, int mode, const std::string& path) {
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(fromErrno(errno, "chmod {}", path));
  return ok();
}

Status setMode(const std::string& path, int mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return fail(fromErrno(errno, "chmod {}", path));
  }
  return ok();
}

Status setLength(int fd, uint64_t length, const std::string& path) {
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    return fail(fromErrno(errno, "truncate {}", path));
  }
  return ok();
}

Status setModified(int fd, int64_t seconds, long nanos, const std::string& path) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = nanos;
  times[1] = times[0];
  if (::futimens(fd, times) != 0) return fail(fromErrno(errno, "touch {}", path));
  return ok();
}

Status makeFolder(const std::string& path, int mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return fail(fromErrno(errno, "mkdir {}", path));
  }
  return ok();
}

bool removeEmptyFolder(const std::string& path) {
  return ::rmdir(path.c_str()) == 0;
}

// The names are sorted because readdir promises no order; callers get the same sequence for the
// same content.
Result<std::vector<std::string>> folderEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(fromErrno(errno, "read {}", dir));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Saved first, since closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(fromErrno(err, "read {}", dir));
  std::sort(names.begin(), names.end());
  return names;
}

// Tries copy_file_range first and falls back to a read and write loop for the rest of the file. A
// failed copy leaves `to` behind, emptied or partly filled; removing it is up to the caller.
Status copyFileBytes(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return fail(fromErrno(errno, "copy {}", from));
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return fail(fromErrno(errno, "copy {} to {}", from, to));
  auto failed = [&](int e) { return fail(fromErrno(e, "copy {} to {}", from, to)); };
  Status result = ok();
  bool plain = false;
  for (;;) {
    // Null offsets make the kernel use and advance both descriptors' own positions, so a switch to
    // plain reads in mid-copy carries on exactly where the kernel stopped.
    ssize_t n = plain ? 0 : ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    // These errors say that the kernel cannot copy between these two files, not that the copy
    // itself failed, so the same round goes straight on to read.
    if (!plain && n < 0 &&
        (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      plain = true;
    }
    if (plain) {
      char buf[65536];
      n = ::read(in.get(), buf, sizeof buf);
      if (n > 0) {
        // writeAll names only the target, so its errno is taken out and wrapped again with both
        // paths.
        if (auto s = writeAll(out.get(), std::string_view(buf, static_cast<size_t>(n)), to); !s) {
          result = failed(s.error().sysErrno());
          break;
        }
        continue;
      }
    }
    // Zero is the end of the input in either way of copying.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result = failed(errno);
      break;
    }
  }
  in.reset();
  // The close runs in any case, but its failure is reported only when nothing failed earlier, so
  // the first cause is kept.
  if (out.close() != 0 && result) result = failed(errno);
  return result;
}

namespace {
// Opens tmp for writing, locked against another writer of the same name, and
// given `mode`; truncated to nothing.
Result<Fd> lockedTemp(const std::string& tmp, mode_t m) {
  Fd fd;
  for (;;) {
    // No O_TRUNC here: another writer may hold the lock and still be filling this file, and
    // opening must not empty it. Truncation waits until the lock is held.
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, m));
    if (!fd && errno == ELOOP && ::unlink(tmp.c_str()) == 0) continue;  // a planted link
    if (!fd) return fail(fromErrno(errno, "open {}", tmp));
    // After an interrupted wait the file is opened anew; reset closes the earlier descriptor.
    if (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      break;  // a file system without locks: write as before
    }
    struct stat mine, named;
    // The lock belongs to the inode, not to the name. If writer A renames the file while B waits,
    // B ends up with a lock on what is now the finished file at the target path; emptying it would
    // destroy A's result. Device and inode must therefore match what the name leads to now.
    if (::fstat(fd.get(), &mine) == 0 && ::stat(tmp.c_str(), &named) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
      break;
    }
    // the previous holder renamed it meanwhile: start afresh
  }
  const char* what = nullptr;
  if (::ftruncate(fd.get(), 0) != 0) {
    what = "truncate";
  } else if (::fchmod(fd.get(), m) != 0) {
    // The mode of a file that already existed is not changed by open.
    what = "chmod";
  }
  if (what != nullptr) {
    // Kept before unlink, which may overwrite errno.
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(fromErrno(e, "{} {}", what, tmp));
  }
  return fd;
}

// Renames the written tmp over path (still locked; closing releases the
// lock), or removes tmp with the failure.
Status finishReplace(Fd& fd, const std::string& tmp, const std::string& path, Status written,
                     bool flush) {
  // The steps form a chain in which the first failure ends the sequence, so a file that was not
  // fully written or flushed never reaches the rename.
  int e = 0;
  const char* what = nullptr;
  if (!written) {
    e = written.error().sysErrno();
    what = "write";
  } else if (flush && ::fsync(fd.get()) != 0) {
    e = errno;
    what = "sync";
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    e = errno;
    what = "rename";
  }
  if (what == nullptr) return ok();  // with flush, the text is on disk already
  ::unlink(tmp.c_str());
  // The name is removed before the lock is released, so a writer waiting on this file finds that
  // the name no longer matches and starts over.
  fd.reset();
  return fail(fromErrno(e, "{} {}", what, tmp));
}
}  // namespace

Status replaceFile(const std::string& tmp, const std::string& path, std::string_view data, int mode,
                   bool flush) {
  auto fd = lockedTemp(tmp, static_cast<mode_t>(mode));
  if (!fd) return fail(fd.error());
  // The write runs while the arguments are evaluated; its failure arrives in finishReplace as
  // `written`, which then cleans up.
  return finishReplace(*fd, tmp, path, writeAll(fd->get(), data, tmp), flush);
}

Status replaceFileWithZeros(const std::string& tmp, const std::string& path, size_t size,
                            int mode) {
  auto fd = lockedTemp(tmp, static_cast<mode_t>(mode));
  if (!fd) return fail(fd.error());
  Status written = ok();
#if defined(__linux__)
  // Blocks allocated as unwritten extents: they read as zeros and hold the
  // space like written ones, without writing (and later flushing) the bytes.
  int r = ::posix_fallocate(fd->get(), 0, static_cast<off_t>(size));
  // posix_fallocate returns its error number instead of setting errno. On success the file already
  // has its full length, so only the rename is left.
  if (r == 0) return finishReplace(*fd, tmp, path, ok(), false);
  // These two mean that allocation is not possible here, and the zeros are written below instead.
  // A size of 0 also gives EINVAL; the loop then writes nothing and an empty file is put in place.
  // Other errors, such as a full disk, are final.
  if (r != EOPNOTSUPP && r != EINVAL) written = fail(fromErrno(r, "allocate"));
#endif
  if (written) {
    static const std::string kZeros(64 * 1024, '\0');
    // Writes blocks of at most 64 KiB: a size of 150000 goes out as 65536, 65536 and 18928 bytes.
    for (size_t left = size; left > 0 && written;) {
      size_t n = std::min(left, kZeros.size());
      written = writeAll(fd->get(), std::string_view(kZeros).substr(0, n), tmp);
      left -= n;
    }
  }
  return finishReplace(*fd, tmp, path, written, false);
}

Result<Fd> openFolder(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(fromErrno(errno, "open {}", path));
  return fd;
}

// `name` should be a single path component, since O_NOFOLLOW guards only the last one.
Result<Fd> enterFolder(int dir, const std::string& name, int mode) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fail(fromErrno(errno, "open {}", name));
    // EEXIST is accepted because another process may have made the folder after the check; the
    // open below decides whether what is there is usable.
    if (::mkdirat(dir, name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return fail(fromErrno(errno, "open {}", name));
    }
  } else if (S_ISLNK(st.st_mode)) {
    // Answered here because opening a link with O_DIRECTORY and O_NOFOLLOW together may report
    // ENOTDIR, and callers are to see ELOOP.
    return fail(fromErrno(ELOOP, "open {}", name));
  }
  // O_NOFOLLOW still matters after the check above: a link put there in between makes the open
  // fail instead of being entered.
  Fd next(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!next) return fail(fromErrno(errno, "open {}", name));
  return next;
}

// `mode` counts only for a file made here. One that was already there has been set to 0600, so a
// caller that wants other bits sets them afterwards.
Result<Fd> replaceFileAt(int dir, const std::string& name, int mode) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(fromErrno(ELOOP, "create {}", name));
    // A mode it cannot change fails the open below.
    if (S_ISREG(st.st_mode)) (void)::fchmodat(dir, name.c_str(), 0600, 0);
  }
  Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                 static_cast<mode_t>(mode)));
  if (!fd) return fail(fromErrno(errno, "create {}", name));
  return fd;
}

Result<void*> openLibrary(const char* name, LibraryScope scope) {
  // RTLD_NOW resolves the library's undefined functions at once, so one that cannot be satisfied
  // fails here and not at a later call.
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
  // f_bavail leaves out blocks reserved for root and is counted in units of f_frsize: 1000 blocks
  // of 4096 bytes give 4096000. Both are widened first so that the product is computed in 64 bits.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

// ---------------------------------------------------------------------------
// Files: what the lock, the records, the event files and the logs need.

namespace {

FileInfo infoOf(const struct stat& st) {
  FileInfo f;
  f.regular = S_ISREG(st.st_mode);
  f.folder = S_ISDIR(st.st_mode);
  f.size = static_cast<uint64_t>(st.st_size);
  f.modified = static_cast<int64_t>(st.st_mtime);
  f.modifiedNanos = st.st_mtim.tv_nsec;
  f.owner = static_cast<unsigned>(st.st_uid);
  // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644.
  f.mode = static_cast<int>(st.st_mode & 07777);
  f.device = static_cast<uint64_t>(st.st_dev);
  f.inode = static_cast<uint64_t>(st.st_ino);
  return f;
}

}  // namespace

bool folderWritable(const std::string& path) {
  // Making an entry in a folder takes search permission as well as write permission, hence both
  // bits.
  return ::access(path.c_str(), W_OK | X_OK) == 0;
}

Result<FileInfo> fileInfo(const std::string& path, bool followLink) {
  struct stat st;
  int rc = followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fail(fromErrno(errno, "stat {}", path));
  return infoOf(st);
}

Result<Fd> openForWriting(const std::string& path, WriteOpen how, int mode, bool followLink) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  switch (how) {
    case WriteOpen::kNew:
      // With O_EXCL a link at the end of the path counts as existing, so followLink makes no
      // difference for kNew.
      flags |= O_EXCL;
      break;
    case WriteOpen::kEmptied:
      flags |= O_TRUNC;
      break;
    case WriteOpen::kAppend:
      flags |= O_APPEND;
      break;
  }
  Fd fd(::open(path.c_str(), flags, static_cast<mode_t>(mode)));
  if (!fd) return fail(fromErrno(errno, "open {}", path));
  // A file that was there keeps its own mode through O_TRUNC.
  if (how == WriteOpen::kEmptied) (void)::fchmod(fd.get(), static_cast<mode_t>(mode));
  return fd;
}

Status writeNewFile(const std::string& path, std::string_view data, int mode, bool flush) {
  auto fd = openForWriting(path, WriteOpen::kNew, mode);
  // Returns before the cleanup below, so a file that was already there is never unlinked. The
  // errno is wrapped again to say "create" instead of "open".
  if (!fd) return fail(fromErrno(fd.error().sysErrno(), "create {}", path));
  Status s = writeAll(fd->get(), data, path);
  // The flush needs the descriptor open, so it comes before the close. Close is checked too,
  // because some file systems report a failed write only then.
  if (s && ((flush && ::fsync(fd->get()) != 0) || fd->close() != 0)) {
    s = fail(fromErrno(errno, "write {}", path));
  }
  // The write's failure is the answer; a leftover is swept later.
  if (!s) (void)::unlink(path.c_str());
  return s;
}

bool appendOnce(const std::string& path, std::string_view text, std::string_view ifEmpty,
                bool followLink) {
  auto fd = openForWriting(path, WriteOpen::kAppend, 0600, followLink);
  if (!fd) return false;
  std::string whole;
  // The joined text lives in `whole`, declared outside the if, because `text` goes on pointing
  // into it until the write.
  if (struct stat st; !ifEmpty.empty() && ::fstat(fd->get(), &st) == 0 && st.st_size == 0) {
    whole.reserve(ifEmpty.size() + text.size());
    whole.append(ifEmpty).append(text);
    text = whole;
  }
  // A partial write is not continued: a second call could land after another process's line. It
  // counts as failure, though part of the text may be in the file.
  return ::write(fd->get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

Status readFileChunks(const std::string& path, const ReadOptions& options,
                      const std::function<bool(std::string_view)>& chunk, FileInfo* info) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (options.followLink ? 0 : O_NOFOLLOW);
  Fd fd(::open(path.c_str(), flags));
  if (!fd) return fail(fromErrno(errno, "open {}", path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(fromErrno(errno, "stat {}", path));
  // Filled before the regularOnly check, so a caller also learns what the path was when it is
  // refused.
  if (info != nullptr) *info = infoOf(st);
  if (options.regularOnly && !S_ISREG(st.st_mode)) {
    return fail(errorf("read {}: not a regular file", path));
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fromErrno(errno, "read {}", path));
    // The view points into a buffer that the next read overwrites, so `chunk` must copy what it
    // wants to keep. Stopping early by answering false is a success, like reaching the end.
    if (n == 0 || !chunk(std::string_view(buf.data(), static_cast<size_t>(n)))) return ok();
  }
}

bool removeFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0;
}

Status linkFile(const std::string& existing, const std::string& newPath) {
  if (::link(existing.c_str(), newPath.c_str()) != 0) {
    return fail(fromErrno(errno, "link {}", newPath));
  }
  return ok();
}

Status renameFile(const std::string& from, const std::string& to) {
  // An existing file at `to` is replaced. Both names must be on the same file system; otherwise
  // the call fails with EXDEV.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(fromErrno(errno, "rename {}", from));
  return ok();
}

void syncFolder(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The record itself is on disk already; the folder's entry is a bonus.
  if (fd) (void)::fsync(fd.get());
}

Result<std::string> resolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return fail(fromErrno(errno, "resolve {}", path));
  return std::string(buf);
}

Result<std::string> workingFolder() {
  char buf[PATH_MAX];
  // A path longer than the buffer makes getcwd fail instead of being cut off.
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return fail(fromErrno(errno, "cannot determine the working folder"));
  }
  return std::string(buf);
}

Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return fail(fromErrno(errno, "resolve {}", path));
  }
  return std::string(buf);
}

}  // namespace pg::platform
