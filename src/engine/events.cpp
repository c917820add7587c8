#include "engine/events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/bundle.h"
#include "engine/crypto.h"
#include "engine/env.h"
#include "engine/fs.h"
#include "engine/json.h"
#include "engine/sanitize.h"

namespace pg {

namespace {

constexpr size_t kMaxEventLine = 64 * 1024;

// A known path as it appears in messages: cleaned, so a TMPDIR written with a
// final slash still matches the paths made from it.
std::string knownPath(const std::string& p) {
  return p.empty() ? p : cleanPath(p);
}

bool plainIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 160) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(s[0])) return false;
  for (char c : s) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string operationName(std::string_view word) {
  std::string out = "playground.";
  for (char c : word) out += (c >= 'a' && c <= 'z') || c == '_' ? c : '_';
  return out;
}

// The first event of a file must follow the guard line. A new file is made
// whole (guard line and all) under a unique name and linked into place, which
// fails when another process made it first; so two processes that both find
// no file never write two guard lines, and no event lands before the guard.
void createWithGuard(const std::string& file) {
  std::string unique = fmt::format("{}.{}.{}.tmp", file, ::getpid(), random(10, kIDAlphabet));
  int fd = ::open(unique.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::string guard = std::string(kEventsGuardLine) + "\n";
  bool whole = ::write(fd, guard.data(), guard.size()) == static_cast<ssize_t>(guard.size());
  ::close(fd);
  if (whole) (void)::link(unique.c_str(), file.c_str());
  ::unlink(unique.c_str());
}

}  // namespace

std::string diagnosticsDir(const Playground& p) {
  return p.privateDir() + "/feedback/diagnostics";
}

std::string eventErrorType(const Playground& p, const Error& failure) {
  std::string type = p.lastStep;
  if (type.empty()) type = ExitCode(&failure).slug;
  for (char& c : type) {
    if (c == '-') c = '_';
  }
  return plainIdentifier(type) ? type : "unknown";
}

std::string eventFingerprint(std::string_view type, int code) {
  std::string digest = sha256(fmt::format("launcher.failure\n{}\n{}\n", type, code));
  return "f1:" + toHex(reinterpret_cast<const unsigned char*>(digest.data()), 16);
}

void RecordFailure(const Playground& p, std::string_view word, const Error& failure) {
  if (p.Dir.empty()) return;
  struct stat st;
  if (::stat(p.configPath().c_str(), &st) != 0) return;

  ExitInfo info = ExitCode(&failure);
  std::string type = eventErrorType(p, failure);

  Json versions = Json::object();
  versions["apps"] = Json::object();
  Manifest m;
  if (ReadManifest(p.env, &m)) versions["core"] = m.core.version;
  versions["distribution"] = Platform();
  versions["os"] = Platform();
  auto c = p.Config();
  versions["release"] = c ? c->release : std::string();

  std::vector<std::string> known = {knownPath(p.env.Home), knownPath(p.env.Bundle),
                                    knownPath(p.env.Runtime), knownPath(userHome()),
                                    knownPath(tempFolder())};

  Json event = Json::object();
  event["schema"] = "corvane.diagnostic/1";
  event["id"] = ulid("e", 25);
  event["time"] = now();
  event["kind"] = "launcher.failure";
  event["severity"] = "error";
  event["source"] = "launcher";
  event["fingerprint"] = eventFingerprint(type, info.code);
  event["operation"] = {
      {"id", p.lastOperation.empty() ? ulid("o", 19) : p.lastOperation},
      {"name", operationName(word)},
  };
  event["versions"] = std::move(versions);
  event["error"] = {
      {"code", std::to_string(info.code)},
      {"message", sanitizeLine(info.err.text(), known)},
      {"type", type},
  };
  event["count"] = 1;

  std::string line;
  try {
    line = encodeCompact(event) + "\n";
  } catch (...) {
    return;
  }

  std::string dir = diagnosticsDir(p);
  if (!makeDirs(dir, 0700)) return;
  std::string file = dir + "/launcher.jsonl.php";
  if (::stat(file.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kEventsRotateBytes) {
    (void)::rename(file.c_str(), (dir + "/launcher.1.jsonl.php").c_str());
  }
  if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) createWithGuard(file);

  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // A file emptied by hand (or made where links are not possible) still gets
  // its guard line, in the same write as the event.
  if (::fstat(fd, &st) == 0 && st.st_size == 0) line = std::string(kEventsGuardLine) + "\n" + line;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

std::string storedEvents(const std::string& path) {
  // The site can write into this folder: something other than a file there
  // (a pipe that never ends) is not read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "";
  }
  std::string out;
  std::string buf, line;
  bool first = true, ended = false;
  char chunk[65536];
  auto take = [&](std::string l) {
    if (first) {
      first = false;
      return;
    }
    std::string t = trim(l);
    if (t.empty() || t[0] != '{') return;
    if (Json::accept(t)) out += t + "\n";
  };
  while (!ended) {
    ssize_t r = ::read(fd, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    std::string_view data(chunk, static_cast<size_t>(r));
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view part = data.substr(0, nl);
      if (line.size() + part.size() > kMaxEventLine) {
        ended = true;
        break;
      }
      line.append(part);
      if (nl == std::string_view::npos) break;
      take(std::move(line));
      line.clear();
      data.remove_prefix(nl + 1);
    }
  }
  if (!ended && !line.empty()) take(std::move(line));
  ::close(fd);
  return out;
}

}  // namespace pg
