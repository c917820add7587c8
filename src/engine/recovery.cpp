// The aside folders and the recovery of interrupted operations; see
// recovery.h.
#include "engine/recovery.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/fs.h"
#include "engine/backup.h"
#include "engine/operation.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"

namespace pg {

namespace {

// The folders an aside folder receives, in the order they are moved.
constexpr std::array<const char*, 3> kAsideFolders = {"site", "private", "db"};

// Names in a folder, without "." and ".."; a missing folder is empty.
[[nodiscard]] Result<std::vector<std::string>> folderNames(const std::string& dir) {
  auto names = listDir(dir);
  if (!names && names.error().sysErrno() == ENOENT) return std::vector<std::string>{};
  return names;
}

[[nodiscard]] Status renameErr(const std::string& from, const std::string& to) {
  if (auto s = platform::renameFile(from, to); !s)
    return fail(fromErrno(s.error().sysErrno(), "rename {} to {}", from, to));
  return ok();
}

}  // namespace

Status moveAside(Playground& p, Config& c) {
  if (!c.operation) return fail(Error::plain("no operation to move the data aside for"));
  std::string name = std::string(kAsidePrefix) + c.operation->id;
  std::string dir = p.Dir + "/" + name;
  c.operation->aside = name;
  // Journaled before the folder exists: a run cut short in between leaves a
  // journal whose folder is missing, which needs nothing put back, rather
  // than a folder that no journal names.
  if (auto s = p.saveConfig(c); !s) return s;
  if (auto s = platform::makeFolder(dir, 0700); !s) return s;

  if (auto cred = readFile(p.credentialsPath())) {
    if (auto s = writeFileAtomic(dir + "/credentials.json", *cred, 0600); !s) return s;
  }
  for (const char* f : kAsideFolders) {
    std::string from = p.Dir + "/" + f;
    auto moved = platform::renameFile(from, dir + "/" + f);
    if (moved) continue;
    int err = moved.error().sysErrno();
    if (err == ENOENT) continue;
    Error e = fromErrno(err, "rename {} to {}", from, dir + "/" + f);
    (void)putBack(p, name);
    return fail(e);
  }
  return ok();
}

Status putBack(const Playground& p, std::string_view name) {
  if (!name.starts_with(kAsidePrefix) || name.size() == kAsidePrefix.size() ||
      name.find('/') != std::string_view::npos)
    return fail(Error::plain("no folder to put back"));
  std::string dir = p.Dir + "/" + std::string(name);
  for (const char* f : kAsideFolders) {
    std::string from = dir + "/" + f;
    if (!pathExists(from)) continue;
    std::string to = p.Dir + "/" + f;
    if (pathExists(to))
      if (auto s = removeTree(to); !s) return s;
    if (auto s = renameErr(from, to); !s) return s;
  }
  std::string cred = dir + "/credentials.json";
  if (pathExists(cred))
    if (auto s = renameErr(cred, p.credentialsPath()); !s) return s;
  // The data is back in place; whatever is left is what a run cut short
  // was writing (credentials.json.tmp of the copy), never data. A folder
  // that cannot be removed is said and left, since the put back succeeded.
  if (!platform::removeEmptyFolder(dir) && !removeTree(dir)) p.say("could not remove {}", dir);
  return ok();
}

void removeAsides(const Playground& p) {
  auto names = folderNames(p.Dir);
  if (!names) return;
  std::sort(names->begin(), names->end());
  for (const auto& n : *names) {
    if (!n.starts_with("aside-o")) continue;
    std::string path = p.Dir + "/" + n;
    if (!removeTree(path)) p.say("could not remove {}", path);
  }
}

Status recoverOperation(Playground& p, Config& c) {
  // Secrets an interrupted write never put in place are not kept.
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
      (void)p.saveConfig(c);
      return s;
    }
  }

  if (auto r = readFile(p.siteDir() + "/.corvane-release")) c.release = trim(*r);
  return finish(p, c, restingState(p));
}

}  // namespace pg
