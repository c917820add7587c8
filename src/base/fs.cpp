/*
 * Reads, replaces, copies and removes files and folder trees, mostly through the platform layer,
 * and does path arithmetic on text alone. The writing functions all end in writeReplacing, which
 * makes the parent folder, has the platform swap in the new text and flushes as much as its caller
 * asked for. The tree functions walk folders by recursion and look at each entry without following
 * links. No state is kept between calls, and failures travel up as Status or Result.
 */
#include "base/fs.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/platform/platform.h"

namespace pg {

// One 64 KiB buffer serves every read, so the view passed to chunk holds only until that call
// returns; a callback that needs the bytes later must copy them. Chunks handed out before a failed
// read are not taken back.
Status readChunks(const std::string& path, const std::function<void(std::string_view)>& chunk) {
  auto fd = platform::openForReading(path);
  if (!fd) return fail(fd.error());
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = platform::readSome(fd->get(), buf.data(), buf.size(), path);
    if (!n) return fail(n.error());
    if (*n == 0) return ok();
    chunk(std::string_view(buf.data(), *n));
  }
}

Result<std::string> readFile(const std::string& path) {
  std::string out;
  if (auto s = readChunks(path, [&](std::string_view c) { out.append(c); }); !s) {
    return fail(s.error());
  }
  return out;
}

// Tries to make the folder and takes EEXIST as the answer. A test beforehand would leave a gap in
// which another process could make it.
Result<bool> makeDirExclusive(const std::string& path, int mode) {
  auto made = platform::makeFolder(path, mode);
  if (made) return true;
  if (made.error().sysErrno() == EEXIST) return false;
  return fail(fromErrno(made.error().sysErrno(), "create {}", path));
}

// Works upwards by recursion until a folder exists: for "a/b" it asks for "a", then ".", and makes
// the missing ones on the way back. The root ends the climb because dirName("/") is "/" again.
Status makeDirs(const std::string& path, int mode) {
  if (path.empty()) return ok();
  if (auto info = platform::fileInfo(path, true)) {
    if (info->folder) return ok();
    return fail(fromErrno(ENOTDIR, "mkdir {}", path));
  }
  std::string parent = dirName(path);
  if (parent != path) {
    if (auto s = makeDirs(parent, mode); !s) return s;
  }
  // Another process may have made the folder since the check above, so EEXIST counts as success.
  if (auto s = platform::makeFolder(path, mode); !s && s.error().sysErrno() != EEXIST) return s;
  return ok();
}

Status writeRunFile(const std::string& path, std::string_view data, int mode) {
  return writeFileAtomic(path, data, mode, ".tmp", false);
}

Status writeRunFileIfChanged(const std::string& path, std::string_view data, int mode) {
  auto info = platform::fileInfo(path, false);
  // The cheap comparisons come first, so the file is read only when mode and size already match.
  // Links are not followed, so a link here is not regular and goes on to be replaced, as does a
  // file that cannot be read.
  if (info && info->regular && info->mode == mode && info->size == data.size()) {
    if (auto text = readFile(path); text && *text == data) return ok();
  }
  return writeRunFile(path, data, mode);
}

namespace {
[[nodiscard]] Status writeReplacing(const std::string& path, std::string_view data, int mode,
                                    std::string_view suffix, bool flush, bool flushFolder);
}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, int mode,
                       std::string_view suffix, bool flush) {
  return writeReplacing(path, data, mode, suffix, flush, flush);
}

Status writeFileWhole(const std::string& path, std::string_view data, int mode) {
  return writeReplacing(path, data, mode, ".tmp", true, false);
}

namespace {
Status writeReplacing(const std::string& path, std::string_view data, int mode,
                      std::string_view suffix, bool flush, bool flushFolder) {
  std::string dir = dirName(path);
  if (auto s = makeDirs(dir, 0700); !s) return s;
  // Two processes may write the same record at once (launcher.json has no
  // lock); replaceFile keeps each writer's text whole.
  if (auto s = platform::replaceFile(path + std::string(suffix), path, data, mode, flush); !s) {
    return s;
  }
  // The rename is a change to the folder, so this flush has to come after it to make the new name
  // last.
  if (flushFolder) platform::syncFolder(dir.empty() ? "." : dir);
  return ok();
}
}  // namespace

Result<std::vector<std::string>> listDir(const std::string& dir) {
  return platform::folderEntries(dir);
}

// A link whose target is gone still counts as existing, and a failed lookup of any kind reads as
// false.
bool pathExists(const std::string& path) {
  return platform::fileInfo(path, false).has_value();
}

bool isDir(const std::string& path) {
  auto info = platform::fileInfo(path, true);
  return info && info->folder;
}

// An absolute b does not win over a: "/x" and "/y" give "/x/y". Dots are left for cleanPath.
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

// Keeps a stack of parts: "a//b/../c/" pushes a and b, drops b at "..", pushes c and gives "a/c".
// Links are not consulted, so the result can name another place than the file system would reach.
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
      // Only a real name can be cancelled. A relative "../.." therefore keeps both parts, while
      // "/../x" becomes "/x" since nothing lies above the root.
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
  auto cwd = platform::workingFolder();
  return cleanPath(joinPath(cwd ? *cwd : "/", p));
}

// "a/b/" gives "b", and "/" stays "/" instead of becoming empty.
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t k = p.rfind('/');
  if (k == std::string_view::npos || p.size() == 1) return std::string(p);
  return std::string(p.substr(k + 1));
}

// "a/b/" gives "a", "/b" gives "/" and a bare "b" gives ".". makeDirs relies on "/" and "." being
// their own parents.
std::string dirName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  if (k == 0) return "/";
  return std::string(p.substr(0, k));
}

// ---------------------------------------------------------------------------
// Trees

namespace {

// rel is the path below the top of the tree and must equal an entry of leaveOut exactly, so
// entries carry no leading or trailing slash. A failure ends the copy and leaves what was already
// written.
[[nodiscard]] Status copyInto(const std::string& from, const std::string& to,
                              const std::string& rel, const std::set<std::string>& leaveOut) {
  if (auto s = makeDirs(to, 0755); !s) return s;
  auto names = listDir(from);
  if (!names) return fail(names.error());
  for (const auto& name : *names) {
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    if (leaveOut.count(childRel) != 0) continue;
    const std::string src = from + "/" + name;
    auto info = platform::fileInfo(src, false);
    if (!info) return fail(fromErrno(info.error().sysErrno(), "copy {}", src));
    if (info->folder) {
      if (auto s = copyInto(src, to + "/" + name, childRel, leaveOut); !s) return s;
    } else if (info->regular) {
      if (auto s = platform::copyFileBytes(src, to + "/" + name); !s) return s;
    }
  }
  return ok();
}

// Gives every entry the owner's write bit (folders also read and search, so
// that they can be walked), never following links.
void makeRemovable(const std::string& path) {
  auto info = platform::fileInfo(path, false);
  if (!info) return;
  const int perm = info->mode;
  if (info->folder) {
    // The removal below reports what it cannot remove.
    if ((perm & 0700) != 0700) (void)platform::setMode(path, perm | 0700);
    // Listing must follow the mode change, since a folder without the read bit could not be listed
    // before it.
    auto names = listDir(path);
    if (!names) return;
    for (const auto& n : *names) makeRemovable(path + "/" + n);
  } else if (info->regular && (perm & 0200) == 0) {
    // As above.
    (void)platform::setMode(path, perm | 0200);
  }
}

}  // namespace

Status copyTree(const std::string& from, const std::string& to,
                const std::set<std::string>& leaveOut, const StopCheck& stop) {
  if (stop) {
    if (auto s = stop(); !s) return s;
  }
  // The top path may itself be a link to a folder; links inside the tree are skipped.
  auto info = platform::fileInfo(from, true);
  if (!info) return fail(fromErrno(info.error().sysErrno(), "copy {}", from));
  if (!info->folder) return fail(errorf("copy {}: not a folder", from));
  return copyInto(from, to, "", leaveOut);
}

// Deleting an entry needs write permission on its folder, so modes are widened before the removal.
// A failure can leave the tree partly removed.
Status removeTree(const std::string& path) {
  makeRemovable(path);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(fromErrno(ec.value(), "remove {}", path));
  return ok();
}

Status readLines(const std::string& path, size_t maxLine,
                 const std::function<void(std::string)>& line) {
  // Holds the start of a line that runs across chunks: "ab" then "c\nd" yields "abc" and keeps
  // "d".
  std::string part;
  bool tooLong = false;
  Status read = platform::readFileChunks(path, {.regularOnly = true}, [&](std::string_view chunk) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      // The limit excludes the "\n": with maxLine 5, a held "abc" and a piece "de" pass, while
      // "def" makes 6 and stops the reading.
      if (part.size() + piece.size() > maxLine) {
        tooLong = true;
        return false;
      }
      part.append(piece);
      if (nl == std::string_view::npos) break;
      line(std::exchange(part, {}));
      chunk.remove_prefix(nl + 1);
    }
    return true;
  });
  // The start of an overlong line is dropped, and text ending in "\n" yields no extra empty line.
  if (!tooLong && !part.empty()) line(std::move(part));
  return read;
}

}  // namespace pg
