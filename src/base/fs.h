// File-system helpers shared by the engine: whole-file reads, atomic
// replacement, folder creation and path arithmetic. Every failure keeps its
// errno so that a full disk can be recognised further up.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"
#include "base/core/text.h"

namespace pg {

[[nodiscard]] Result<std::string> readFile(const std::string& path);
// Reads a file from start to end, handing each chunk to `chunk` as it comes.
[[nodiscard]] Status readChunks(const std::string& path,
                                const std::function<void(std::string_view)>& chunk);

// Writes data to <path><suffix> with the given mode (replacing any earlier
// one), flushes it to disk, renames it over <path> and flushes the folder.
// Missing parent folders are made with mode 0700. On failure the previous
// <path> is untouched.
[[nodiscard]] Status writeFileAtomic(const std::string& path, std::string_view data, int mode,
                                     std::string_view suffix = ".tmp", bool flush = true);
// writeFileAtomic without the flushes, for the files of run/ that only mean
// something while the playground's children run (their generated
// configuration, the process records): after a power loss no child runs,
// and the next start writes them anew. Readers still never see half a file.
[[nodiscard]] Status writeRunFile(const std::string& path, std::string_view data, int mode);
// writeRunFile, unless the regular file there already holds exactly these
// bytes with this mode (a start generates the same configuration for its
// database and again for its web server).
[[nodiscard]] Status writeRunFileIfChanged(const std::string& path, std::string_view data,
                                           int mode);
// writeFileAtomic that flushes the file before the rename but not the
// folder after it: a power loss leaves the earlier text or the new one under
// <path>, never a part of either, though possibly the earlier one. For
// records whose newest text is worth nothing after a power loss (see
// Flush in model.h); it saves the folder's flush, a journal commit of the
// file system.
[[nodiscard]] Status writeFileWhole(const std::string& path, std::string_view data, int mode);

// Makes one folder that must not exist yet: true when made, false when
// something was there already.
[[nodiscard]] Result<bool> makeDirExclusive(const std::string& path, int mode = 0700);

// Makes a folder and its missing parents with the given mode.
[[nodiscard]] Status makeDirs(const std::string& path, int mode = 0700);

// The names in a folder (without "." and ".."), in ascending byte order.
// A failure to open or read it keeps its errno.
[[nodiscard]] Result<std::vector<std::string>> listDir(const std::string& dir);

bool pathExists(const std::string& path);  // lstat succeeds
bool isDir(const std::string& path);       // stat: a folder

std::string joinPath(std::string_view a, std::string_view b);
// Lexically cleaned: repeated and trailing slashes, "." and ".." resolved.
std::string cleanPath(std::string_view p);
// Absolute against the working folder, then cleaned.
std::string absolutePath(std::string_view p);
std::string baseName(std::string_view p);
std::string dirName(std::string_view p);

// Copies the folders and regular files of a tree (lexical order), leaving out
// the given relative paths (slash form) and everything under them. Files are
// written with mode 0644 and folders 0755; links and special files are not
// copied, modes and times not kept. `stop`, when given, is asked first.
[[nodiscard]] Status copyTree(const std::string& from, const std::string& to,
                              const std::set<std::string>& leaveOut = {},
                              const StopCheck& stop = {});

// Removes a tree, also where entries lack the owner's write permission. A
// path that does not exist is no error.
[[nodiscard]] Status removeTree(const std::string& path);


// Reads a text file line by line, handing each line (without its "\n") to
// `line`, the last one also when no "\n" ends it. Only a regular file is
// read: a pipe or device found there, which might never end, is not. A line
// longer than maxLine is not text of ours: the reading ends there, and what
// came before still counts.
[[nodiscard]] Status readLines(const std::string& path, size_t maxLine,
                               const std::function<void(std::string)>& line);

}  // namespace pg
