// Reset, clone and delete: operations on a whole playground.
#pragma once

#include <string>
#include <string_view>

#include "engine/errors.h"
#include "engine/model.h"

namespace pg {

// Rebuilds site and database from the bundle after a backup ("reset"); on a
// failed build the data from before is put back. `start` is "demo", "empty"
// or empty for the playground's own. `yes` is the user's confirmation.
[[nodiscard]] Status Reset(Playground& p, std::string_view start, bool yes);
// An independent copy with a new identifier, new passwords and secrets. The
// source is stopped for the copy and started again when it was running.
[[nodiscard]] Result<Playground> Clone(Playground& p, std::string_view name);
// Removes the playground's folder; only a folder directly inside the
// playgrounds folder.
[[nodiscard]] Status Delete(Playground& p, bool yes);
// The folder of the home that a delete moves a playground's folder into
// before it removes it: "<home>/deleting", outside the playgrounds folder.
std::string deletingDir(const Env& env);
// Finishes removing what deletes cut short left in the deleting folder.
void removeDeleted(const Env& env);

}  // namespace pg
