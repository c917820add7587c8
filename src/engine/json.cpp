/*
 * Turns JSON values into text and back, and reads typed members out of objects. Both encoders
 * replace invalid UTF-8 rather than throw, then pass the dump through escapeHTML, so the output
 * holds no raw angle bracket or ampersand yet parses to the same strings. Malformed text and
 * members of the wrong type come back as errors, not exceptions.
 */
#include "engine/json.h"

#include "engine/fs.h"

namespace pg {
namespace {
std::string escapeHTML(std::string text) {
  // Outside strings, JSON text never holds these characters, so every one
  // found lies inside a string and can be replaced by its escape.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}
}  // namespace

std::string encodeRecord(const Json& value) {
  return escapeHTML(value.dump(1, '\t', false, Json::error_handler_t::replace)) + "\n";
}

std::string encodeCompact(const Json& value) {
  return escapeHTML(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Result<Json> parseJSON(std::string_view text, std::string_view origin) {
  // The last argument turns exceptions off: bad text yields a discarded value, which must be
  // tested before use.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return fail(errorf("{}: not valid JSON", origin));
  return j;
}

Result<Json> readJSON(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  return parseJSON(*text, path);
}

Status writeJSON(const std::string& path, const Json& value, mode_t mode) {
  return writeFileAtomic(path, encodeRecord(value), mode);
}

Status getString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // A missing or null member succeeds and leaves out untouched, so the caller's default survives;
  // getInt and getBool do the same.
  if (it == obj.end() || it->is_null()) return ok();
  if (!it->is_string()) return fail(errorf("member {} is not a string", key));
  out = it->get<std::string>();
  return ok();
}

Status getInt(const Json& obj, const char* key, long long& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  // Tests the parsed type, not the value: 3 passes, while 3.0 is a float and fails.
  if (!it->is_number_integer()) return fail(errorf("member {} is not an integer", key));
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
