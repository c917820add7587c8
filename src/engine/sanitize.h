// The line sanitiser: one line of a message or a log, with whatever could
// tell who the user is or what their playground holds replaced by a
// placeholder, so that it can go into a failure event or a support archive.
//
// In this order: a JSON log line ({"level", "logger", "msg", "error"}) becomes
// a plain line; a line that mentions SQL or a database exception becomes
// "Database error" and nothing more; each known path (matched as plain text,
// blanks included) and what follows it up to the next blank or quote becomes
// <path>; then the patterns of sanitize.cpp replace paths, playground
// identifiers, URLs, e-mail addresses, IPv4 and IPv6 addresses, quoted text,
// UUIDs, long ids, hex runs and long numbers by <path>, <playground>, <url>,
// <email>, <ip>, <text>, <id> and <n>. Control characters go, white space
// runs become one blank, and the result is cut to 300 characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pg {

// Known paths are replaced in the order given (callers put a path that lies
// inside another one first). Empty entries are skipped.
std::string sanitizeLine(std::string_view line, const std::vector<std::string>& knownPaths);

}  // namespace pg
