#include "engine/sanitize.h"

#include <re2/re2.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "base/json.h"
#include "base/core/text.h"

namespace pg {

namespace {

constexpr size_t kMaxChars = 300;

// A message that shows SQL or a database exception may carry the content of
// the database; it is replaced as a whole.
const RE2& databasePattern() {
  static const RE2 re(
      R"re((?i)mysqli_sql_exception|PDOException|SQLSTATE|Doctrine\\DBAL|Database\\Exception|)re"
      R"re(DatabaseException|ExecutionFailureException|PrepareStatementFailureException|)re"
      R"re(\b(SELECT\b.+\bFROM|INSERT\s+INTO|UPDATE\b.+\bSET|DELETE\s+FROM|REPLACE\s+INTO|)re"
      R"re(CREATE\s+TABLE|ALTER\s+TABLE|DROP\s+TABLE)\b)re");
  return re;
}

using Rewrite = std::function<std::string(const re2::StringPiece* groups)>;

struct Replacement {
  std::unique_ptr<const RE2> re;
  Rewrite rewrite;
};

Rewrite constant(const char* text) {
  return [text](const re2::StringPiece*) { return std::string(text); };
}

bool hasDigit(std::string_view s) {
  for (char c : s) {
    if (c >= '0' && c <= '9') return true;
  }
  return false;
}

// The replacements, in the order they are applied. Each works on what the
// earlier ones left, so a path is gone before its parts could pass for ids.
const std::vector<Replacement>& replacements() {
  static const std::vector<Replacement>* table = [] {
    auto* t = new std::vector<Replacement>();
    t->reserve(11);
    // A path with at least two separators that does not continue a word, a
    // URL or a placeholder; the character before it stays.
    t->push_back({std::make_unique<const RE2>(R"re((^|[^:/\\\w.<-])((?:[A-Za-z]:)?[\\/][^\s"'<>`]+[\\/][^\s"'<>`]*))re"),
                  [](const re2::StringPiece* g) { return std::string(g[1]) + "<path>"; }});
    t->push_back({std::make_unique<const RE2>(R"re(\bpg-[a-z0-9]{10}\b)re"), constant("<playground>")});
    t->push_back({std::make_unique<const RE2>(R"re([A-Za-z][A-Za-z0-9+.-]*://[^\s"'<>`]*)re"), constant("<url>")});
    t->push_back({std::make_unique<const RE2>(R"re([\w.+-]+@[\w-]+(?:\.[\w-]+)+)re"), constant("<email>")});
    t->push_back({std::make_unique<const RE2>(R"re(\b\d{1,3}(?:\.\d{1,3}){3}\b)re"), constant("<ip>")});
    t->push_back({std::make_unique<const RE2>(R"re((?:[0-9A-Fa-f]{1,4}:){4,7}[0-9A-Fa-f]{1,4}|)re"
                      R"re((?:[0-9A-Fa-f]{1,4}:){1,6}(?::[0-9A-Fa-f]{1,4}){1,6}\b|)re"
                      R"re(::(?:[0-9A-Fa-f]{1,4}:){0,5}[0-9A-Fa-f]{1,4}\b|\[[0-9A-Fa-f:]{2,}\])re"),
                  constant("<ip>")});
    t->push_back({std::make_unique<const RE2>(R"re('[^']*'|"[^"]*"|`[^`]*`|“[^”]*”|‘[^’]*’)re"), constant("<text>")});
    t->push_back(
        {std::make_unique<const RE2>(R"re((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)re"),
         constant("<id>")});
    // Long runs of word characters are ids only when they hold a digit: a
    // long plain word (a class name, a German compound) says nothing private.
    t->push_back({std::make_unique<const RE2>(R"re([A-Za-z0-9+/=_-]{16,})re"), [](const re2::StringPiece* g) {
                    return hasDigit(std::string_view(g[0].data(), g[0].size())) ? std::string("<id>")
                                                                                : std::string(g[0]);
                  }});
    t->push_back({std::make_unique<const RE2>(R"re((?i)\b[0-9a-f]{12,}\b)re"), constant("<id>")});
    t->push_back({std::make_unique<const RE2>(R"re(\d{5,})re"), constant("<n>")});
    return t;
  }();
  return *table;
}

// Every non-overlapping match from left to right, each replaced by what
// `rewrite` makes of it. The whole text stays the context of every search, so
// ^ and \b see the characters before the place where a search resumes.
std::string replaceAll(const std::string& s, const RE2& re, const Rewrite& rewrite) {
  re2::StringPiece text(s);
  re2::StringPiece groups[3];
  int n = std::min(1 + re.NumberOfCapturingGroups(), 3);
  std::string out;
  size_t pos = 0, copied = 0;
  while (pos <= s.size() && re.Match(text, pos, s.size(), RE2::UNANCHORED, groups, n)) {
    size_t b = static_cast<size_t>(groups[0].data() - s.data());
    size_t e = b + groups[0].size();
    out.append(s, copied, b - copied);
    out += rewrite(groups);
    copied = e;
    pos = e;
    if (e == b) {
      // An empty match cannot be replaced twice; step over one character.
      if (e >= s.size()) break;
      out += s[e];
      copied = pos = e + 1;
    }
  }
  out.append(s, copied);
  return out;
}

// Invalid UTF-8 becomes U+FFFD, so that characters can be counted and
// matched, and so that the result is always valid text.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t len = decodeUTF8(s, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// {"level": …, "logger": …, "msg": …, "error": …} as "level logger: msg (error)".
bool fromJSONLogLine(const std::string& line, std::string& out) {
  std::string t = line;
  size_t b = t.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos || t[b] != '{') return false;
  Json j = Json::parse(t, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto text = [&](const char* key, std::string& v) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    v = it->get<std::string>();
    return true;
  };
  std::string level, logger, msg, error;
  if (!text("level", level) || !text("logger", logger) || !text("msg", msg) ||
      !text("error", error) || msg.empty()) {
    return false;
  }
  out = level + " " + logger + ": " + msg;
  if (!error.empty()) out += " (" + error + ")";
  return true;
}

bool pathEnd(char c) {
  return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

std::string replaceKnownPath(const std::string& s, std::string_view known) {
  std::string out;
  size_t from = 0;
  while (true) {
    size_t at = s.find(known, from);
    if (at == std::string::npos) break;
    size_t end = at + known.size();
    while (end < s.size() && !pathEnd(s[end])) ++end;
    out.append(s, from, at - from);
    out += "<path>";
    from = end;
  }
  out.append(s, from);
  return out;
}

// White space as Unicode counts it (the ASCII blanks, NEL, no-break spaces
// and the typographic spaces); returns its length in bytes at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  uint32_t cp = 0;
  size_t len = decodeUTF8(s, i, cp);
  if (len == 0) return 0;
  bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
               cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? len : 0;
}

}  // namespace

std::string sanitizeLine(std::string_view line, const std::vector<std::string>& knownPaths) {
  std::string text = validUTF8(line);
  std::string plain;
  if (fromJSONLogLine(text, plain)) text = std::move(plain);

  if (RE2::PartialMatch(text, databasePattern())) return "Database error";

  for (const auto& known : knownPaths) {
    // The root folder as a known path would swallow every slash of the line.
    if (!known.empty() && known != "/") text = replaceKnownPath(text, known);
  }
  for (const auto& r : replacements()) text = replaceAll(text, *r.re, r.rewrite);

  std::string kept;
  kept.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 32 && c != '\t') || c == 127) continue;
    kept += ch;
  }

  std::string out;
  out.reserve(kept.size());
  bool pendingSpace = false;
  size_t chars = 0;
  for (size_t i = 0; i < kept.size();) {
    if (size_t sp = spaceAt(kept, i)) {
      pendingSpace = !out.empty();
      i += sp;
      continue;
    }
    if (pendingSpace) {
      if (chars == kMaxChars) break;
      out += ' ';
      ++chars;
      pendingSpace = false;
    }
    if (chars == kMaxChars) break;
    uint32_t cp = 0;
    size_t len = decodeUTF8(kept, i, cp);
    if (len == 0) len = 1;  // not reached: the text was made valid above
    out.append(kept, i, len);
    i += len;
    ++chars;
  }
  return out;
}

}  // namespace pg
