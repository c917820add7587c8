// The recovery of interrupted operations: whoever takes a playground's lock
// first undoes what an operation cut short left, putting its aside folder
// (aside.h) back, or restoring the backup of an update.
#pragma once

#include "engine/errors.h"
#include "engine/model.h"

namespace pg {

// Undoes an interrupted operation journaled in c (run under the lock, before
// anything changes). Journals that replaced no data are left for Start.
[[nodiscard]] Status recoverOperation(Playground& p, Config& c);

}  // namespace pg
