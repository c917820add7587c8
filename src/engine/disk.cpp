// Free-space checks and the fault hooks.
//
// The hooks are read from the environment at every use, so a test can change
// them between calls: CORVANE_PLAYGROUND_DEBUG_FAIL (point names),
// CORVANE_PLAYGROUND_DEBUG_PAUSE (point=duration entries) and
// CORVANE_PLAYGROUND_DEBUG_FREE (a byte count that replaces the measured free
// space), and CORVANE_PLAYGROUND_DEBUG_THROW (operation names, once their
// lock is held, and step names, once journaled, where an exception is
// thrown, as a library's fault would).
#include "engine/disk.h"

#include <csignal>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/env.h"
#include "base/fs.h"
#include "engine/platform/platform.h"
#include "engine/stop.h"

namespace pg {

namespace {

std::vector<std::string_view> splitComma(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(',', i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// A plain unsigned 64-bit decimal: digits only, no sign, no blanks.
std::optional<uint64_t> parseU64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

void addTree(const std::filesystem::path& dir, uint64_t& total) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code sec;
    fs::file_status st = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_regular_file(st)) {
      uint64_t size = it->file_size(sec);
      if (!sec) total += size;
    } else if (fs::is_directory(st)) {
      addTree(it->path(), total);
    }
  }
}

}  // namespace

Result<uint64_t> freeBytes(const std::string& path) {
  return platform::freeSpace(path);
}

Status needSpace(const std::string& path, uint64_t need, std::string_view what) {
  std::string at = path.empty() ? "." : path;
  // Followed, not lstat: a dangling link cannot be measured, its folder can.
  while (!platform::fileInfo(at, true)) {
    std::string parent = dirName(at);
    if (parent == at) break;
    at = parent;
  }
  auto measured = freeBytes(at);
  if (!measured) return ok();
  uint64_t free = *measured;
  if (auto forced = parseU64(getenvStr("CORVANE_PLAYGROUND_DEBUG_FREE"))) free = *forced;
  if (free >= need) return ok();
  return fail(errs::diskSpace(what, free / kMiB, need / kMiB + (need % kMiB != 0 ? 1 : 0)));
}

Status keepFree(const std::string& path, uint64_t more, std::string_view what) {
  return needSpace(path, kKeepFree + more, what);
}

uint64_t treeSize(const std::string& path) {
  auto info = platform::fileInfo(path, false);
  if (!info) return 0;
  if (info->regular) return info->size;
  uint64_t total = 0;
  if (info->folder) addTree(path, total);
  return total;
}

Status debugFail(std::string_view point) {
  std::string list = getenvStr("CORVANE_PLAYGROUND_DEBUG_FAIL");
  if (list.empty()) return ok();
  for (auto name : splitComma(list)) {
    if (trim(name) == point)
      return fail(errorf("failure requested for testing at {}", quote(point)));
  }
  return ok();
}

void debugPause(std::string_view point) {
  std::string list = getenvStr("CORVANE_PLAYGROUND_DEBUG_PAUSE");
  if (list.empty()) return;
  for (auto entry : splitComma(list)) {
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || trim(entry.substr(0, eq)) != point) continue;
    auto d = parseDuration(trim(entry.substr(eq + 1)));
    if (d && d->count() > 0) {
      // A pause gives way to an interruption, so that it reaches the next
      // safe point at once.
      auto until = std::chrono::steady_clock::now() + *d;
      const StopToken& stop = currentStop();
      while (!stop.waiting() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
            until - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
    }
  }
}

void debugThrow(std::string_view point) {
  std::string list = getenvStr("CORVANE_PLAYGROUND_DEBUG_THROW");
  if (list.empty()) return;
  for (auto name : splitComma(list)) {
    if (trim(name) == point)
      throw std::runtime_error("exception requested for testing at " + quote(point));
  }
}

Status interruption() {
  const StopToken& stop = currentStop();
  if (!stop.take()) return ok();
  int why = stop.reason();
  if (why == kStopCancelled) return fail(failure(code::kError, slug::kInterrupted, "cancelled"));
  return fail(failure(code::kError, slug::kInterrupted, "interrupted by {}",
                      why == SIGINT   ? "Ctrl-C (SIGINT)"
                      : why == SIGHUP ? "the closed terminal (SIGHUP)"
                                      : "SIGTERM"));
}

namespace {

constexpr uint64_t kDurationLimit = uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds of a unit's name, 0 for a name that is none.
uint64_t unitNanos(std::string_view name) {
  if (name == "ns") return 1;
  if (name == "us" || name == "\u00b5s" || name == "\u03bcs") return 1000;
  if (name == "ms") return 1000000;
  if (name == "s") return 1000000000;
  if (name == "m") return 60ULL * 1000000000;
  if (name == "h") return 3600ULL * 1000000000;
  return 0;
}

// The fraction's digits after the point, as a numerator over `scale`.
// Digits beyond what 63 bits hold cannot change the nanoseconds.
struct Fraction {
  uint64_t value = 0;
  unsigned __int128 scale = 1;
  bool any = false;  // any digit at all
};
Fraction readFraction(std::string_view& s) {
  Fraction f;
  bool overflow = false;
  size_t k = 0;
  for (; k < s.size() && isDigit(s[k]); ++k) {
    if (overflow) continue;
    if (f.value > (kDurationLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = f.value * 10 + static_cast<uint64_t>(s[k] - '0');
    if (y > kDurationLimit) {
      overflow = true;
      continue;
    }
    f.value = y;
    f.scale *= 10;
  }
  f.any = k > 0;
  s.remove_prefix(k);
  return f;
}

// One term of a duration ("1.5h"), taken off the front of `s`: its
// nanoseconds, at most 2^63. `orig` is the whole text, quoted, for messages.
Result<uint64_t> durationTerm(std::string_view& s, const std::string& orig) {
  auto invalid = [&] { return fail(errorf("time: invalid duration {}", orig)); };
  if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
  uint64_t v = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (v > kDurationLimit / 10) return invalid();
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > kDurationLimit) return invalid();
  }
  bool pre = i > 0;
  s.remove_prefix(i);

  Fraction frac;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    frac = readFraction(s);
  }
  if (!pre && !frac.any) return invalid();

  size_t u = 0;
  while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
  if (u == 0) return fail(errorf("time: missing unit in duration {}", orig));
  std::string_view unitName = s.substr(0, u);
  s.remove_prefix(u);
  const uint64_t unit = unitNanos(unitName);
  if (unit == 0) return fail(errorf("time: unknown unit {} in duration {}", quote(unitName), orig));
  if (v > kDurationLimit / unit) return invalid();
  v *= unit;
  if (frac.value > 0) {
    v += static_cast<uint64_t>(static_cast<unsigned __int128>(frac.value) * unit / frac.scale);
    if (v > kDurationLimit) return invalid();
  }
  return v;
}

}  // namespace

// Durations as Go's time.ParseDuration reads them: [-+]?([0-9]*(\.[0-9]*)?unit)+
// or a lone "0". Fractions are computed exactly, in integers.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const std::string orig = quote(text);
  auto invalid = [&] { return fail(errorf("time: invalid duration {}", orig)); };

  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    auto term = durationTerm(s, orig);
    if (!term) return fail(term.error());
    total += *term;
    if (total > kDurationLimit) return invalid();
  }
  if (neg) {
    return std::chrono::nanoseconds(total == kDurationLimit ? INT64_MIN
                                                            : -static_cast<int64_t>(total));
  }
  if (total > kDurationLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace pg
