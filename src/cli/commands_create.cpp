// create: a new playground from the bundle's start content.
#include "cli/commands.h"
#include "cli/status_print.h"
#include "engine/create.h"

namespace pg::cli {

Result<Answer> cmdCreate(Context& ctx) {
  const std::string start = ctx.has("start") ? ctx.option("start") : std::string("demo");
  auto p = Create(ctx.env, start, ctx.option("name"));
  if (!p) return fail(p.error());
  return statusAnswer(ctx, *p);
}

}  // namespace pg::cli
