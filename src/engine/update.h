// The release update of a playground.
//
// An application release carries one release of the Corvane extension: the
// core package, further Joomla extensions, and the apps, templates and
// languages that the site's app manager installs (release-manifest.json).
// A playground keeps the release it was made with until it is updated.
//
// Update checks that the manifest allows a path from the playground's
// release, takes a backup (reason "update"), and journals the operation
// "update" with that backup's name before it changes anything:
//   stop → database → packages → release → web → addons
// Any failure after the journal entry restores the backup at once (code 22);
// when even that restore fails, the entry stays with the state "failed"
// (code 23), and the next operation's recovery restores the backup, as it
// does for an update that was interrupted by a crash.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/bundle.h"
#include "engine/errors.h"
#include "base/json_fwd.h"
#include "engine/model.h"

namespace pg {

// The answer of an update. `backup` is empty when nothing was done;
// `updated` lists "corvane <core version>", the Joomla extensions' ids, then
// "<id> <version>" for each package the app manager updated.
struct UpdateResult {
  std::string from;
  std::string to;
  std::string backup;
  std::vector<std::string> updated;
};
// {"from", "to", "backup", "updated"} in this order.
Json toJson(const UpdateResult& r);

// The whole operation, with lock and recovery. `to` empty: the release the
// application carries; another one than that is refused (code 21).
[[nodiscard]] Result<UpdateResult> Update(Playground& p, std::string_view to);

// Installs the manifest's core package and Joomla extensions with Joomla's
// own command line, then checks the version Joomla recorded for the core.
// Needs the playground's database server up and its lock held. `installed`
// receives "corvane <core version>" and each extension's id as they are
// done, so that after a failure it holds what was installed before it.
[[nodiscard]] Status installRelease(Playground& p, const Manifest& m,
                                    std::vector<std::string>& installed);

}  // namespace pg
