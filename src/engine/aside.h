// The aside folders.
//
// Operations that replace a playground's data (restore, reset, update's roll
// back, clone onto an existing one) first move site/, private/, db/ and a
// copy of credentials.json into aside-<operation id>, journaled in the
// record's operation before anything moves. Whoever takes the lock next runs
// recoverOperation (recovery.h), which puts such a folder back; the data is
// only thrown away once the operation has succeeded.
#pragma once

#include <string_view>

#include "engine/errors.h"
#include "engine/model.h"

namespace pg {

inline constexpr std::string_view kAsidePrefix = "aside-";

// Journals aside-<operation id> in c.operation, then moves the data into it.
[[nodiscard]] Status moveAside(Playground& p, Config& c);
// Puts the data of aside folder `name` back and removes the folder.
[[nodiscard]] Status putBack(const Playground& p, std::string_view name);
// Removes every aside-o* folder of the playground.
void removeAsides(const Playground& p);
}  // namespace pg
