// JSON text as the system writes it.
//
// Records are indented with one tab per level, keep their members in the
// order they were set, and end with a line feed; failure events and the
// database tool's answers are compact single lines. In both, the characters
// <, > and & are written as \u003c, \u003e and \u0026, so that a record can be
// pasted into HTML without changing meaning. Invalid UTF-8 is replaced rather
// than refused, so a hostile name can never make a record unwritable.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "base/core/error.h"
#include "base/json_fwd.h"

namespace pg {

// Tab-indented text with a final line feed.
std::string encodeRecord(const Json& value);
// One line, no final line feed.
std::string encodeCompact(const Json& value);
// Parses JSON text; a failure names the file it came from.
[[nodiscard]] Result<Json> parseJSON(std::string_view text, std::string_view origin);

// Reads and parses a whole file (read and parse failures returned).
[[nodiscard]] Result<Json> readJSON(const std::string& path);
// Encodes as a record and puts it in place atomically (see writeFileAtomic).
[[nodiscard]] Status writeJSON(const std::string& path, const Json& value, int mode = 0600);

// Typed member access for record readers: a missing member or null keeps
// the default; a member of another type is a parse failure.
[[nodiscard]] Status getString(const Json& obj, const char* key, std::string& out);
[[nodiscard]] Status getInt(const Json& obj, const char* key, long long& out);
[[nodiscard]] Status getBool(const Json& obj, const char* key, bool& out);

}  // namespace pg
