// The pieces of packFiles, open for tests that need an entry whose file does
// not match its header (a file that shrank while it was packed).
#pragma once

#include <string>

#include "base/core/error.h"
#include "engine/platform/platform.h"

struct archive;

namespace pg::pack_detail {

// A gzip-compressed tar writer on fd (which the caller still owns).
[[nodiscard]] Result<struct archive*> openArchive(int fd);
// Closes and frees the writer, flushes and closes fd; the first error of
// `walked`, the archive, the flush and the close.
[[nodiscard]] Status closeArchive(struct archive* a, int fd, Status walked);
// A folder's header; `name` ends in "/".
[[nodiscard]] Status writeFolderEntry(struct archive* a, const std::string& name,
                                      const platform::FileInfo& st);
// A regular file's header from `st` and exactly st.size bytes of data,
// zero-filled when the file turns out shorter.
[[nodiscard]] Status writeFileEntry(struct archive* a, const std::string& path,
                                    const std::string& name, const platform::FileInfo& st);

}  // namespace pg::pack_detail
