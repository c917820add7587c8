// Making a playground: allocation and the journaled build (see create.h).
#include "engine/create.h"

#include <cstdint>
#include <utility>

#include "base/fs.h"
#include "engine/bundle.h"
#include "engine/disk.h"
#include "engine/lock.h"
#include "engine/operation.h"
#include "engine/tools.h"

namespace pg {

namespace {

// Added after the tripling, so even a tiny site asks for more than 300 MiB.
constexpr uint64_t kCreateSlack = 300 * kMiB;

}  // namespace

Construction construct(const Env& env, std::string_view start, std::string_view name,
                       const ImportSource* import) {
  Construction out;
  BundleInfo info;
  if (auto s = CheckBundle(env, &info); !s) {
    out.status = s;
    return out;
  }
  if (auto s = VerifyBundle(env); !s) {
    out.status = s;
    return out;
  }
  uint64_t need = treeSize(joinPath(env.Bundle, "site"));
  if (import != nullptr) need += import->fileSize;
  // A 100 MiB site with a 20 MiB import asks for 120 * 3 + 300 = 660 MiB.
  need = need * 3 + kCreateSlack;
  if (auto s = needSpace(env.Home, need, "create a playground"); !s) {
    out.status = s;
    return out;
  }

  auto allocated = allocatePlayground(env);
  if (!allocated) {
    out.status = fail(allocated.error());
    return out;
  }
  Playground p = std::move(allocated->playground);
  // Held from allocation through the build; every return below releases it.
  Lock held = std::move(allocated->lock);

  const std::string release =
      import != nullptr && !import->olderRelease.empty() ? import->olderRelease : info.release;
  Config c = newPlaygroundRecord(p, name.empty() ? kDefaultName : name, start, release,
                                 info.sequence, "allocate");
  if (auto s = p.saveConfig(c); !s) {
    held.release();
    out.status = s;
    return out;
  }
  // Set before the build, so a failed one still tells the caller which playground it left; the
  // failures above return none.
  out.playground = p;

  // From here a failure goes through failWith, whose result becomes the status; only a finished
  // build reaches dismiss.
  JournalGuard guard(p, c);
  auto built = build(p, c, import);
  out.playground = p;  // with the journal's last step and operation
  if (!built) {
    out.status = guard.failWith(built.error());
    held.release();
    return out;
  }
  guard.dismiss();
  // A failed build has returned by now, so its playground is not remembered here.
  remember(env, p.ID);
  held.release();
  out.blocked = std::move(*built);
  return out;
}

Result<Playground> Create(const Env& env, std::string_view start, std::string_view name,
                          Playground* made) {
  if (start != "demo" && start != "empty") return fail(errs::badStart(start));
  Construction r = construct(env, start, name, nullptr);
  // Copied ahead of the status check, so a failed build is reported too, and ahead of the move
  // below, which empties the source.
  if (made != nullptr && r.playground) *made = *r.playground;
  if (!r.status) return fail(r.status.error());
  // Present whenever the status is good: construct's only successful return comes after setting
  // it.
  return std::move(*r.playground);
}

}  // namespace pg
