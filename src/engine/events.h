// Failure events: what went wrong with a playground, without private data.
//
// The supervisor appends one event per failed operation to
// <Dir>/private/feedback/diagnostics/launcher.jsonl.php (folder 0700, file
// 0600); the site writes its own events.jsonl.php beside it. Every events file
// begins with the guard line `#<?php die('Forbidden.'); ?>`, so that a web
// server handing out the file by mistake runs it and shows nothing; each
// further line is one compact JSON object:
//
//   {"schema":"corvane.diagnostic/1","id":"e…","time":"…","kind":"launcher.failure",
//    "severity":"error","source":"launcher","fingerprint":"f1:<32 hex>",
//    "operation":{"id":"o…","name":"playground.start"},
//    "versions":{"apps":{},"core":"…","distribution":"linux","os":"linux","release":"…"},
//    "error":{"code":"20","message":"<sanitised>","type":"release_check"},"count":1}
//
// The fingerprint is the SHA-256 of "launcher.failure\n<type>\n<code>\n", cut
// to 16 bytes, so repeated failures of one kind group together whatever their
// message. A file past 256 KiB is renamed to launcher.1.jsonl.php by the next
// event (two generations in all). Each event is one write of a whole line to
// a file opened for appending, so events of several processes never tear; no
// lock is taken, and two processes rotating at once may lose the older
// generation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.h"
#include "engine/model.h"

namespace pg {

inline constexpr std::string_view kEventsGuardLine = "#<?php die('Forbidden.'); ?>";
inline constexpr uint64_t kEventsRotateBytes = 256 * 1024;

std::string diagnosticsDir(const Playground& p);

// Appends one failure event for the operation `word` (the command or action
// word, "start", "export-diagnostics"). Never fails and reports nothing: a
// playground without playground.json, an unwritable folder or file, or a
// failed encoding leave no event and change nothing else.
void RecordFailure(const Playground& p, std::string_view word, const Error& failure);

// The error type of an event: the operation's last step, else the slug of the
// failure, with "-" as "_"; "unknown" when that is not a plain identifier.
std::string eventErrorType(const Playground& p, const Error& failure);
// "f1:" and the first 32 hexadecimal digits of the type's and code's digest.
std::string eventFingerprint(std::string_view type, int code);

// The events of one events file: every line after the first that is a JSON
// object, trimmed, each followed by a line feed. A missing file gives
// nothing; a line longer than 64 KiB ends the reading.
std::string storedEvents(const std::string& path);

}  // namespace pg
