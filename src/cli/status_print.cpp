#include "cli/status_print.h"

namespace pg::cli {

namespace {
// Left-aligned in a field of `width` characters, counting characters (or
// stray bytes) rather than bytes or display columns.
std::string padRight(std::string_view s, size_t width) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++chars) {
    uint32_t cp = 0;
    size_t len = decodeUTF8(s, i, cp);
    i += len == 0 ? 1 : len;
  }
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}
}  // namespace

std::string statusText(const PlaygroundStatus& s) {
  std::string out = fmt::format("{}  {} {} {}  {}\n", s.config.id, padRight(s.config.state, 9),
                                padRight(s.config.start, 5), s.url, quote(s.config.name));
  for (const auto& ps : s.processes) {
    out += fmt::format("    {} pid {:<7} alive={}\n", padRight(ps.process.role, 4), ps.process.pid,
                       ps.alive ? "true" : "false");
  }
  return out;
}

Result<Answer> statusAnswer(Context& ctx, const Playground& p) {
  auto s = ReadStatus(p);
  if (!s) return fail(s.error());
  ctx.print(statusText(*s));
  return Answer{{"playground", toJson(*s)}};
}

}  // namespace pg::cli
