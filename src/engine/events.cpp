#include "engine/events.h"

#include <cerrno>

#include "engine/bundle.h"
#include "base/crypto.h"
#include "engine/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "engine/platform/platform.h"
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
  std::string unique =
      fmt::format("{}.{}.{}.tmp", file, platform::selfPid(), random(10, kIDAlphabet));
  std::string guard = std::string(kEventsGuardLine) + "\n";
  if (platform::writeNewFile(unique, guard, 0600, false)) {
    // A file that exists has its guard; the append below adds one otherwise.
    (void)platform::linkFile(unique, file);
    // A leftover is swept with the next rotation.
    (void)platform::removeFile(unique);
  }
}

}  // namespace

std::string diagnosticsDir(const Playground& p) {
  return p.privateDir() + "/feedback/diagnostics";
}

std::string eventErrorType(const Playground& p, const Error& failure) {
  // An interruption is the user's doing, whichever step it stopped.
  const std::string slug = ExitCode(&failure).slug;
  std::string type = slug == slug::kInterrupted ? slug : p.lastStep;
  if (type.empty()) type = slug;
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
  if (!platform::fileInfo(p.configPath(), true)) return;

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
  if (auto st = platform::fileInfo(file, true); st && st->size > kEventsRotateBytes) {
    // The file grows on until the next rotation.
    (void)platform::renameFile(file, dir + "/launcher.1.jsonl.php");
  }
  if (auto st = platform::fileInfo(file, false); !st && st.error().sysErrno() == ENOENT) {
    createWithGuard(file);
  }
  // A file emptied by hand (or made where links are not possible) still gets
  // its guard line, in the same write as the event.
  // Recording a failure must never fail the failure's answer.
  (void)platform::appendOnce(file, line, std::string(kEventsGuardLine) + "\n", false);
}

std::string storedEvents(const std::string& path) {
  // The site can write into this folder: something other than a file there
  // (a pipe that never ends) is not read.
  std::string out;
  bool first = true;
  // Events that cannot be read are none to show.
  (void)readLines(path, kMaxEventLine, [&](const std::string& l) {
    if (first) {
      first = false;
      return;
    }
    std::string t = trim(l);
    if (t.empty() || t[0] != '{') return;
    if (Json::accept(t)) out += t + "\n";
  });
  return out;
}

}  // namespace pg
