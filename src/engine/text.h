// Text helpers shared by the engine's messages and answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pg {

// Text in double quotes with quotes, backslashes and control characters
// escaped by a backslash (the "%q" of messages).
std::string quote(std::string_view s);
// Length of the well-formed UTF-8 sequence at s[i], with its code point in
// cp; 0 when the byte there does not begin one (truncated and overlong
// forms, surrogates and values past U+10FFFF included).
size_t decodeUTF8(std::string_view s, size_t i, uint32_t& cp);
// A duration in its natural short form: 1m30s, 30s, 1.5s, 500ms, 0s.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace pg
