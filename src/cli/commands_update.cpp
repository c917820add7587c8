// The command update.
#include "cli/commands.h"
#include "cli/status_print.h"
#include "engine/update.h"

namespace pg::cli {

// Updates the chosen playground to the --to value, then answers its status as read afterwards,
// with the update's result as "update".
Result<Answer> cmdUpdate(Context& ctx) {
  auto r = Update(*ctx.playground, ctx.option("to"));
  if (!r) return fail(r.error());
  auto answer = statusAnswer(ctx, *ctx.playground);
  if (!answer) return fail(answer.error());
  (*answer)["update"] = toJson(*r);
  return answer;
}

}  // namespace pg::cli
