/*
 * Answers the window's questions from files in one folder when no person is there to answer them.
 * The folder path is set once, and an empty path turns most answers off. The page's run is a
 * single flag, stepping_, guarded by mu_: script() raises it, trace() lowers or raises it
 * according to how a line begins, and waitUntilAtRest() sleeps on rest_ until it is down.
 */
#include "shell/automation.h"

#include "base/fs.h"
#include "engine/platform/platform.h"

namespace pg::shell {

namespace {

constexpr size_t kMaxApplicationId = 255;

bool idChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

// For example, "a_b" gives ".Playground" followed directly by "a_5fb". The cast to unsigned keeps
// the two table indexes within 0 to 15 for bytes from 0x80 up.
std::string applicationId(std::string_view instance) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(kApplicationId);
  for (char c : instance) {
    if (idChar(c)) {
      id += c;
    } else {
      auto u = static_cast<unsigned char>(c);
      id += '_';
      id += kHex[u >> 4];
      id += kHex[u & 0xf];
    }
  }
  if (id.size() > kMaxApplicationId) id.resize(kMaxApplicationId);
  return id;
}

// The body must read folder_, since the parameter has been moved from.
Automation::Automation(std::string folder) : folder_(std::move(folder)) {
  onScreen_ = active() && pathExists(joinPath(folder_, "on-screen"));
  realDialogs_ = active() && pathExists(joinPath(folder_, "real-dialogs"));
}

// "report-12.txt" answers report.txt in the folder.
std::string Automation::savePath(std::string_view proposedName) const {
  std::string_view name = proposedName;
  std::string_view prefix = name.substr(0, name.find('-'));
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  return joinPath(folder_, std::string(prefix) + std::string(ext));
}

Result<std::string> Automation::openPath() const {
  auto text = readFile(joinPath(folder_, "open-file"));
  if (!text) return fail(text.error());
  return trim(*text);
}

Status Automation::copy(std::string_view text) const {
  return writeFileAtomic(joinPath(folder_, "clipboard"), text, 0600);
}

std::string Automation::script() {
  if (!active()) return "";
  auto text = readFile(joinPath(folder_, "script.json"));
  if (!text || text->empty()) return "";
  // The flag is up before the caller holds the script, so a wait begun afterwards sees the run.
  std::lock_guard lock(mu_);
  stepping_ = true;
  return *text;
}

bool Automation::signal(std::string_view name) const {
  if (!active() || name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return pathExists(joinPath(folder_, "signal-" + std::string(name)));
}

void Automation::trace(std::string_view line) {
  if (!active()) return;
  std::lock_guard lock(mu_);
  std::string text(line);
  text += '\n';
  // A trace line that cannot be written is lost to the trace only: the run
  // it describes goes on, and the missing line shows in the trace.
  (void)platform::appendOnce(joinPath(folder_, "trace.jsonl"), text);
  // Waiters are woken only when the flag falls; a line with another beginning leaves it as it was.
  bool was = stepping_;
  if (line.starts_with("{\"finished\"") || line.starts_with("{\"failed\"") || line.starts_with("{\"holding\"")) {
    stepping_ = false;
  } else if (line.starts_with("{\"step\"")) {
    stepping_ = true;
  }
  if (was && !stepping_) rest_.notify_all();
}

bool Automation::waitUntilAtRest(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  // The wait releases mu_ while it sleeps, so trace() can still lower the flag.
  return rest_.wait_for(lock, bound, [this] { return !stepping_; });
}

}  // namespace pg::shell
