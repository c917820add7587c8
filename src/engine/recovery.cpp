// The recovery of interrupted operations; see recovery.h.
#include "engine/recovery.h"

#include "base/fs.h"
#include "engine/aside.h"
#include "engine/backup.h"
#include "engine/meter.h"
#include "engine/operation.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"

namespace pg {

Status recoverOperation(Playground& p, Config& c) {
  // Secrets an interrupted write never put in place are not kept.
  // A leftover .tmp is never read.
  (void)platform::removeFile(p.credentialsPath() + ".tmp");
  if (!c.operation) {
    // Without a journal no aside folder holds anything to put back.
    removeAsides(p);
    return ok();
  }
  const Operation op = *c.operation;
  bool updateRestore = op.name == "update" && !op.backup.empty();
  if (op.aside.empty() && !updateRestore) return ok();

  p.say("recovering from an interrupted {} (step {})", op.name, op.step);
  if (auto s = stopProcesses(p); !s) return s;

  if (!op.aside.empty()) {
    std::string path = p.Dir + "/" + op.aside;
    if (pathExists(path)) {
      if (auto s = putBack(p, op.aside); !s) {
        return fail(s.error().wrap(fmt::format(
            "the data of the interrupted {} could not be put back ({}): it is kept in {}", op.name,
            s.error().text(), path)));
      }
      p.say("the site, private data and database from before the {} are back", op.name);
    }
  }
  // An update is undone by its backup; an update whose rollback had data set
  // aside gets that data back first (above), then the backup.
  if (updateRestore) {
    auto cr = p.credentials();
    if (!cr) return fail(cr.error());
    auto info = backupInfo(p, op.backup);
    if (!info) return fail(info.error());
    FractionPart none(p.env, 0, 0);
    if (auto s = restoreLocked(p, c, false, false, *cr, *info, op.name); !s) {
      // The update is still not undone, so the next operation must try
      // again: unless the failed restore left data set aside (which the next
      // recovery puts back first), the update's own journal is written back.
      // Without that, a restore that stopped before or while setting aside,
      // or that put everything back, would leave a journal that nothing
      // undoes.
      const bool asideKept = c.operation && !c.operation->aside.empty() &&
                             pathExists(p.Dir + "/" + c.operation->aside);
      if (!asideKept) {
        c.operation = op;
      } else {
        // The restore's entry names the data it set aside; journaled as the
        // update, the next recovery puts that back and then restores again.
        c.operation->name = op.name;
        c.operation->backup = op.backup;
      }
      c.state = state::kFailed;
      if (auto saved = p.saveConfig(c); !saved)
        return fail(s.error().alongside(
            saved.error().wrapf("could not journal the update that is still to be undone")));
      return s;
    }
  }

  if (auto r = readFile(p.siteDir() + "/.corvane-release")) c.release = trim(*r);
  return finish(p, c, restingState(p));
}

}  // namespace pg
