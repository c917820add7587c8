// Unpacking gzip-compressed tar archives that may come from anywhere.
//
// The archives unpacked here are start content, backups and exports: files a
// user can be handed by somebody else. So nothing in an archive decides where
// a file lands beyond its own name below the target folder:
//   - names are taken without a leading "./"; an absolute name, a name with a
//     NUL byte, or one whose ".." parts lead out of the target ends the
//     unpacking with "archive entry outside the target folder: <name>";
//   - only regular files and folders are made; symbolic links, hard links,
//     devices and pipes are skipped, so no later entry can be sent through a
//     link of the archive;
//   - folders are walked one by one without following links, so neither a
//     link already in the target nor one swapped in meanwhile leads outside;
//   - permission bits are the entry's 0777 bits (set-id and sticky bits are
//     dropped), files keep at least the owner's read bit and folders the
//     owner's read, write and search bits.
// Entries unpacked before a failure stay where they are; callers unpack into
// folders they can throw away.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"

namespace pg {

// Unpacks the entries of `archive` into `target` (made with mode 0755 when
// missing). With prefixes, only entries whose name followed by "/" begins
// with one of them are taken ("site/" takes "site" and "site/…"), and only
// when the place they land at, relative to the target, passes the same test
// ("site/../db/x" is skipped); the others are skipped silently.
//
// `limit` bounds the bytes of file content that the unpacking may write: an
// archive that declares more (a small archive can unpack to gigabytes)
// stops before the file that passes it, with the failure `tooMuch` makes of
// the archive's file name, since the space check before it counted no more
// than that.
struct UnpackLimit {
  uint64_t bytes = UINT64_MAX;
  std::function<Error(std::string_view archiveName)> tooMuch;
  // Told, as the unpacking goes, how many compressed bytes are read so far.
  std::function<void(uint64_t read)> progress;
};
// `stop`, when given, is asked before the unpacking begins: a failure it
// returns is the result.
[[nodiscard]] Status untarWith(const std::string& archive, const std::string& target,
                               const std::vector<std::string>& prefixes,
                               const UnpackLimit& limit = {}, const StopCheck& stop = {});
// untarWith without prefixes: every entry.
[[nodiscard]] Status untar(const std::string& archive, const std::string& target,
                           const StopCheck& stop = {});

// Zip archives written from memory: each entry a regular file (mode 0600)
// compressed with Deflate and stamped with `mtime`, in the order given.
struct ZipEntry {
  std::string name;
  std::string content;
};
// Writes the archive to fd (which the caller still owns and closes) through
// a 4 KiB buffer. Every entry is attempted even after a failure; the result
// is the first entry's failure, else the failure of finishing the archive.
// A failed write keeps its errno, so a full disk can be recognised.
[[nodiscard]] Status writeZip(int fd, const std::vector<ZipEntry>& entries, std::time_t mtime);

}  // namespace pg
