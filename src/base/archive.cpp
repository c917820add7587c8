// Unpacking over libarchive; see archive.h for the rules an archive meets.
//
// Every entry is placed relative to an open descriptor of the target folder:
// each folder on the way is opened without following a link (and made when
// missing), the file itself too. A path check on the cleaned
// name alone would still write through a link that already stands in the
// target; walking by descriptors cannot.
#include "base/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "base/fs.h"
#include "engine/platform/platform.h"
// Last: libarchive is opened at its first use (archive_lib.h).
#include "base/archive_calls.h"

namespace pg {

namespace {

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

using platform::Fd;

Error outside(std::string_view name) {
  return errorf("archive entry outside the target folder: {}", name);
}

std::string archiveText(struct archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown archive error";
}

std::vector<std::string> splitPath(std::string_view rel) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) parts.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// The failure of a step of unpacking the entry `name`: a link on the way is
// refused as leading outside; other failures keep their errno.
Error unpackError(const Error& e, std::string_view name) {
  if (e.sysErrno() == ELOOP) return outside(name);
  return fromErrno(e.sysErrno(), "unpack {}", name);
}

// Opens the folder made of the first `count` parts below root, making missing
// ones with mode 0755, never following a link.
[[nodiscard]] Result<Fd> openDirs(int root, const std::vector<std::string>& parts, size_t count,
                                  std::string_view name) {
  Fd cur;
  for (size_t i = 0; i < count; ++i) {
    auto next = platform::enterFolder(cur ? cur.get() : root, parts[i], 0755);
    if (!next) return fail(unpackError(next.error(), name));
    cur = std::move(*next);
  }
  if (!cur) {
    auto here = platform::enterFolder(root, ".", 0755);
    if (!here) return fail(unpackError(here.error(), name));
    cur = std::move(*here);
  }
  return cur;
}

[[nodiscard]] Status unpackFile(struct archive* a, struct archive_entry* e, int dir,
                                const std::string& leaf, std::string_view name) {
  auto fd = platform::replaceFileAt(dir, leaf, 0644);
  if (!fd) return fail(unpackError(fd.error(), name));
  const std::string shown(name);
  auto failed = [&](const Status& s) { return fail(unpackError(s.error(), name)); };
  la_int64_t end = 0;
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return fail(errorf("unpack {}: {}", name, archiveText(a)));
    if (auto s =
            platform::writeAllAt(fd->get(), std::string_view(static_cast<const char*>(buf), size),
                                 static_cast<uint64_t>(offset), shown);
        !s)
      return failed(s);
    end = offset + static_cast<la_int64_t>(size);
  }
  // A sparse file may end in a hole that no block covers.
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > end) {
    if (auto s =
            platform::setLength(fd->get(), static_cast<uint64_t>(archive_entry_size(e)), shown);
        !s)
      return failed(s);
  }
  const int perm = static_cast<int>(archive_entry_perm(e) & 0777);
  if (perm != 0)
    if (auto s = platform::setModeOf(fd->get(), perm | 0400, shown); !s) return failed(s);
  if (archive_entry_mtime_is_set(e)) {
    if (auto s = platform::setModified(fd->get(), archive_entry_mtime(e),
                                       archive_entry_mtime_nsec(e), shown);
        !s)
      return failed(s);
  }
  if (fd->close() != 0) return fail(fromErrno(errno, "unpack {}", name));
  return ok();
}

// Whether the entry's name followed by "/" begins with one of the prefixes.
bool wanted(const std::string& name, const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return true;
  const std::string slashed = name + "/";
  for (const auto& prefix : prefixes) {
    if (slashed.starts_with(prefix)) return true;
  }
  return false;
}

// A gzip-compressed tar archive opened for reading; anything else is refused.
Result<ArchivePtr> openGzipTar(const std::string& archive) {
  ArchivePtr a(archive_read_new());
  if (!a) return fail(Error::plain("out of memory opening an archive"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK) {
    int err = archive_errno(a.get());
    std::string text = fmt::format("open {}: {}", archive, archiveText(a.get()));
    return fail(err > 0 ? Error::fromErrno(err, fmt::format("open {}", archive))
                        : Error::plain(text));
  }
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return fail(errorf("open {}: not a gzip-compressed archive", archive));
  }
  return a;
}

}  // namespace

Status untarWith(const std::string& archive, const std::string& target,
                 const std::vector<std::string>& prefixes, const UnpackLimit& limit,
                 const StopCheck& stop) {
  uint64_t written = 0;
  if (stop) {
    if (auto s = stop(); !s) return s;
  }
  auto opened = openGzipTar(archive);
  if (!opened) return fail(opened.error());
  ArchivePtr a = std::move(*opened);

  const std::string root = cleanPath(target);
  const std::string rootSlash = root == "/" ? root : root + "/";
  if (auto s = makeDirs(root, 0755); !s) return s;
  auto rootFd = platform::openFolder(root);
  if (!rootFd) return fail(rootFd.error());

  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_RETRY (a damaged header that a reader could skip) ends the
    // unpacking too: the entry it leaves behind describes nothing.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return fail(errorf("read {}: {}", archive, archiveText(a.get())));
    if (limit.progress) {
      const la_int64_t read = archive_filter_bytes(a.get(), -1);
      if (read > 0) limit.progress(static_cast<uint64_t>(read));
    }

    const char* raw = archive_entry_pathname(e);
    if (raw == nullptr) return fail(errorf("read {}: an entry without a readable name", archive));
    std::string name = raw;
    if (name.starts_with("./")) name.erase(0, 2);
    if (!wanted(name, prefixes)) continue;

    // An absolute name would land inside the target only by accident of the
    // join; such an archive was not made for this and is refused outright.
    if (name.find('\0') != std::string::npos || name.starts_with("/")) return fail(outside(name));
    const std::string dest = cleanPath(joinPath(root, name));
    if (!(dest + "/").starts_with(rootSlash)) return fail(outside(name));
    const std::string rel = dest.size() > root.size() ? dest.substr(rootSlash.size()) : "";
    // The prefixes hold for where the entry lands, not only for how its name
    // begins: "site/../credentials.json" is no entry under "site/".
    if (!prefixes.empty() && !wanted(rel, prefixes)) continue;
    const auto parts = splitPath(rel);

    const bool link = archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr;
    const auto type = archive_entry_filetype(e);
    if (!link && type == AE_IFREG) {
      if (parts.empty()) return fail(errorf("unpack {}: the target folder is in the way", name));
      const la_int64_t declared = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
      const uint64_t size = declared > 0 ? static_cast<uint64_t>(declared) : 0;
      if (size > limit.bytes - written) {
        if (limit.tooMuch) return fail(limit.tooMuch(baseName(archive)));
        return fail(errorf("unpack {}: more than the {} bytes counted for it", name, limit.bytes));
      }
      written += size;
      auto dir = openDirs(rootFd->get(), parts, parts.size() - 1, name);
      if (!dir) return fail(dir.error());
      if (auto s = unpackFile(a.get(), e, dir->get(), parts.back(), name); !s) return s;
    } else if (!link && type == AE_IFDIR) {
      auto dir = openDirs(rootFd->get(), parts, parts.size(), name);
      if (!dir) return fail(dir.error());
      const int perm = static_cast<int>(archive_entry_perm(e) & 0777);
      if (perm != 0)
        if (auto s = platform::setModeOf(dir->get(), perm | 0700, name); !s)
          return fail(fromErrno(s.error().sysErrno(), "unpack {}", name));
    }
    // Links, devices, pipes and sockets are never made; their content (none,
    // for all but an odd hard link) is skipped with the next header.
  }
  return ok();
}

Status untar(const std::string& archive, const std::string& target, const StopCheck& stop) {
  return untarWith(archive, target, {}, {}, stop);
}

// ---------------------------------------------------------------------------
// Writing zip archives

namespace {

struct ZipSink {
  int fd = -1;
  int err = 0;  // the first failed write's errno
};

la_ssize_t zipWrite(struct archive*, void* data, const void* buf, size_t n) {
  auto* sink = static_cast<ZipSink*>(data);
  const char* p = static_cast<const char*>(buf);
  if (auto s = platform::writeAll(sink->fd, std::string_view(p, n), "zip"); !s) {
    if (sink->err == 0) sink->err = s.error().sysErrno() != 0 ? s.error().sysErrno() : EIO;
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

struct WriterFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

Error zipError(struct archive* a, const ZipSink& sink, std::string_view what) {
  if (sink.err != 0) return fromErrno(sink.err, "zip: {}", what);
  const char* msg = archive_error_string(a);
  return errorf("zip: {}: {}", what, msg ? msg : "failed");
}

}  // namespace

Status writeZip(int fd, const std::vector<ZipEntry>& entries, std::time_t mtime) {
  ZipSink sink{fd};
  std::unique_ptr<struct archive, WriterFree> a(archive_write_new());
  if (!a) return fail(Error::plain("zip: out of memory"));
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), 4096) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &sink, nullptr, zipWrite, nullptr, nullptr) != ARCHIVE_OK) {
    return fail(zipError(a.get(), sink, "open"));
  }
  std::optional<Error> first;
  for (const auto& ze : entries) {
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                           archive_entry_free);
    archive_entry_set_pathname_utf8(e.get(), ze.name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0600);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(ze.content.size()));
    archive_entry_set_mtime(e.get(), mtime, 0);
    bool good = archive_write_header(a.get(), e.get()) == ARCHIVE_OK;
    if (good && !ze.content.empty()) {
      good = archive_write_data(a.get(), ze.content.data(), ze.content.size()) ==
             static_cast<la_ssize_t>(ze.content.size());
    }
    if (good) good = archive_write_finish_entry(a.get()) == ARCHIVE_OK;
    if (!good && !first) first = zipError(a.get(), sink, ze.name);
  }
  bool closed = archive_write_close(a.get()) == ARCHIVE_OK;
  if (first) return fail(*first);
  if (!closed) return fail(zipError(a.get(), sink, "finish"));
  return ok();
}

}  // namespace pg
