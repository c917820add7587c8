#include "shell/automation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace pg::shell {

namespace {

constexpr size_t kMaxApplicationId = 255;

bool idChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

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

std::string Automation::script() const {
  if (!active()) return "";
  auto text = readFile(joinPath(folder_, "script.json"));
  return text ? *text : "";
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
  std::string path = joinPath(folder_, "trace.jsonl");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string data(line);
  data += '\n';
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace pg::shell
