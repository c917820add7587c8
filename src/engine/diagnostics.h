// The support archive: one zip file a user can attach to a problem report.
//
// Nine entries, each Deflate-compressed and stamped with the time the export
// began, manifest.json first and the others in byte order of their names:
//
//   manifest.json      {"schema": "corvane.support/1", "created", "source":
//                      "launcher", "files": {name: SHA-256 of each other entry}}
//   README.txt         what the archive holds and what it never holds
//   events.jsonl       the site's stored events (events.1.jsonl.php, events.jsonl.php)
//   launcher.jsonl     the supervisor's stored events (current generation)
//   logs/db.log, logs/launcher.log, logs/php.log, logs/web.log
//                      the last 200 lines of each log, sanitised line by line
//   versions.json      versions of the application, bundle and runtime, and the
//                      playground's state (never its identifier or name)
//
// A missing source gives an empty entry. Everything is built in memory, then
// written to <path>.partial and renamed, so an archive under its final name is
// always whole. The playground is neither locked nor changed.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.h"
#include "engine/model.h"

namespace pg {

// Writes the archive and returns its absolute path. An empty `out` means
// corvane-support-<UTC start time, YYYYMMDDTHHMMSSZ>.zip in the working
// folder; a relative `out` is taken against the working folder.
[[nodiscard]] Result<std::string> ExportDiagnostics(const Playground& p, std::string_view out);

// The same with the start time given (for tests of the default name).
[[nodiscard]] Result<std::string> exportDiagnosticsAt(const Playground& p, std::string_view out,
                                                      std::time_t started);

// The paths replaced in the archive's log lines, longest first.
std::vector<std::string> supportKnownPaths(const Playground& p);

}  // namespace pg
