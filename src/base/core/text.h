// Text helpers shared by the engine's messages and answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace pg {

// Text in double quotes with quotes, backslashes and control characters
// escaped by a backslash (the "%q" of messages).
std::string quote(std::string_view s);
// The two-character backslash escape of cp where it has one: \" \\ \b \f \n
// \r \t, and \a \v too unless for JSON (which has no such escapes); empty
// otherwise.
enum class Escapes { c, json };
constexpr std::string_view shortEscape(uint32_t cp, Escapes set) {
  switch (cp) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\a':
      return set == Escapes::c ? "\\a" : "";
    case '\v':
      return set == Escapes::c ? "\\v" : "";
    default:
      return {};
  }
}
// Length of the well-formed UTF-8 sequence at s[i], with its code point in
// cp; 0 when the byte there does not begin one (truncated and overlong
// forms, surrogates and values past U+10FFFF included).
size_t decodeUTF8(std::string_view s, size_t i, uint32_t& cp);
// A duration in its natural short form: 1m30s, 30s, 1.5s, 500ms, 0s.
std::string formatDuration(std::chrono::nanoseconds d);
// Without the white space (space, tab, line ends, form feed, vertical tab)
// at either end.
std::string trim(std::string_view s);
// ASCII letters in lower case, every other byte as it is (so that UTF-8
// stays intact and no locale has a say).
std::string lowerASCII(std::string_view s);
// A UTC time in strftime's layout ("%Y-%m-%dT%H:%M:%SZ").
std::string formatTime(std::time_t t, const char* layout);

}  // namespace pg
