#include "cli/status_print.h"

namespace pg::cli {

std::string statusText(const PlaygroundStatus& s) {
  std::string out = fmt::format("{}  {:<9} {:<5} {}  {}\n", s.config.id, s.config.state,
                                s.config.start, s.url, quote(s.config.name));
  for (const auto& ps : s.processes) {
    out += fmt::format("    {:<4} pid {:<7} alive={}\n", ps.process.role, ps.process.pid,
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
