// Backups and restore; the on-disk forms are described in backup.h.
#include "engine/backup.h"
#include "base/json.h"
#include "engine/operation.h"

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <thread>

#include "base/archive.h"
#include "engine/bundle.h"
#include "engine/database.h"
#include "engine/disk.h"
#include "engine/env.h"
#include "base/fs.h"
#include "engine/lock.h"
#include "engine/packfiles.h"
#include "engine/meter.h"
#include "engine/php.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"
#include "engine/aside.h"
#include "engine/tools.h"
#include "engine/web.h"

namespace pg {

namespace {

constexpr std::string_view kPartialPrefix = ".partial-";
constexpr uint64_t kBackupSlack = 200 * kMiB;
constexpr uint64_t kNearlyFull = 8 * kMiB;
// Automatic backups (every reason but "manual") kept after each backup.
constexpr size_t kAutomaticKept = 5;
constexpr const char* kDbFile = "db.sql.gz";
constexpr const char* kFilesFile = "files.tar.gz";
constexpr const char* kInfoFile = "backup.json";

const RE2& backupNamePattern() {
  static const RE2 re(R"(^\d{8}T\d{6}Z-(manual|update|reset|restore)$)");
  return re;
}
const RE2& reasonPattern() {
  static const RE2 re("^(manual|update|reset|restore)$");
  return re;
}

std::string backupDir(const Playground& p, std::string_view name) {
  return p.backupsDir() + "/" + std::string(name);
}

// Names in a folder, without "." and ".."; a missing folder is empty.
[[nodiscard]] Result<std::vector<std::string>> folderNames(const std::string& dir) {
  auto names = listDir(dir);
  if (!names && names.error().sysErrno() == ENOENT) return std::vector<std::string>{};
  return names;
}

[[nodiscard]] Result<BackupInfo> readBackupInfo(const Playground& p, std::string_view name) {
  auto j = readJSON(backupDir(p, name) + "/" + kInfoFile);
  if (!j) return fail(j.error());
  auto b = backupInfoFromJson(*j);
  if (!b) return fail(b.error());
  b->Folder = std::string(name);
  return b;
}

std::string releaseMarker(const Playground& p) {
  auto r = readFile(p.siteDir() + "/.corvane-release");
  return r ? trim(*r) : std::string();
}

// The free space that the failure rule of a backup looks at. The test hook
// that replaces needSpace's measurement replaces this one too, so that a
// nearly full disk can be played through; like there, a measurement that
// fails leaves the rule out.
std::optional<uint64_t> freeForFailureRule(const std::string& path) {
  auto measured = freeBytes(path);
  if (!measured) return std::nullopt;
  const std::string forced = getenvStr("CORVANE_PLAYGROUND_DEBUG_FREE");
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(forced.data(), forced.data() + forced.size(), value);
  if (!forced.empty() && ec == std::errc() && end == forced.data() + forced.size() &&
      forced.find_first_not_of("0123456789") == std::string::npos)
    return value;
  return *measured;
}

[[nodiscard]] Status renameErr(const std::string& from, const std::string& to) {
  if (auto s = platform::renameFile(from, to); !s)
    return fail(fromErrno(s.error().sysErrno(), "rename {} to {}", from, to));
  return ok();
}

// Keeps every manual backup and the newest automatic ones. `spare` (a backup
// a restore is about to read) is never removed.
void pruneBackups(const Playground& p, std::string_view spare) {
  auto all = Backups(p);
  if (!all) return;
  size_t automatic = 0;
  for (const auto& b : *all) {
    if (b.reason == reason::kManual) continue;
    if (++automatic <= kAutomaticKept || b.Folder == spare) continue;
    if (removeTree(backupDir(p, b.Folder))) p.say("removed the old backup {}", b.Folder);
  }
}

[[nodiscard]] Result<std::string> backupInto(Playground& p, Config& c, const std::string& name,
                                             const std::string& partial, std::string_view why,
                                             const Credentials& cr) {
  BackupInfo info;
  info.playground = p.ID;
  info.release = releaseMarker(p);
  info.sequence = c.sequence;
  info.created = now();
  info.reason = std::string(why);
  info.name = c.name;
  info.start = c.start;

  // The database's own folder (its tables' files, not the server's logs)
  // stands for its dump, which is about as large; the files are counted as
  // they are packed.
  const uint64_t dbGuess = treeSize(joinPath(p.dbDir(), cr.database.name));
  ByteMeter meter(p.env, dbGuess + treeSize(p.siteDir()) + treeSize(p.privateDir()));
  p.say("backup: database");
  // Children of a playground that is not running are leftovers of an
  // interrupted run (a backup killed while it had the database up alone);
  // used as they are, they would stay running after this backup too.
  if (c.state != state::kRunning && alive(p) > 0)
    if (auto s = stopProcesses(p); !s) return fail(s.error());
  std::string dbPath = partial + "/" + kDbFile;
  if (auto s =
          withDatabase(p, c, cr,
                       [&] {
                         return dbTool(p, c, cr, {}, nullptr, {std::string(dbcmd::kDump), dbPath});
                       });
      !s)
    return fail(s.error());
  if (auto s = platform::setMode(dbPath, 0600); !s) return fail(s.error());
  meter.reach(dbGuess);
  debugPause("backup");

  p.say("backup: files");
  std::string filesPath = partial + "/" + kFilesFile;
  if (auto s = packFiles(p, filesPath, false, &meter); !s) return fail(s.error());

  for (auto [path, sum, size] : {std::tuple{&dbPath, &info.sha256.db, &info.sizes.db},
                                 std::tuple{&filesPath, &info.sha256.files, &info.sizes.files}}) {
    auto h = fileSHA256(*path);
    if (!h) return fail(h.error());
    *sum = *h;
    auto st = platform::fileInfo(*path, true);
    if (!st) return fail(st.error());
    *size = static_cast<long long>(st->size);
  }
  if (auto s = writeJSON(partial + "/" + kInfoFile, toJson(info), 0600); !s) return fail(s.error());
  if (auto s = renameErr(partial, backupDir(p, name)); !s) return fail(s.error());
  meter.finish();
  p.say("backup {}: {:.1f} MiB", name,
        static_cast<double>(info.sizes.db + info.sizes.files) / static_cast<double>(kMiB));
  return name;
}

[[nodiscard]] Result<std::string> backupLockedSparing(Playground& p, Config& c,
                                                      std::string_view why, const Credentials& cr,
                                                      std::string_view spare) {
  if (!p.complete()) return fail(errs::incompleteBackup(p.ID));
  removePartials(p);

  uint64_t newest = 0;
  if (auto all = Backups(p); all && !all->empty())
    newest = static_cast<uint64_t>(all->front().sizes.db + all->front().sizes.files);
  if (auto s = needSpace(p.Dir, 2 * newest + kBackupSlack, "make a backup"); !s)
    return fail(s.error());

  if (auto s = makeDirs(p.backupsDir(), 0700); !s) return fail(s.error());
  std::string name;
  for (;;) {
    name = nowFormatted("%Y%m%dT%H%M%SZ") + "-" + std::string(why);
    if (!pathExists(backupDir(p, name))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::string partial = backupDir(p, std::string(kPartialPrefix) + name);
  if (auto s = platform::makeFolder(partial, 0700); !s) return fail(s.error());

  auto r = backupInto(p, c, name, partial, why, cr);
  if (!r) {
    // A .partial- folder is swept by the next backup.
    (void)removeTree(partial);
    auto free = freeForFailureRule(p.Dir);
    if (free && *free < kNearlyFull) return fail(errs::diskSpaceBackup(r.error()));
    return fail(r.error());
  }
  pruneBackups(p, spare);
  return r;
}

// The restore proper, after the data from before went aside.
[[nodiscard]] Status restoreSteps(Playground& p, Config& c, bool start, const Credentials& cr,
                                  const BackupInfo& info) {
  std::string dir = backupDir(p, info.Folder);
  if (auto s = step(p, c, "files"); !s) return s;
  // The recorded sizes: the files' archive as read, then the dump as loaded.
  const auto filesSize = static_cast<uint64_t>(std::max<long long>(info.sizes.files, 0));
  ByteMeter meter(p.env, filesSize + static_cast<uint64_t>(std::max<long long>(info.sizes.db, 0)));
  p.say("restore: files");
  // As much as the free-space check counted for the restore, and no more.
  const uint64_t counted = 3 * static_cast<uint64_t>(info.sizes.db + info.sizes.files) + kBackupSlack;
  const UnpackLimit limit{counted,
                          [counted](std::string_view archiveName) {
                            return failure(code::kDiskSpace, slug::kDiskSpace,
                                           "not enough disk space to restore a backup: {} unpacks "
                                           "to more than the {} MiB counted for it",
                                           archiveName, counted / kMiB);
                          },
                          [&meter](uint64_t read) { meter.reach(read); }};
  if (auto s = untarWith(dir + "/" + kFilesFile, p.Dir, {"site/", "private/"}, limit, interruption);
      !s)
    return s;
  meter.reach(filesSize);
  if (auto s = debugFail("restore-files"); !s) return s;
  debugPause("restore");

  if (auto s = prepareFolders(p); !s) return s;
  // Made again by the first sign-in.
  (void)makeDirs(p.privateDir() + "/signin", 0700);
  // Scratch files only.
  (void)removeTree(p.tmpDir());
  if (auto s = prepareFolders(p); !s) return s;
  if (auto s = choosePorts(p, c, Playground::Flush::kDurable,
                           start ? PortHold::kUntilWebStarts : PortHold::kNone);
      !s)
    return s;

  // The connection and the secret are the present playground's: the
  // credentials are never taken from a backup.
  const std::vector<std::pair<const char*, std::string>> settings = {
      {"host", dbHost(p, c)},
      {"user", cr.database.user},
      {"password", cr.database.password},
      {"db", cr.database.name},
      {"secret", cr.joomlaSecret}};
  for (const auto& [key, value] : settings) {
    if (auto s = setJoomlaConfig(p, key, value); !s) return s;
  }

  if (auto s = step(p, c, "database-init"); !s) return s;
  p.say("restore: database");
  if (auto s = bootstrapDatabase(p, c, cr); !s) return s;
  // The loader's PHP starts beside the server and waits for the step's
  // go-ahead before it connects.
  const std::string dump = dir + "/" + kDbFile;
  auto load = loadAhead(p, c, cr, {}, dump);
  if (auto s = startDatabase(p, c, cr); !s) return s;

  if (auto s = step(p, c, "database-load"); !s) return s;
  // The administrator's password hash is made while the dump loads; the
  // account itself is touched only after the load (a failed load calls it
  // off, as the object goes). Without a second run each goes in turn.
  auto ahead = adminAhead(p, c, cr);
  if (auto s =
          load ? load->proceed() : dbTool(p, c, cr, {}, nullptr, {std::string(dbcmd::kLoad), dump});
      !s)
    return s;
  meter.finish();
  if (auto s = ahead ? ahead->proceed() : ensureAdmin(p, c, cr); !s) return s;

  c.release = info.release;
  c.sequence = info.sequence;
  if (!info.start.empty()) c.start = info.start;

  if (!start) return stopProcesses(p);
  if (auto s = step(p, c, "web"); !s) return s;
  if (auto s = startWebOnFreePort(p, c); !s) return s;
  return step(p, c, "ready");
}

}  // namespace

// ---------------------------------------------------------------------------

Json toJson(const BackupInfo& b) {
  Json j = Json::object();
  j["format"] = b.format;
  j["playground"] = b.playground;
  j["release"] = b.release;
  j["sequence"] = b.sequence;
  j["created"] = b.created;
  j["reason"] = b.reason;
  j["sha256"] = Json{{"db", b.sha256.db}, {"files", b.sha256.files}};
  j["sizes"] = Json{{"db", b.sizes.db}, {"files", b.sizes.files}};
  if (!b.name.empty()) j["name"] = b.name;
  if (!b.start.empty()) j["start"] = b.start;
  return j;
}

Result<BackupInfo> backupInfoFromJson(const Json& j) {
  if (!j.is_object()) return fail(Error::plain("backup.json is not an object"));
  BackupInfo b;
  long long format = 0;
  Status s = getInt(j, "format", format);
  if (s) s = getString(j, "playground", b.playground);
  if (s) s = getString(j, "release", b.release);
  if (s) s = getInt(j, "sequence", b.sequence);
  if (s) s = getString(j, "created", b.created);
  if (s) s = getString(j, "reason", b.reason);
  if (s) s = getString(j, "name", b.name);
  if (s) s = getString(j, "start", b.start);
  if (s && j.contains("sha256")) {
    if (!j["sha256"].is_object()) {
      s = fail(Error::plain("backup.json: sha256 is not an object"));
    } else if (s = getString(j["sha256"], "db", b.sha256.db); s) {
      s = getString(j["sha256"], "files", b.sha256.files);
    }
  }
  if (s && j.contains("sizes")) {
    if (!j["sizes"].is_object()) {
      s = fail(Error::plain("backup.json: sizes is not an object"));
    } else {
      long long db = 0, files = 0;
      if (s = getInt(j["sizes"], "db", db); s) s = getInt(j["sizes"], "files", files);
      b.sizes.db = db;
      b.sizes.files = files;
    }
  }
  if (!s) return fail(s.error());
  b.format = static_cast<int>(format);
  return b;
}

bool validBackupName(std::string_view name) {
  return RE2::FullMatch(name, backupNamePattern());
}

Result<std::vector<BackupInfo>> Backups(const Playground& p) {
  auto names = folderNames(p.backupsDir());
  if (!names) return fail(names.error());
  std::sort(names->begin(), names->end(), std::greater<>());
  std::vector<BackupInfo> out;
  for (const auto& n : *names) {
    if (!validBackupName(n)) continue;
    if (auto b = readBackupInfo(p, n)) out.push_back(std::move(*b));
  }
  return out;
}

Result<std::string> backupLocked(Playground& p, Config& c, std::string_view why,
                                 const Credentials& cr) {
  return backupLockedSparing(p, c, why, cr, {});
}

Result<std::string> Backup(Playground& p, std::string_view why) {
  std::string r = why.empty() ? reason::kManual : std::string(why);
  if (!RE2::FullMatch(r, reasonPattern())) return fail(errs::badReason(r));
  auto opened = openForOperation(p, "backup", {.credentialsFirst = false, .credentials = false});
  if (!opened) return fail(opened.error());
  // A creation cut short may not have written its credentials yet.
  if (!p.complete()) return fail(errs::incompleteBackup(p.ID));
  auto cr = p.credentials();
  if (!cr) return fail(cr.error());
  return backupLocked(p, opened->config, r, *cr);
}

void removePartials(const Playground& p) {
  auto names = folderNames(p.backupsDir());
  if (!names) return;
  std::sort(names->begin(), names->end());
  for (const auto& n : *names) {
    if (!n.starts_with(kPartialPrefix)) continue;
    p.say("removed the unfinished backup {}", n.substr(kPartialPrefix.size()));
    // Tried again at the next backup.
    (void)removeTree(backupDir(p, n));
  }
}

Result<BackupInfo> backupInfo(const Playground& p, std::string_view name) {
  if (!validBackupName(name)) return fail(errs::unknownBackup(p.ID, name));
  auto b = readBackupInfo(p, name);
  if (!b) return fail(errs::unknownBackup(p.ID, name));
  const std::pair<const char*, const std::string*> files[] = {{kDbFile, &b->sha256.db},
                                                              {kFilesFile, &b->sha256.files}};
  for (auto [file, want] : files) {
    auto sum = fileSHA256(backupDir(p, name) + "/" + file);
    if (!sum || *sum != *want) return fail(errs::backupInvalid(name, file));
  }
  // The sizes feed the free-space check: only the files' own sizes are
  // believed, so a record cannot talk the check out of its need.
  const std::pair<const char*, long long> sizes[] = {{kDbFile, b->sizes.db},
                                                     {kFilesFile, b->sizes.files}};
  for (auto [file, size] : sizes) {
    auto st = platform::fileInfo(backupDir(p, name) + "/" + file, true);
    if (size < 0 || !st || st->size != static_cast<uint64_t>(size))
      return fail(failure(code::kBundleInvalid, slug::kBackupInvalid,
                          "backup {} is damaged: the size of {} does not match its record", name,
                          file));
  }
  return b;
}

// ---------------------------------------------------------------------------

Status Restore(Playground& p, std::string_view name) {
  auto opened = openForOperation(p, "restore", {.credentialsFirst = false, .credentials = false});
  if (!opened) return fail(opened.error());
  Config& c = opened->config;
  auto credRead = p.credentials();
  // A creation cut short before its credentials were written leaves
  // nothing a restore could give the database.
  if (!credRead && !p.complete()) return fail(errs::incompleteStart(p.ID));
  if (!credRead) return fail(credRead.error());
  const Credentials& cr = *credRead;

  if (name.empty()) return fail(errs::restoreNeedsBackup());
  auto info = backupInfo(p, name);
  if (!info) return fail(info.error());
  uint64_t size = static_cast<uint64_t>(info->sizes.db + info->sizes.files);
  if (auto s = needSpace(p.Dir, 3 * size + kBackupSlack, "restore a backup"); !s) return s;

  bool keep = false;
  // The pruning after the safety backup must not take the backup that is
  // about to be restored.
  // The bar: the safety backup its first half, the restore the second.
  auto safety = [&] {
    FractionPart first(p.env, 0, 0.5);
    return backupLockedSparing(p, c, reason::kRestore, cr, info->Folder);
  }();
  if (!safety) {
    const Error* coded = safety.error().findCoded();
    if (coded && coded->code() == code::kDiskSpace) return fail(safety.error());
    // A Ctrl-C there is the user's wish to stop, not a failed backup to work
    // around: nothing has been replaced yet.
    if (coded && coded->slug() == slug::kInterrupted) {
      return fail(safety.error().wrapf(
          "restoring backup {} failed, the playground is as it was before", info->Folder));
    }
    p.say(
        "the state before could not be backed up ({}): it will be kept in a folder beside the site",
        safety.error().text());
    keep = true;
  } else {
    p.say("the state before is backup {}", *safety);
  }
  FractionPart second(p.env, 0.5, 1);
  return restoreLocked(p, c, keep, true, cr, *info);
}

Status restoreLocked(Playground& p, Config& c, bool keep, bool start, const Credentials& cr,
                     const BackupInfo& info, std::string_view journalAs) {
  Config before = c;
  before.operation.reset();

  if (auto s = begin(p, c, journalAs, state::kRestoring); !s) return s;
  c.operation->backup = info.Folder;
  if (auto s = p.saveConfig(c); !s) return s;

  if (auto s = step(p, c, "stop"); !s) return s;
  if (auto s = stopProcesses(p); !s) return s;
  if (auto s = step(p, c, "aside"); !s) return s;
  if (auto s = moveAside(p, c); !s) return s;
  std::string aside = c.operation->aside;
  std::string asidePath = p.Dir + "/" + aside;

  // With the data set aside a failure puts it back; one before that leaves
  // its journal to the next operation's recovery.
  auto failure = [&](const Error& err, const Status& back) {
    if (!back) return errs::restoreFailed(info.Folder, err, back.error(), asidePath);
    return err.wrapf("restoring backup {} failed, the playground is as it was before",
                     info.Folder);
  };
  JournalGuard guard(p, c);
  guard.undoWith(Undo{before, [&] { return putBack(p, aside); }, failure,
                      /*keepCurrentJournal=*/true});
  if (auto s = restoreSteps(p, c, start, cr, info); !s) return guard.failWith(s.error());
  guard.dismiss();

  c.updated = now();
  if (start) {
    reserve(p);
    c.state = state::kRunning;
  } else {
    c.state = state::kStopped;
  }
  c.operation.reset();
  if (auto s = p.saveConfig(c); !s) return s;

  if (keep) {
    std::string kept = p.Dir + "/kept-" + aside.substr(kAsidePrefix.size());
    if (platform::renameFile(asidePath, kept))
      p.say("the data from before the restore is kept in {}", kept);
  } else {
    removeAsides(p);
  }
  p.say("restored backup {} (release {})", info.Folder, info.release);
  return ok();
}

}  // namespace pg
