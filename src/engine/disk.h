// Free-space checks and the fault hooks used by tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/errors.h"

namespace pg {

inline constexpr uint64_t kMiB = 1024 * 1024;

// Fails with disk-space (15) when the volume holding path (or its nearest
// existing parent) has less than `need` bytes free. CORVANE_PLAYGROUND_DEBUG_FREE
// replaces the measured figure.
[[nodiscard]] Status needSpace(const std::string& path, uint64_t need, std::string_view what);
// What an operation that writes data from outside (an import's files and
// dump) leaves free on the volume, checked as the data streams: under it a
// running playground's database on the same volume could no longer write.
inline constexpr uint64_t kKeepFree = 128 * kMiB;
// needSpace for `more` bytes on top of kKeepFree.
[[nodiscard]] Status keepFree(const std::string& path, uint64_t more, std::string_view what);
// Sum of the sizes of regular files in a tree; links are not followed.
uint64_t treeSize(const std::string& path);
// Bytes available to an unprivileged user on the volume holding path.
[[nodiscard]] Result<uint64_t> freeBytes(const std::string& path);

// Fails ("failure requested for testing at %q") when the point is listed in
// CORVANE_PLAYGROUND_DEBUG_FAIL. Besides the operations' points,
// "stop-processes" makes every stop of the servers fail without ending them.
[[nodiscard]] Status debugFail(std::string_view point);
// Sleeps for each point=duration entry of CORVANE_PLAYGROUND_DEBUG_PAUSE.
void debugPause(std::string_view point);
// Throws when the point is listed in CORVANE_PLAYGROUND_DEBUG_THROW: the
// callers' handling of an unexpected exception is tested with it. Besides
// the operations and their steps, "stop-processes" throws from every stop of
// the servers before it signals any.
void debugThrow(std::string_view point);
// A safe point: fails once after a stop was asked of the thread's operation
// (its `Env`'s token, bound by `StopScope`): "interrupted by ..." for the
// command line's Ctrl-C, SIGTERM or SIGHUP, "cancelled" for a user's cancel,
// so that the operation takes its failure path; its failure path itself then
// runs uninterrupted.
[[nodiscard]] Status interruption();
// "1m30s", "1.5s", "500ms", "2h45m"; units ns, us, µs, ms, s, m, h.
[[nodiscard]] Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace pg
