// Writing gzip-compressed tar archives of folder trees with libarchive.
//
// The archive is ustar wherever ustar can say it; a name longer than ustar's
// 255 bytes gets a pax extended header instead of failing the backup
// (libarchive's "restricted pax" writer). Times are written to the second so
// the headers stay plain ustar in every other case.
#include "base/pack.h"

#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/pack_detail.h"
// Last: libarchive is opened at its first use (archive_lib.h).
#include "base/archive_calls.h"

namespace pg {

namespace {

Error archiveError(struct archive* a, std::string_view what) {
  int err = archive_errno(a);
  const char* text = archive_error_string(a);
  std::string msg = fmt::format("{}: {}", what, text ? text : "archive error");
  return err > 0 ? Error::fromErrno(err, msg) : Error::plain(msg);
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

class Packer {
 public:
  Packer(struct archive* a, std::string root, const PackJudge& judge, const PackedBytes& packed)
      : a_(a), root_(std::move(root)), judge_(judge), packed_(packed) {}

  // Walks one top-level tree (name relative to the root) in lexical order.
  // A running site adds and removes files in its caches and logs while it
  // is packed: an entry below the top that is gone by the time it is read
  // is passed over, as if the walk had come a moment later.
  [[nodiscard]] Status walk(const std::string& name) {
    // What is left out by its name alone is never looked at.
    if (judge_(name, false) == PackVerdict::kSkip) return ok();
    const bool top = name.find('/') == std::string::npos;
    auto vanished = [&](int err) { return !top && err == ENOENT; };
    std::string path = root_ + "/" + name;
    auto info = platform::fileInfo(path, false);
    if (!info) {
      if (vanished(info.error().sysErrno())) return ok();
      return fail(fromErrno(info.error().sysErrno(), "pack {}", path));
    }
    const platform::FileInfo& st = *info;
    bool folder = st.folder;
    switch (judge_(name, folder)) {
      case PackVerdict::kSkipTree:
      case PackVerdict::kSkip:
        return ok();
      case PackVerdict::kPack:
        break;
    }
    if (folder) {
      if (auto s = pack_detail::writeFolderEntry(a_, name + "/", st); !s) return s;
      auto names = listDir(path);
      if (!names) {
        if (vanished(names.error().sysErrno())) return ok();
        return fail(fromErrno(names.error().sysErrno(), "pack {}", path));
      }
      for (const auto& n : *names)
        if (auto s = walk(name + "/" + n); !s) return s;
      return ok();
    }
    if (!st.regular) return ok();  // links, devices, pipes, sockets
    Status s = pack_detail::writeFileEntry(a_, path, name, st);
    // Only the opening can fail with ENOENT, before the header is written.
    if (!s && vanished(s.error().sysErrno())) return ok();
    if (s && packed_) packed_(st.size);
    return s;
  }

 private:
  struct archive* a_;
  std::string root_;
  const PackJudge& judge_;
  const PackedBytes& packed_;
};

void fillHeader(struct archive_entry* e, const std::string& name, const platform::FileInfo& st) {
  archive_entry_set_filetype(e, st.folder ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(e, static_cast<__LA_MODE_T>(st.mode));
  archive_entry_set_size(e, static_cast<la_int64_t>(st.size));
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_uid(e, 0);
  archive_entry_set_gid(e, 0);
  archive_entry_set_uname(e, nullptr);
  archive_entry_set_gname(e, nullptr);
  archive_entry_set_mtime(e, st.modified, 0);
  archive_entry_unset_atime(e);
  archive_entry_unset_ctime(e);
  archive_entry_unset_birthtime(e);
  archive_entry_set_nlink(e, 1);
  archive_entry_set_ino(e, 0);
  archive_entry_set_dev(e, 0);
}

}  // namespace

namespace pack_detail {

Status writeFolderEntry(struct archive* a, const std::string& name, const platform::FileInfo& st) {
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(),
                                                             archive_entry_free);
  fillHeader(e.get(), name, st);
  archive_entry_set_size(e.get(), 0);
  if (archive_write_header(a, e.get()) != ARCHIVE_OK)
    return fail(archiveError(a, fmt::format("pack {}", name)));
  return ok();
}

Status writeFileEntry(struct archive* a, const std::string& path, const std::string& name,
                      const platform::FileInfo& st) {
  auto fd = platform::openForReading(path, false);
  if (!fd) return fail(fromErrno(fd.error().sysErrno(), "pack {}", path));
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(),
                                                             archive_entry_free);
  fillHeader(e.get(), name, st);
  Status result = ok();
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) {
    result = fail(archiveError(a, fmt::format("pack {}", name)));
  } else {
    // Exactly the header's size: a file that grows is cut, one that shrinks
    // is filled with zero bytes, so the archive stays readable either way.
    std::vector<char> buf(1 << 16);
    auto left = static_cast<int64_t>(st.size);
    while (left > 0 && result) {
      auto n = platform::readSome(fd->get(), buf.data(),
                                  static_cast<size_t>(std::min<int64_t>(left, ssize(buf))), path);
      if (!n) {
        result = fail(fromErrno(n.error().sysErrno(), "pack {}", path));
        break;
      }
      if (*n == 0) break;
      if (archive_write_data(a, buf.data(), *n) != static_cast<la_ssize_t>(*n))
        result = fail(archiveError(a, fmt::format("pack {}", name)));
      left -= static_cast<int64_t>(*n);
    }
    if (result && left > 0) {
      std::fill(buf.begin(), buf.end(), 0);
      while (left > 0 && result) {
        size_t n = static_cast<size_t>(std::min<int64_t>(left, buf.size()));
        if (archive_write_data(a, buf.data(), n) != static_cast<la_ssize_t>(n))
          result = fail(archiveError(a, fmt::format("pack {}", name)));
        left -= static_cast<int64_t>(n);
      }
    }
  }
  return result;
}

Result<struct archive*> openArchive(int fd) {
  struct archive* a = archive_write_new();
  if (!a) return fail(Error::plain("pack: out of memory"));
  if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
      archive_write_open_fd(a, fd) != ARCHIVE_OK) {
    Error err = archiveError(a, "pack: opening the archive");
    archive_write_free(a);
    return fail(err);
  }
  return a;
}

Status closeArchive(struct archive* a, int fd, Status walked) {
  Status result = std::move(walked);
  if (archive_write_close(a) != ARCHIVE_OK && result)
    result = fail(archiveError(a, "pack: closing the archive"));
  archive_write_free(a);
  if (auto s = platform::syncFile(fd, "the archive"); !s && result)
    result = fail(fromErrno(s.error().sysErrno(), "pack: flushing the archive"));
  if (platform::closeFd(fd) != 0 && result)
    result = fail(fromErrno(errno, "pack: closing the archive"));
  return result;
}

}  // namespace pack_detail

Status packTrees(const std::string& root, const std::vector<std::string>& tops,
                 const std::string& target, const PackJudge& judge, const StopCheck& stop,
                 const PackedBytes& packed) {
  if (stop) {
    if (auto s = stop(); !s) return s;
  }
  auto file = platform::createFile(target, 0600);
  if (!file) return fail(file.error());
  // A file that was there keeps its own mode through the emptying.
  if (auto s = platform::setModeOf(file->get(), 0600, target); !s) return s;
  auto a = pack_detail::openArchive(file->get());
  if (!a) return fail(a.error());
  Packer packer(*a, root, judge, packed);
  Status walked = ok();
  for (const auto& top : tops) {
    if (walked) walked = packer.walk(top);
  }
  return pack_detail::closeArchive(*a, file->release(), std::move(walked));
}

}  // namespace pg
