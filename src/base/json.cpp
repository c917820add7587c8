#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/fs.h"
#include "base/core/text.h"

namespace pg {
namespace {
constexpr const char* kHex = "0123456789abcdef";

// A string as records write it: quotes, backslashes and control characters
// escaped, <, > and & as \u003c, \u003e and \u0026 so that a
// record can be pasted into HTML, U+2028 and U+2029 escaped for JavaScript,
// and every byte that is not part of well-formed UTF-8 written as \ufffd
// (a real U+FFFD stays as it is, so the two can be told apart).
void writeString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (auto e = shortEscape(c, Escapes::json); !e.empty()) {
        out += e;
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = decodeUTF8(s, i, cp);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

// A float as the shortest text that reads back, in plain decimals unless the
// exponent is far out (below 1e-6 or from 1e21), without a padded exponent.
void writeFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";  // JSON has no form for these
    return;
  }
  double a = std::fabs(f);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string t(buf, r.ptr);
  if (exp) {
    size_t n = t.size();
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') t.erase(n - 2, 1);
  }
  out += t;
}

void writeValue(std::string& out, const Json& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(d), '\t');
  };
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        writeString(out, it.key());
        out += indent < 0 ? ":" : ": ";
        writeValue(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const Json& e : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        writeValue(out, e, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      writeFloat(out, v.get<double>());
      return;
    default:  // null, and binary values, which records never hold
      out += "null";
      return;
  }
}
}  // namespace

std::string encodeRecord(const Json& value) {
  std::string out;
  writeValue(out, value, 1, 0);
  out.push_back('\n');
  return out;
}

std::string encodeCompact(const Json& value) {
  std::string out;
  writeValue(out, value, -1, 0);
  return out;
}

Result<Json> parseJSON(std::string_view text, std::string_view origin) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return fail(errorf("{}: not valid JSON", origin));
  return j;
}

Result<Json> readJSON(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  return parseJSON(*text, path);
}

Status writeJSON(const std::string& path, const Json& value, int mode) {
  return writeFileAtomic(path, encodeRecord(value), mode);
}

Status getString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  if (!it->is_string()) return fail(errorf("member {} is not a string", key));
  out = it->get<std::string>();
  return ok();
}

Status getInt(const Json& obj, const char* key, long long& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  if (!it->is_number_integer()) return fail(errorf("member {} is not an integer", key));
  // Numbers past the signed range are refused, not wrapped round.
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
    return fail(errorf("member {} is out of range", key));
  }
  out = it->get<long long>();
  return ok();
}

Status getBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  if (!it->is_boolean()) return fail(errorf("member {} is not a boolean", key));
  out = it->get<bool>();
  return ok();
}

}  // namespace pg
