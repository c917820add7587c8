// The release update; the journal and its recovery are described in
// update.h and backup.h.
#include "engine/update.h"
#include "base/json.h"
#include "engine/operation.h"

#include <cstdlib>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>

#include "engine/addons.h"
#include "engine/backup.h"
#include "engine/create.h"
#include "engine/database.h"
#include "engine/disk.h"
#include "base/fs.h"
#include "engine/lock.h"
#include "engine/meter.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"
#include "base/core/text.h"
#include "engine/web.h"

namespace pg {

namespace {

constexpr const char* kOperation = "update";
constexpr const char* kCoreManifest = "administrator/manifests/packages/pkg_corvane.xml";

std::string releaseOf(const Playground& p) {
  auto r = readFile(p.siteDir() + "/" + std::string(kReleaseMarker));
  return r ? trim(*r) : std::string();
}

[[nodiscard]] Status installPackage(Playground& p, const std::string& path) {
  return phpInput(p, "", {"cli/joomla.php", "extension:install", "--path=" + path});
}

// The version Joomla recorded for the core package: the text of the first
// <version> element of its manifest, empty when there is none.
std::string installedCoreVersion(const Playground& p) {
  static const RE2 version(R"(<version>([^<]*)</version>)");
  auto xml = readFile(p.siteDir() + "/" + kCoreManifest);
  std::string v;
  if (!xml || !RE2::PartialMatch(*xml, version, &v)) return {};
  return trim(v);
}

// Every package file the manifest names, so that a broken bundle is found
// before the backup and the journal, not halfway through the update.
[[nodiscard]] Status checkPackages(const Env& env, const Manifest& m) {
  if (auto s = packagePath(env, "", m.core.file.name); !s) return fail(s.error());
  for (const Package& e : m.joomlaExtensions)
    if (auto s = packagePath(env, "joomla", e.file.name); !s) return fail(s.error());
  const std::pair<const char*, const std::vector<Package>*> groups[] = {
      {"apps", &m.apps}, {"templates", &m.templates}, {"languages", &m.languages}};
  for (auto [group, packages] : groups)
    for (const Package& pkg : *packages)
      if (auto s = packagePath(env, group, pkg.file.name); !s) return fail(s.error());
  return ok();
}

// The steps after the journal entry; `result.updated` grows as they go.
[[nodiscard]] Status updateSteps(Playground& p, Config& c, const Credentials& cr, const Manifest& m,
                                 long long sequence, bool wasRunning, UpdateResult& result) {
  if (auto s = step(p, c, "stop"); !s) return s;
  if (auto s = stopProcesses(p); !s) return s;

  if (auto s = step(p, c, "database"); !s) return s;
  if (auto s = choosePorts(p, c, Playground::Flush::kDurable, PortHold::kUntilWebStarts); !s)
    return s;
  if (auto s = startDatabase(p, c, cr); !s) return s;

  if (auto s = step(p, c, "packages"); !s) return s;
  p.say("update: packages");
  if (auto s = installRelease(p, m, result.updated); !s) return s;
  if (auto s = debugFail("update-install"); !s) return s;
  debugPause("update");

  if (auto s = step(p, c, "release"); !s) return s;
  if (auto s = writeFileAtomic(p.siteDir() + "/" + std::string(kReleaseMarker), m.id + "\n", 0644);
      !s)
    return s;
  c.release = m.id;
  c.sequence = sequence;
  c.updated = now();
  if (auto s = p.saveConfig(c); !s) return s;

  if (auto s = step(p, c, "web"); !s) return s;
  if (auto s = startWebOnFreePort(p, c); !s) return s;

  if (auto s = step(p, c, "addons"); !s) return s;
  p.say("update: apps");
  if (auto s = updateAddons(p, c, m, result.updated); !s) return s;

  if (!wasRunning)
    if (auto s = stopProcesses(p); !s) return s;
  return ok();
}

// After failed steps: the backup taken before the update is restored. When
// that fails too, a journal entry is left from which the next operation's
// recovery restores it. Answers the update's failure.
Error rollBack(Playground& p, const Config& before, const Error& err, const BackupInfo& info,
               bool wasRunning, const Credentials& cr, const std::string& from) {
  const std::string& name = info.Folder;
  p.say("update failed ({}), restoring backup {}", err.text(), name);
  // The restore stops them again and fails when it cannot.
  (void)stopProcesses(p);
  Config back = before;
  back.operation.reset();
  Status restored = [&] {
    // The rollback's restore sends no fractions: its own 0 to 1 would make
    // the update's bar go back.
    FractionPart none(p.env, 0, 0);
    return restoreLocked(p, back, false, wasRunning, cr, info, kOperation);
  }();
  if (restored) return errs::updateFailed(from, name, err);

  // The restore did not put the release back either: leave a journal entry
  // from which the next operation's recovery restores the backup.
  Error failed =
      errs::updateFailedRestoreFailed(err, name, restored.error(), p.backupsDir() + "/" + name);
  auto unjournaled = [&](const Error& why) {
    Error e = why.wrapf("could not journal the restore of backup {}", name);
    p.say("{}: restore it by hand", e.text());
    return failed.alongside(e);
  };
  auto now_ = p.Config();
  if (!now_) return unjournaled(now_.error());
  Config& saved = *now_;
  if (saved.operation && !saved.operation->aside.empty()) {
    // The data the failed restore set aside is put back first, then the
    // backup restored: the entry names the update so recovery does both.
    saved.operation->name = kOperation;
    saved.operation->backup = name;
  } else {
    Operation op;
    op.id = ulid("o", 19);
    op.name = kOperation;
    op.started = now();
    op.step = "restore";
    op.backup = name;
    saved.operation = op;
    p.lastStep = op.step;
    p.lastOperation = op.id;
  }
  saved.state = state::kFailed;
  if (auto s = p.saveConfig(saved); !s) return unjournaled(s.error());
  return failed;
}

}  // namespace

Json toJson(const UpdateResult& r) {
  Json j = Json::object();
  j["from"] = r.from;
  j["to"] = r.to;
  j["backup"] = r.backup;
  j["updated"] = r.updated;
  return j;
}

Status installRelease(Playground& p, const Manifest& m, std::vector<std::string>& installed) {
  auto core = packagePath(p.env, "", m.core.file.name);
  if (!core) return fail(core.error());
  if (auto s = installPackage(p, *core); !s) return s;
  if (installedCoreVersion(p) != m.core.version)
    return fail(
        errorf("Joomla did not install Corvane {}, see {}", m.core.version, p.log("launcher")));
  installed.push_back("corvane " + m.core.version);

  for (const Package& e : m.joomlaExtensions) {
    auto path = packagePath(p.env, "joomla", e.file.name);
    if (!path) return fail(path.error());
    if (auto s = installPackage(p, *path); !s) return s;
    installed.push_back(e.id);
  }
  return ok();
}

Result<UpdateResult> Update(Playground& p, std::string_view to) {
  BundleInfo bundle;
  Manifest m;
  OpenOptions options;
  options.check = [&](const Config&) -> Status {
    if (auto s = CheckBundle(p.env, &bundle); !s) return s;
    if (auto s = ReadManifest(p.env, &m); !s) return s;
    if (!to.empty() && to != m.id) return fail(errs::noUpdateTarget(m.id, to));
    return ok();
  };
  auto opened = openForOperation(p, kOperation, options);
  if (!opened) return fail(opened.error());
  Config& c = opened->config;
  const std::optional<Credentials>& cr = opened->credentials;
  if (!p.complete()) return fail(errs::incompleteUpdate(p.ID));

  UpdateResult result;
  result.from = releaseOf(p);
  result.to = m.id;
  if (result.from == result.to) {
    p.say("playground {} is release {} already", p.ID, result.from);
    return result;
  }
  if (std::find(m.update.from.begin(), m.update.from.end(), result.from) == m.update.from.end())
    return fail(errs::noUpdatePath());
  if (m.update.joomla == "in-place") return fail(errs::noUpdatePathJoomla());

  if (auto s = VerifyBundle(p.env); !s) return fail(s.error());
  if (auto s = checkPackages(p.env, m); !s) return fail(s.error());

  const bool wasRunning = c.state == state::kRunning && alive(p) == static_cast<int>(kRoles.size());

  // The safety backup's own fractions would fill a bar that the update
  // never moves again.
  auto name = [&] {
    FractionPart none(p.env, 0, 0);
    return backupLocked(p, c, reason::kUpdate, *cr);
  }();
  if (!name) return fail(name.error());
  auto info = backupInfo(p, *name);
  if (!info) return fail(info.error());
  result.backup = *name;

  Config before = c;
  if (auto s = begin(p, c, kOperation, state::kUpdating); !s) return fail(s.error());
  c.operation->backup = *name;
  if (auto s = p.saveConfig(c); !s) return fail(s.error());

  Status steps = updateSteps(p, c, *cr, m, bundle.sequence, wasRunning, result);
  if (steps) {
    if (wasRunning) reserve(p);
    c.state = wasRunning ? state::kRunning : state::kStopped;
    c.operation.reset();
    if (auto s = p.saveConfig(c); !s) return fail(s.error());
    p.say("updated {} from {} to {}", p.ID, result.from, result.to);
    return result;
  }

  c.operation.reset();
  return fail(rollBack(p, before, steps.error(), *info, wasRunning, *cr, result.from));
}

}  // namespace pg
