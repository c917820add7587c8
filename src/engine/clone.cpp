// Reset, clone and delete.
//
// Reset and clone both replace or copy the site, private data and database
// of a playground. Reset keeps the data from before in an aside folder (see
// aside.h) until the rebuild succeeded. A clone is built in a new folder
// that is removed again on any failure, so a failed clone leaves nothing
// behind; a clone cut short by a crash leaves a folder without the release
// marker, which counts as never completed and can be deleted.
#include "engine/clone.h"
#include "base/json.h"
#include "engine/operation.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "engine/backup.h"
#include "engine/aside.h"
#include "engine/bundle.h"
#include "engine/create.h"
#include "engine/database.h"
#include "engine/disk.h"
#include "base/fs.h"
#include "engine/lifecycle.h"
#include "engine/lock.h"
#include "engine/meter.h"
#include "engine/php.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"
#include "engine/tools.h"
#include "engine/web.h"

namespace pg {

namespace {

constexpr uint64_t kRebuildSlack = 300 * kMiB;

// The clone's work once its folder is drawn, its record written and its lock
// taken; every failure here removes the folder again.
[[nodiscard]] Status fillClone(Playground& src, const Credentials& srcCr, Playground& np,
                               Config& nc) {
  if (auto s = prepareFolders(np); !s) return s;

  src.say("copying {} to {}", src.ID, np.ID);
  if (auto s = copyTree(src.siteDir(), np.siteDir(), {std::string(kReleaseMarker)}, interruption); !s) return s;
  if (auto s = copyTree(src.privateDir(), np.privateDir(), {"feedback", "signin"}, interruption); !s) return s;
  if (auto s = copyTree(src.dbDir(), np.dbDir(), {}, interruption); !s) return s;
  // The copies keep the source's modes, 0700 unless changed by hand: this
  // only mends such a change, and a failure leaves the source's mode.
  (void)platform::setMode(np.privateDir(), 0700);
  // As above.
  (void)platform::setMode(np.dbDir(), 0700);
  if (auto s = makeDirs(np.privateDir() + "/signin", 0700); !s) return s;

  if (auto s = step(np, nc, "credentials"); !s) return s;
  Credentials cr = srcCr;
  renewSecrets(cr);
  if (auto s = choosePorts(np, nc); !s) return s;
  if (auto s = setJoomlaConfig(np, "host", dbHost(np, nc)); !s) return s;

  // The copied data folder still holds the source's accounts: sign in with
  // the source's root password once, to give both accounts new passwords.
  if (auto s = startDatabase(np, nc, srcCr); !s) return s;
  if (auto s = dbToolAs(np, true, nc, srcCr,
                        {"PG_DB_USER=" + cr.database.user, "PG_NEW_PASS=" + cr.database.password,
                         "PG_NEW_ROOT=" + cr.database.rootPassword},
                        nullptr, {std::string(dbcmd::kPasswords)});
      !s)
    return s;

  if (auto s = writeJSON(np.credentialsPath(), toJson(cr), 0600); !s) return s;
  const std::vector<std::pair<const char*, std::string>> settings = {
      {"password", cr.database.password},
      {"secret", cr.joomlaSecret},
      {"sitename", nc.name},
      {"tmp_path", np.siteDir() + "/tmp"},
      {"log_path", np.siteDir() + "/administrator/logs"}};
  for (const auto& [key, value] : settings)
    if (auto s = setJoomlaConfig(np, key, value); !s) return s;

  if (auto s = step(np, nc, "admin"); !s) return s;
  if (auto s = ensureAdmin(np, nc, cr); !s) return s;

  if (auto s = step(np, nc, "finish"); !s) return s;
  if (auto s = stopProcesses(np); !s) return s;
  auto marker = readFile(src.siteDir() + "/" + std::string(kReleaseMarker));
  if (!marker) return fail(marker.error());
  if (auto s = writeFileAtomic(np.siteDir() + "/" + std::string(kReleaseMarker), *marker, 0644); !s)
    return s;
  return finish(np, nc, state::kStopped);
}

void restartSource(Playground& src) {
  if (auto s = Start(src, true); !s)
    src.say("the source playground could not be started again: {}", s.error().text());
}

}  // namespace

Status Reset(Playground& p, std::string_view start, bool yes) {
  if (!yes) return fail(errs::resetNeedsYes(p.ID));
  BundleInfo bundle;
  std::string st;
  OpenOptions options;
  options.credentials = false;  // read below, only when there is a backup to take
  options.check = [&](const Config& rc) -> Status {
    if (auto s = CheckBundle(p.env, &bundle); !s) return s;
    if (auto s = VerifyBundle(p.env); !s) return s;
    st = start.empty() ? rc.start : std::string(start);
    if (st != "demo" && st != "empty") return fail(errs::badStart(st));
    return ok();
  };
  auto opened = openForOperation(p, "reset", options);
  if (!opened) return fail(opened.error());
  Config& c = opened->config;
  uint64_t need = 3 * treeSize(p.env.Bundle + "/site") + kRebuildSlack;
  if (auto s = needSpace(p.Dir, need, "reset the playground"); !s) return s;

  Config before = c;
  if (p.complete()) {
    auto cr = p.credentials();
    if (!cr) return fail(cr.error());
    // The reset has no bar of its own for the safety backup to fill.
    auto name = [&] {
      FractionPart none(p.env, 0, 0);
      return backupLocked(p, c, reason::kReset, *cr);
    }();
    if (!name) return fail(name.error());
    p.say("backup {} taken", *name);
  } else {
    p.say("no backup: the playground was never created completely");
  }

  if (auto s = begin(p, c, "reset", state::kCreating); !s) return s;
  if (auto s = stopProcesses(p); !s) return s;
  if (auto s = moveAside(p, c); !s) return s;
  const std::string asidePath = p.Dir + "/" + c.operation->aside;

  // Scratch files only; the build writes what it needs.
  (void)removeTree(p.tmpDir());
  c.start = st;
  c.release = bundle.release;
  c.sequence = bundle.sequence;
  c.updated = now();
  auto credBytes = readFile(p.credentialsPath());

  // With the data set aside a failure puts it back; one before that leaves
  // its journal to the next operation's recovery.
  auto putBackAll = [&, aside = c.operation->aside]() -> Status {
    Status cred = credBytes ? writeFileAtomic(p.credentialsPath(), *credBytes, 0600) : ok();
    // The aside copy of the credentials, when there is one, goes back over
    // whatever the write above left.
    const bool copied = pathExists(p.Dir + "/" + aside + "/credentials.json");
    if (auto s = putBack(p, aside); !s) return s;
    if (!cred && !copied) return fail(cred.error().wrapf("put back {}", p.credentialsPath()));
    return ok();
  };
  auto failure = [&](const Error& err, const Status& back) {
    if (!back)
      return err.wrap(fmt::format(
          "reset failed ({}) and the previous site could not be put back ({}): it is kept in {}",
          err.text(), back.error().text(), asidePath));
    return err.wrapf("reset failed, the playground is as it was before");
  };
  JournalGuard guard(p, c);
  guard.undoWith(Undo{before, putBackAll, failure});
  if (auto built = build(p, c); !built) return guard.failWith(built.error());
  guard.dismiss();
  removeAsides(p);
  return ok();
}

Result<Playground> Clone(Playground& p, std::string_view name) {
  OpenOptions options;
  options.credentialsFirst = false;
  options.credentials = false;
  auto opened = openForOperation(p, "clone", options);
  if (!opened) return fail(opened.error());
  Config& c = opened->config;
  Lock& srcLock = opened->lock;
  if (!p.complete()) return fail(errs::incompleteClone(p.ID));
  auto cr = p.credentials();
  if (!cr) return fail(cr.error());

  uint64_t need =
      treeSize(p.siteDir()) + treeSize(p.dbDir()) + treeSize(p.privateDir()) + kRebuildSlack;
  if (auto s = needSpace(p.env.Home, need, "clone the playground"); !s) return fail(s.error());

  bool wasRunning = c.state == state::kRunning && alive(p) == 3;
  if (auto s = stopProcesses(p); !s) return fail(s.error());
  c.operation.reset();
  c.state = state::kStopped;
  // The servers are stopped whatever the record says; status looks at them.
  (void)p.saveConfig(c);

  // The folder is made exclusively, as a creation makes it: the failure rule
  // removes it, so it must never be a folder that was there before.
  auto allocated = allocatePlayground(p.env);
  if (!allocated) {
    srcLock.release();
    if (wasRunning) restartSource(p);
    return fail(allocated.error().wrapf("clone failed, nothing was kept of it"));
  }
  Playground np = std::move(allocated->playground);
  Lock newLock = std::move(allocated->lock);

  const std::string newName = name.empty() ? c.name + " (copy)" : std::string(name);
  Config nc = newPlaygroundRecord(np, newName, c.start, c.release, c.sequence, "files");

  Status s = np.saveConfig(nc);
  if (s) s = fillClone(p, *cr, np, nc);
  if (!s) {
    // A folder whose servers may still run is left to a delete, which stops
    // them first; its record names it.
    Error left;
    Status stopped = stopProcesses(np);
    newLock.release();
    if (!stopped) {
      left = stopped.error().wrapf("servers of playground {} may still run", np.ID);
    } else if (auto removed = removeTree(np.Dir); !removed) {
      left = removed.error().wrapf("remove {}", np.Dir);
    }
    srcLock.release();
    if (wasRunning) restartSource(p);
    if (!left.text().empty())
      return fail(s.error().wrapf("clone failed, {} is left behind", np.ID).alongside(left));
    return fail(s.error().wrapf("clone failed, nothing was kept of it"));
  }
  remember(p.env, np.ID);
  srcLock.release();
  if (wasRunning) restartSource(p);
  return np;
}

Status Delete(Playground& p, bool yes) {
  if (!yes) return fail(errs::deleteNeedsYes(p.ID));
  std::string dir = cleanPath(p.Dir);
  // Only a playground's own folder directly in the playgrounds folder: a
  // record pointing anywhere else never gets a tree removed.
  if (cleanPath(dirName(dir)) != cleanPath(playgroundsDir(p.env)) || !validID(baseName(dir)))
    return fail(errorf("refusing to delete {}: not inside {}", p.Dir, p.env.Home));
  auto held = lock(p, "delete");
  if (!held) return fail(held.error());
  if (auto s = stopProcesses(p); !s) return s;
  // One rename takes the folder out of the playgrounds folder, so a delete
  // cut short never leaves a half-removed playground there (without its
  // record, but with its credentials); what it leaves in the deleting folder
  // is removed by the next command (removeDeleted).
  std::string deleting = deletingDir(p.env);
  std::string gone = fmt::format("{}/{}.{}", deleting, p.ID, selfIdentity().first);
  Status removed = ok();
  if (makeDirs(deleting, 0700) && platform::renameFile(dir, gone)) {
    removed = removeTree(gone);
    // Another command's removeDeleted may be removing the same tree.
    if (!removed && !pathExists(gone)) removed = ok();
  } else {
    removed = removeTree(dir);
  }
  held->release();
  removeDeleted(p.env);
  return removed;
}

std::string deletingDir(const Env& env) {
  return joinPath(env.Home, "deleting");
}

void removeDeleted(const Env& env) {
  const std::string dir = deletingDir(env);
  auto names = listDir(dir);
  if (!names) return;
  for (const auto& n : *names) {
    // "<id>.<pid>": a delete that still runs removes its own folder.
    auto dot = n.rfind('.');
    if (dot != std::string::npos) {
      int pid = std::atoi(n.c_str() + dot + 1);
      if (pid > 0 && pid != selfIdentity().first && identify(pid).found) continue;
    }
    // Tried again at the next sweep.
    (void)removeTree(dir + "/" + n);
  }
}

}  // namespace pg
