/*
 * Wraps POSIX file calls for reading, replacing, listing, copying and removing files, with path
 * helpers that work on text alone. Failures come back as a Status or Result carrying the errno and
 * the path. The three public writers differ only in what they pass to writeReplacing, which fills
 * a locked temporary file beside the target and renames it into place. copyTree and removeTree
 * check or prepare the top path, then walk downward by recursion without following links they meet
 * below it. No state is kept between calls.
 */
#include "engine/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "engine/disk.h"

namespace pg {

// The view handed to `chunk` points into a buffer that the next read overwrites, so a callback
// must copy what it keeps. Without short reads, a file of 150000 bytes arrives as 65536, 65536 and
// 18928. A read error can come after some pieces were already delivered.
Status readChunks(const std::string& path, const std::function<void(std::string_view)>& chunk) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fromErrno(errno, "open {}", path));
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may set errno itself.
      int e = errno;
      ::close(fd);
      return fail(fromErrno(e, "read {}", path));
    }
    if (n == 0) break;
    chunk(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return ok();
}

Result<std::string> readFile(const std::string& path) {
  std::string out;
  if (auto s = readChunks(path, [&](std::string_view c) { out.append(c); }); !s) {
    return fail(s.error());
  }
  return out;
}

// True means this very call made the folder, false that something already has the name. mkdir
// decides this in one step, so of several processes trying the same name just one gets true.
Result<bool> makeDirExclusive(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return true;
  if (errno == EEXIST) return false;
  return fail(fromErrno(errno, "create {}", path));
}

// Missing parents are made first, each with the same `mode` (less the umask); folders that exist
// keep theirs.
Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(fromErrno(ENOTDIR, "mkdir {}", path));
  }
  std::string parent = dirName(path);
  // dirName gives "/" for "/" and "." for ".", which ends the recursion.
  if (parent != path) {
    if (auto s = makeDirs(parent, mode); !s) return s;
  }
  // EEXIST is accepted because another process may make the folder between the stat above and this
  // call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(fromErrno(errno, "mkdir {}", path));
  }
  return ok();
}

// Still replaced by rename, so readers see the old or the new text, but nothing is synced: after a
// power loss the new text may be gone.
Status writeRunFile(const std::string& path, std::string_view data, mode_t mode) {
  return writeFileAtomic(path, data, mode, ".tmp", false);
}

namespace {
[[nodiscard]] Status writeReplacing(const std::string& path, std::string_view data, mode_t mode,
                                    std::string_view suffix, bool flush, bool flushFolder);
}  // namespace

// Syncs the text but not the folder, so a crash soon afterwards may bring back the previous file.
Status writeFileWhole(const std::string& path, std::string_view data, mode_t mode) {
  return writeReplacing(path, data, mode, ".tmp", true, false);
}

// With `flush` both the text and the folder entry are synced before returning.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::string_view suffix, bool flush) {
  return writeReplacing(path, data, mode, suffix, flush, flush);
}

namespace {
// `path` itself is touched only by the rename, so a failure before it leaves the old file as it
// was. Writers exclude each other through the temporary name, so those sharing a path must also
// pass the same `suffix`.
Status writeReplacing(const std::string& path, std::string_view data, mode_t mode,
                      std::string_view suffix, bool flush, bool flushFolder) {
  std::string dir = dirName(path);
  if (auto s = makeDirs(dir, 0700); !s) return s;
  std::string tmp = path + std::string(suffix);
  // Two processes may write the same record at once (launcher.json has no
  // lock). Each holds an exclusive lock on the temporary file while it fills
  // and renames it, and makes sure the file it locked is still the one under
  // that name, so a rename never puts another writer's half-written text in
  // place. A stale file left by a crash is simply taken over.
  int fd = -1;
  for (;;) {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno == ELOOP && ::unlink(tmp.c_str()) == 0) continue;  // a planted link
    if (fd < 0) return fail(fromErrno(errno, "open {}", tmp));
    if (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) {
        ::close(fd);
        continue;
      }
      break;  // a file system without locks: write as before
    }
    struct stat mine, named;
    // If the previous holder renamed its file while this one waited in flock, `fd` now refers to
    // the file published at `path`; writing to it would change the live file in place.
    if (::fstat(fd, &mine) == 0 && ::stat(tmp.c_str(), &named) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
      break;
    }
    ::close(fd);  // the previous holder renamed it meanwhile: start afresh
  }
  // `e` is taken by value before unlink and close can change errno. The name is removed while the
  // lock is still held.
  auto bail = [&](int e, std::string_view what) {
    ::unlink(tmp.c_str());
    ::close(fd);
    return fail(fromErrno(e, "{} {}", what, tmp));
  };
  // Emptied only now, not with O_TRUNC at open, which would wipe the text of a writer still
  // holding the lock.
  if (::ftruncate(fd, 0) != 0) return bail(errno, "truncate");
  // The mode of a file that already existed is not changed by open.
  if (::fchmod(fd, mode) != 0) return bail(errno, "chmod");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return bail(errno, "write");
    }
    off += static_cast<size_t>(n);
  }
  // Must come before the rename; otherwise a crash could leave the final name on a file whose text
  // never reached the disk.
  if (flush && ::fsync(fd) != 0) return bail(errno, "sync");
  // Renamed while still locked; closing releases the lock.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return bail(errno, "rename");
  ::close(fd);  // the text is already on disk (fsync above)
  if (!flushFolder) return ok();
  // Syncing the folder makes the rename itself durable. The new file is already in place, so
  // trouble here is not reported.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok();
}
}  // namespace

Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(fromErrno(errno, "read {}", dir));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(fromErrno(err, "read {}", dir));
  std::sort(names.begin(), names.end());
  return names;
}

// Does not follow links, so a dangling link counts as existing. Any lstat failure, a forbidden
// folder included, reads as false.
bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An absolute `b` does not replace `a`: "x/" and "/y" give "x/y". Only an empty `a` leaves `b`
// unchanged.
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

// Works on the text without looking at the disk, so ".." after a link drops the link's name.
// "/a/../../b" becomes "/b", as nothing lies above the root, while "a/../../b" becomes "../b".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string absolutePath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return cleanPath(p);
  char buf[4096];
  const char* cwd = ::getcwd(buf, sizeof buf);
  // When getcwd fails, for instance because the folder was deleted, a relative path is resolved
  // against "/".
  return cleanPath(joinPath(cwd ? cwd : "/", p));
}

std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t k = p.rfind('/');
  if (k == std::string_view::npos || p.size() == 1) return std::string(p);
  return std::string(p.substr(k + 1));
}

// "/a/b/" gives "/a", "/a" gives "/", and a bare name gives ".".
std::string dirName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  if (k == 0) return "/";
  return std::string(p.substr(0, k));
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

// ---------------------------------------------------------------------------
// Trees

namespace {

// Refuses a link at either end. The source's mode is not carried over: a new file gets 0644 less
// the umask.
[[nodiscard]] Status copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return fail(fromErrno(errno, "copy {}", from));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(fromErrno(e, "copy {} to {}", from, to));
  }
  Status result = ok();
  bool plain = false;
  for (;;) {
    // Null offsets make the call advance both descriptors, so the plain loop can take over midway
    // without repeating or losing bytes.
    ssize_t n = plain ? 0 : ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (!plain && n < 0 &&
        (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      plain = true;
    }
    if (plain) {
      char buf[65536];
      n = ::read(in, buf, sizeof buf);
      if (n > 0) {
        const char* p = buf;
        ssize_t left = n;
        while (left > 0) {
          ssize_t w = ::write(out, p, static_cast<size_t>(left));
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) {
            result = fail(fromErrno(errno, "copy {} to {}", from, to));
            break;
          }
          p += w;
          left -= w;
        }
        // The break above leaves only the write loop; this one ends the copy.
        if (!result) break;
        continue;
      }
    }
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail(fromErrno(errno, "copy {} to {}", from, to));
      break;
    }
  }
  ::close(in);
  // Some file systems report a failed write only at close; an earlier error is kept.
  if (::close(out) != 0 && result) result = fail(fromErrno(errno, "copy {} to {}", from, to));
  return result;
}

// Merges into an existing `to`: same-named files are overwritten, others stay. Links, sockets and
// devices are passed over silently.
[[nodiscard]] Status copyInto(const std::string& from, const std::string& to,
                              const std::string& rel, const std::set<std::string>& leaveOut) {
  if (auto s = makeDirs(to, 0755); !s) return s;
  auto names = listDir(from);
  if (!names) return fail(names.error());
  for (const auto& name : *names) {
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    // `leaveOut` is matched against the path below the top folder, such as "a/b"; a folder listed
    // there is skipped with everything in it.
    if (leaveOut.count(childRel) != 0) continue;
    const std::string src = from + "/" + name;
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) return fail(fromErrno(errno, "copy {}", src));
    if (S_ISDIR(st.st_mode)) {
      if (auto s = copyInto(src, to + "/" + name, childRel, leaveOut); !s) return s;
    } else if (S_ISREG(st.st_mode)) {
      if (auto s = copyFile(src, to + "/" + name); !s) return s;
    }
  }
  return ok();
}

// Gives every entry the owner's write bit (folders also read and search, so
// that they can be walked), never following links.
void makeRemovable(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  mode_t perm = st.st_mode & 07777;
  if (S_ISDIR(st.st_mode)) {
    // Must precede listDir, which cannot read a folder without the owner's read bit.
    if ((perm & 0700) != 0700) (void)::chmod(path.c_str(), perm | 0700);
    auto names = listDir(path);
    if (!names) return;
    for (const auto& n : *names) makeRemovable(path + "/" + n);
  } else if ((perm & 0200) == 0) {
    (void)::chmod(path.c_str(), perm | 0200);
  }
}

}  // namespace

Status copyTree(const std::string& from, const std::string& to,
                const std::set<std::string>& leaveOut) {
  if (auto s = interruption(); !s) return s;
  struct stat st;
  // stat follows links, so `from` may itself be a link to a folder, unlike the entries below it.
  if (::stat(from.c_str(), &st) != 0) return fail(fromErrno(errno, "copy {}", from));
  if (!S_ISDIR(st.st_mode)) return fail(errorf("copy {}: not a folder", from));
  return copyInto(from, to, "", leaveOut);
}

// A path that does not exist counts as removed. After a failure part of the tree may already be
// gone.
Status removeTree(const std::string& path) {
  makeRemovable(path);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(fromErrno(ec.value(), "remove {}", path));
  return ok();
}

}  // namespace pg
