// libarchive as a table of functions, filled at the first use.
//
// libarchive and what it is linked to (compression libraries, XML, ICU: ten
// libraries) cost every command their loading at the program's start,
// while only creating, backing up, restoring, exporting and importing a
// playground read or write an archive. So the code that does includes
// archive_calls.h after its other headers, which sends every call of a
// function named here through this table; the library is opened at the
// first such call.
//
// A function used without being named here shows as an undefined symbol
// when the program is linked: the library is not linked in.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/core/error.h"

#define PG_ARCHIVE_FUNCTIONS(X) \
  X(archive_entry_copy_stat) \
  X(archive_entry_filetype) \
  X(archive_entry_free) \
  X(archive_entry_hardlink) \
  X(archive_entry_mtime) \
  X(archive_entry_mtime_is_set) \
  X(archive_entry_mtime_nsec) \
  X(archive_entry_new) \
  X(archive_entry_pathname) \
  X(archive_entry_perm) \
  X(archive_entry_set_dev) \
  X(archive_entry_set_filetype) \
  X(archive_entry_set_gid) \
  X(archive_entry_set_gname) \
  X(archive_entry_set_ino) \
  X(archive_entry_set_mtime) \
  X(archive_entry_set_nlink) \
  X(archive_entry_set_pathname) \
  X(archive_entry_set_pathname_utf8) \
  X(archive_entry_set_perm) \
  X(archive_entry_set_size) \
  X(archive_entry_set_uid) \
  X(archive_entry_set_uname) \
  X(archive_entry_size) \
  X(archive_entry_size_is_set) \
  X(archive_entry_symlink) \
  X(archive_entry_unset_atime) \
  X(archive_entry_unset_birthtime) \
  X(archive_entry_unset_ctime) \
  X(archive_errno) \
  X(archive_error_string) \
  X(archive_filter_bytes) \
  X(archive_filter_code) \
  X(archive_read_data_block) \
  X(archive_read_free) \
  X(archive_read_new) \
  X(archive_read_next_header) \
  X(archive_read_open_filename) \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_format_tar) \
  X(archive_write_add_filter_gzip) \
  X(archive_write_add_filter_none) \
  X(archive_write_close) \
  X(archive_write_data) \
  X(archive_write_finish_entry) \
  X(archive_write_free) \
  X(archive_write_header) \
  X(archive_write_new) \
  X(archive_write_open2) \
  X(archive_write_open_fd) \
  X(archive_write_set_bytes_in_last_block) \
  X(archive_write_set_bytes_per_block) \
  X(archive_write_set_format_pax_restricted) \
  X(archive_write_set_format_zip) \
  X(archive_write_zip_set_compression_deflate)

namespace pg {

struct ArchiveLib {
#define PG_ARCHIVE_SLOT(name) decltype(&::name) name = nullptr;
  PG_ARCHIVE_FUNCTIONS(PG_ARCHIVE_SLOT)
#undef PG_ARCHIVE_SLOT
};

// Opens the library and binds the table, once; later calls give the first
// answer again.
[[nodiscard]] Status archiveReady();
// The table, opened on first use. libarchive is a dependency of the
// program as much as the C library is: when it cannot be opened, the
// program says so and ends (as the system's loader would have at the start
// had it been linked), rather than call into a table with holes.
const ArchiveLib& archiveLib();

}  // namespace pg
