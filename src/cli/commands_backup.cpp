// The commands backup, backups, restore, reset, delete and clone.
#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/status_print.h"
#include "engine/backup.h"
#include "engine/clone.h"
#include "engine/disk.h"

namespace pg::cli {

// Dereferences ctx.playground untested, relying on the table entry to have it opened. A missing
// --reason is passed on as an empty text.
Result<Answer> cmdBackup(Context& ctx) {
  auto name = Backup(*ctx.playground, ctx.option("reason"));
  if (!name) return fail(name.error());
  ctx.print(fmt::format("backup {}\n", *name));
  return Answer{{"backup", *name}};
}

Result<Answer> cmdBackups(Context& ctx) {
  auto all = Backups(*ctx.playground);
  if (!all) return fail(all.error());
  // Made an array explicitly, so a playground without backups answers with an empty list.
  Json names = Json::array();
  for (const auto& b : *all) {
    // The sum is converted before dividing; whole-number division would lose the decimal.
    ctx.print(
        fmt::format("{}  release {}  {:.1f} MiB\n", b.Folder, b.release,
                    static_cast<double>(b.sizes.db + b.sizes.files) / static_cast<double>(kMiB)));
    names.push_back(b.Folder);
  }
  return Answer{{"backups", names}};
}

Result<Answer> cmdRestore(Context& ctx) {
  if (auto s = Restore(*ctx.playground, ctx.option("backup")); !s) return fail(s.error());
  return statusAnswer(ctx, *ctx.playground);
}

// Unlike create, fills in no default: without --start the engine gets an empty text.
Result<Answer> cmdReset(Context& ctx) {
  if (auto s = Reset(*ctx.playground, ctx.option("start"), ctx.has("yes")); !s)
    return fail(s.error());
  return statusAnswer(ctx, *ctx.playground);
}

Result<Answer> cmdDelete(Context& ctx) {
  if (auto s = Delete(*ctx.playground, ctx.has("yes")); !s) return fail(s.error());
  // The object in ctx outlives the deleted playground, so its ID is still readable.
  ctx.print(fmt::format("deleted {}\n", ctx.playground->ID));
  return Answer{{"deleted", ctx.playground->ID}};
}

// The answer describes the new playground, not its source.
Result<Answer> cmdClone(Context& ctx) {
  auto np = Clone(*ctx.playground, ctx.option("name"));
  if (!np) return fail(np.error());
  return statusAnswer(ctx, *np);
}

}  // namespace pg::cli
