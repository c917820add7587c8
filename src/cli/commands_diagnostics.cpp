// export-diagnostics: the support archive of a playground.
#include "cli/commands.h"
#include "engine/diagnostics.h"

namespace pg::cli {

Result<Answer> cmdExportDiagnostics(Context& ctx) {
  auto path = ExportDiagnostics(*ctx.playground, ctx.option("out"));
  if (!path) return fail(path.error());
  ctx.print(*path + "\n");
  return Answer{{"file", *path}};
}

}  // namespace pg::cli
