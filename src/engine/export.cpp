// Export: a cleaned scratch copy of the database, the site's files and the
// description, written as one ustar file; the format is in export.h.
#include "engine/export.h"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/backup.h"
#include "engine/bundle.h"
#include "engine/create.h"
#include "base/crypto.h"
#include "engine/disk.h"
#include "base/fs.h"
#include "base/http.h"
#include "engine/lock.h"
#include "engine/meter.h"
#include "engine/operation.h"
#include "engine/packfiles.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"
#include "engine/stop.h"
#include "engine/tools.h"
#include "engine/web.h"
// Last: libarchive is opened at its first use (archive_lib.h).
#include "base/archive_calls.h"

namespace pg {

namespace {

constexpr uint64_t kExportSlack = 50 * kMiB;
constexpr std::string_view kScratchAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kRulesPrefix = "export rules:";

// Folders whose files an export leaves out, reported as "Files" entries:
// relative to the site folder, then to the playground folder.
constexpr std::array<std::string_view, 5> kSiteFilesLeftOut = {
    "administrator/logs/", "logs/", "tmp/", "cache/", "administrator/cache/"};
constexpr std::array<std::string_view, 2> kDataFilesLeftOut = {"private/feedback/",
                                                               "private/signin/"};

// Regular files below dir other than index.html and .htaccess; links are
// not followed and special files not counted.
long long countLeftOut(const std::string& dir) {
  auto names = listDir(dir);
  if (!names) return 0;
  long long n = 0;
  for (const auto& name : *names) {
    std::string path = dir + "/" + name;
    auto info = platform::fileInfo(path, false);
    if (!info) continue;
    if (info->folder) {
      n += countLeftOut(path);
    } else if (info->regular && name != "index.html" && name != ".htaccess") {
      ++n;
    }
  }
  return n;
}

std::vector<Removed> filesLeftOut(const Playground& p) {
  std::vector<Removed> out;
  auto add = [&](std::string_view what, const std::string& dir) {
    if (long long n = countLeftOut(dir); n > 0) out.push_back({"Files", std::string(what), n});
  };
  for (auto f : kSiteFilesLeftOut) add(f, joinPath(p.siteDir(), f));
  for (auto f : kDataFilesLeftOut) add(f, joinPath(p.Dir, f));
  out.push_back({"Files", "configuration.php", 1});
  return out;
}

Error archiveError(struct archive* a, std::string_view what) {
  int err = archive_errno(a);
  const char* text = archive_error_string(a);
  std::string msg = fmt::format("{}: {}", what, text ? text : "archive error");
  return err > 0 ? Error::fromErrno(err, msg) : Error::plain(msg);
}

// One entry from a file of the work folder, its content streamed.
[[nodiscard]] Status writeEntry(struct archive* a, const std::string& path, std::string_view name) {
  auto fd = platform::openForReading(path, false);
  if (!fd) return fail(fromErrno(fd.error().sysErrno(), "read {}", path));
  auto st = platform::openedFileInfo(fd->get(), path);
  if (!st) return fail(st.error());
  std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                         archive_entry_free);
  archive_entry_set_pathname(e.get(), std::string(name).c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0600);
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(st->size));
  archive_entry_set_mtime(e.get(), st->modified + (st->modifiedNanos >= 500000000 ? 1 : 0), 0);
  archive_entry_set_uid(e.get(), 0);
  archive_entry_set_gid(e.get(), 0);
  Status result = ok();
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) {
    result = fail(archiveError(a, fmt::format("write {}", name)));
  }
  char buf[1 << 16];
  uint64_t left = st->size;
  while (result && left > 0) {
    auto got = platform::readSome(fd->get(), buf, sizeof buf, path);
    if (!got || *got == 0) {
      result =
          fail(!got ? got.error() : errorf("read {}: the file shrank while it was written", path));
      break;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(*got, left));
    if (archive_write_data(a, buf, n) != static_cast<la_ssize_t>(n)) {
      result = fail(archiveError(a, fmt::format("write {}", name)));
      break;
    }
    left -= n;
  }
  return result;
}

// The export file: the three entries in order. Restricted pax is ustar
// except where ustar cannot say it (an entry of 8 GiB or more).
[[nodiscard]] Status writeExportFile(const std::string& target, const std::string& work) {
  auto file = platform::openForWriting(target, platform::WriteOpen::kEmptied, 0600, false);
  if (!file) return fail(fromErrno(file.error().sysErrno(), "create {}", target));
  const int fd = file->get();
  Status result = platform::setModeOf(fd, 0600, target);
  struct archive* a = archive_write_new();
  if (result && (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
                 archive_write_add_filter_none(a) != ARCHIVE_OK ||
                 archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
                 archive_write_open_fd(a, fd) != ARCHIVE_OK)) {
    result = fail(archiveError(a, fmt::format("write {}", target)));
  }
  for (auto name : {kExportInfoFile, kExportDbFile, kExportFilesFile}) {
    if (!result) break;
    result = writeEntry(a, joinPath(work, name), name);
  }
  if (archive_write_close(a) != ARCHIVE_OK && result) {
    result = fail(archiveError(a, fmt::format("write {}", target)));
  }
  archive_write_free(a);
  if (result)
    if (auto s = platform::syncFile(fd, target); !s)
      result = fail(fromErrno(s.error().sysErrno(), "write {}", target));
  if (file->close() != 0 && result) result = fail(fromErrno(errno, "close {}", target));
  return result;
}

// Removes a path when the scope ends, whatever the outcome.
struct RemoveAtEnd {
  std::string path;
  bool tree = false;
  ~RemoveAtEnd() {
    if (path.empty()) return;
    if (tree) {
      // The export's own failure is the answer; leftovers are swept.
      (void)removeTree(path);
    } else {
      // As above.
      (void)platform::removeFile(path);
    }
  }
};

std::string siteRelease(const Playground& p) {
  auto r = readFile(joinPath(p.siteDir(), kReleaseMarker));
  return r ? trim(*r) : std::string();
}

[[nodiscard]] Result<std::vector<std::string>> stringList(const Json& j, const char* what) {
  std::vector<std::string> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return fail(errorf("{} is not a list", what));
  for (const auto& v : j) {
    if (!v.is_string()) return fail(errorf("{} holds something other than text", what));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// A thread that runs fn, or fn run here and now when no thread can be had;
// fn outlives the thread.
std::jthread onThread(std::function<void()>& fn) {
  try {
    return std::jthread(std::ref(fn));
  } catch (const std::system_error&) {
    fn();
    return {};
  }
}

// The cleaning's step: a scratch database, a copy of the site's tables on
// the server, clean (one run of the tool), dump. `begun`, called once the
// server is up, returns when the page view that writes the site's rules
// (which the cleaning reads) is done; `written` writes the export file once
// the dump is there, while the scratch database is dropped.
[[nodiscard]] Status cleanedDump(Playground& p, Config& c, const Credentials& cr,
                                 const std::string& work, ExportInfo& info,
                                 const std::function<void()>& begun,
                                 const std::function<Status()>& written) {
  const std::string scratch = "corvane_export_" + random(12, kScratchAlphabet);
  const std::vector<std::string> onMysql = {"PG_NAME=mysql"};
  const std::vector<std::string> onScratch = {"PG_NAME=" + scratch};
  return withDatabase(p, c, cr, [&]() -> Status {
    struct DropAtEnd {
      std::function<void()> drop;
      ~DropAtEnd() { drop(); }
    } dropped{[&] {
      // Dropped again by the next export's first step.
      (void)dbToolAs(p, true, c, cr, onMysql, nullptr, {std::string(dbcmd::kDropDB), scratch});
    }};
    begun();
    // The tool's connection is to the site's database, the copy's source;
    // the scratch databases of earlier runs go first.
    Json answer;
    if (auto s = dbToolAs(p, true, c, cr,
                          cleanEnv(p.env, cr.admin.username, p.privateDir() + "/export-rules.json"),
                          &answer, {std::string(dbcmd::kClean), scratch});
        !s) {
      if (s.error().text().find(kRulesPrefix) != std::string::npos)
        return fail(errs::exportRulesInvalid(s.error().text()));
      return s;
    }
    auto cleaned = cleanAnswerFromJson(answer);
    if (!cleaned) return fail(cleaned.error());
    info.administrator = cleaned->administrator;
    info.removed = std::move(cleaned->removed);
    info.copiedAsIs = std::move(cleaned->copiedAsIs);
    info.appliedRules = std::move(cleaned->appliedRules);
    debugPause("export");

    const std::string dump = work + "/" + std::string(kExportDbFile);
    if (auto s = dbToolAs(p, true, c, cr, onScratch, nullptr, {std::string(dbcmd::kDump), dump});
        !s)
      return s;
    if (auto s = platform::setMode(dump, 0600); !s) return s;
    // The drop takes as long as the copy's creations; the export file does
    // not wait for it, but the database stays up until it is done. No other
    // run of the tool comes meanwhile (its script has one path).
    std::function<void()> drop = std::exchange(dropped.drop, [] {});
    std::jthread dropper = onThread(drop);
    return written();
  });
}

// The export file at `partial`, from the dump and the files' archive in the
// work folder: the files left out and the checksums go into export.json
// first.
[[nodiscard]] Status writeFromWork(const Playground& p, const std::string& work, ExportInfo& info,
                                   const std::string& partial) {
  for (auto& r : filesLeftOut(p)) info.removed.push_back(std::move(r));
  for (auto [name, sum] : {std::pair{kExportDbFile, &info.sha256.db},
                           std::pair{kExportFilesFile, &info.sha256.files}}) {
    auto h = fileSHA256(joinPath(work, name));
    if (!h) return fail(h.error());
    *sum = *h;
  }
  if (auto s = writeJSON(joinPath(work, kExportInfoFile), toJson(info), 0600); !s) return s;
  return writeExportFile(partial, work);
}

// What export.json says before the database and the files are in.
ExportInfo startingInfo(const Playground& p, const Config& c) {
  ExportInfo info;
  info.name = c.name;
  info.release = siteRelease(p);
  info.sequence = c.sequence;
  info.created = now();
  info.distribution = c.distribution;
  info.start = c.start;
  return info;
}

// The bundle's rules and the room an export needs.
[[nodiscard]] Status canExport(const Playground& p, const std::string& out) {
  for (auto file : {"export-table-rules.json", "export-param-rules.json"}) {
    if (!pathExists(p.env.exportRule(file))) return fail(errs::noExportRules(file));
  }
  const uint64_t site = treeSize(p.siteDir());
  if (auto s = needSpace(dirName(out), site + kExportSlack, "write the export"); !s) return s;
  return needSpace(p.Dir, site + treeSize(p.dbDir()) + kExportSlack, "prepare the export");
}

[[nodiscard]] Result<Exported> exportLocked(Playground& p, Config& c, const Credentials& cr,
                                            const std::string& out) {
  // The warm-up page view needs the HTTP library, which takes a while to
  // load: it is loaded meanwhile.
  std::function<void()> preload = [running = c.state == state::kRunning] {
    if (running) http::preload();
  };
  std::jthread loadHTTP = onThread(preload);
  if (auto s = canExport(p, out); !s) return fail(s.error());
  removePartials(p);
  if (auto s = makeDirs(p.backupsDir(), 0700); !s) return fail(s.error());
  const std::string work = p.backupsDir() + "/.partial-export-" + random(8, kHexDigits);
  if (auto s = platform::makeFolder(work, 0700); !s) return fail(s.error());
  RemoveAtEnd workGone{work, true};

  Exported done;
  ExportInfo& info = done.Info;
  info = startingInfo(p, c);

  // As in a backup: the data folder stands for the dump, the files are
  // counted as they are packed.
  const uint64_t dbGuess = treeSize(joinPath(p.dbDir(), cr.database.name));
  ByteMeter meter(p.env, dbGuess + treeSize(p.siteDir()) + treeSize(p.privateDir()));
  p.say("export: database (cleaned in a scratch copy)");
  // Children of a playground that is not running are leftovers of an
  // interrupted run; used as they are, they would stay running afterwards.
  if (c.state != state::kRunning && alive(p) > 0)
    if (auto s = stopProcesses(p); !s) return fail(s.error());

  // The files are packed on a thread while the database is copied, cleaned
  // and dumped: neither reads what the other writes. It begins once the
  // server is up (a start for the export prepares the folders and may write
  // the site's configuration), with one page view: the site writes its apps'
  // rules (private/export-rules.json) as it serves, and both the cleaning
  // and the archive take that file. The meter is its own until it is joined.
  const std::string files = work + "/" + std::string(kExportFilesFile);
  auto viewed = std::make_shared<std::promise<void>>();
  std::shared_future<void> fetched = viewed->get_future().share();
  Status packed = ok();
  // A cancel or a signal reaches the packing as it did the export's thread.
  std::function<void()> pack = [&, q = p, qc = c, view = viewed, stop = currentStop()] {
    StopScope scope(stop);
    if (qc.state == state::kRunning && qc.ports.web > 0) {
      // A warm-up only: the export reads the database, not the site.
      (void)fetch(q, qc, "/index.php", std::chrono::seconds(30));
    }
    view->set_value();
    packed = packFiles(q, files, true, &meter);
  };
  std::jthread packer;
  auto begun = [&] {
    packer = onThread(pack);
    fetched.wait();
  };
  const std::string partial = out + ".partial";
  auto written = [&]() -> Status {
    if (packer.joinable()) packer.join();
    meter.add(dbGuess);
    p.say("export: files");
    if (!packed) return packed;
    return writeFromWork(p, work, info, partial);
  };
  // The file takes its name only once the database's part has ended well
  // (a database started for the export is stopped again).
  if (auto s = cleanedDump(p, c, cr, work, info, begun, written); !s) {
    // The export's failure is the answer.
    (void)platform::removeFile(partial);
    return fail(s.error());
  }
  if (auto s = platform::renameFile(partial, out); !s) {
    Error e = fromErrno(s.error().sysErrno(), "rename {} to {}", partial, out);
    // The rename's failure is the answer.
    (void)platform::removeFile(partial);
    return fail(e);
  }
  meter.finish();
  p.say("exported to {}", quote(out));
  done.File = out;
  return done;
}

}  // namespace

// ---------------------------------------------------------------------------

Json toJson(const Removed& r) {
  Json j = Json::object();
  j["class"] = r.Class;
  j["what"] = r.What;
  j["count"] = r.Count;
  return j;
}

Json toJson(const AppRule& r) {
  Json j = Json::object();
  j["app"] = r.App;
  j["table"] = r.Table;
  j["column"] = r.Column ? Json(*r.Column) : Json(nullptr);
  j["action"] = r.Action;
  if (r.Where) j["where"] = *r.Where;
  if (r.JsonText) j["json"] = *r.JsonText;
  if (r.Paths) j["paths"] = *r.Paths;
  return j;
}

Json toJson(const ExportInfo& e) {
  Json j = Json::object();
  j["schema"] = e.schema;
  j["name"] = e.name;
  j["release"] = e.release;
  j["sequence"] = e.sequence;
  j["created"] = e.created;
  j["distribution"] = e.distribution;
  j["administrator"] = e.administrator ? Json(*e.administrator) : Json(nullptr);
  j["removed"] = Json::array();
  for (const auto& r : e.removed) j["removed"].push_back(toJson(r));
  j["copiedAsIs"] = Json::array();
  for (const auto& s : e.copiedAsIs) j["copiedAsIs"].push_back(s);
  j["appliedRules"] = Json::array();
  for (const auto& r : e.appliedRules) j["appliedRules"].push_back(toJson(r));
  j["sha256"] = Json{{"db.sql.gz", e.sha256.db}, {"files.tar.gz", e.sha256.files}};
  if (!e.start.empty()) j["start"] = e.start;
  return j;
}

Result<Removed> removedFromJson(const Json& j) {
  if (!j.is_object()) return fail(Error::plain("a removed entry is not an object"));
  Removed r;
  Status s = getString(j, "class", r.Class);
  if (s) s = getString(j, "what", r.What);
  if (s) s = getInt(j, "count", r.Count);
  if (!s) return fail(s.error());
  return r;
}

Result<AppRule> appRuleFromJson(const Json& j) {
  if (!j.is_object()) return fail(Error::plain("an applied rule is not an object"));
  AppRule r;
  Status s = getString(j, "app", r.App);
  if (s) s = getString(j, "table", r.Table);
  if (s) s = getString(j, "action", r.Action);
  if (s && j.contains("column") && !j["column"].is_null()) {
    std::string col;
    s = getString(j, "column", col);
    r.Column = col;
  }
  if (s && j.contains("where") && !j["where"].is_null()) r.Where = j["where"];
  if (s && j.contains("json") && !j["json"].is_null()) {
    std::string text;
    s = getString(j, "json", text);
    r.JsonText = text;
  }
  if (s && j.contains("paths") && !j["paths"].is_null()) {
    auto paths = stringList(j["paths"], "paths");
    if (!paths) return fail(paths.error());
    r.Paths = std::move(*paths);
  }
  if (!s) return fail(s.error());
  return r;
}

namespace {

template <class T, class F>
[[nodiscard]] Status listOf(const Json& j, const char* key, std::vector<T>& out, F from) {
  if (!j.contains(key) || j[key].is_null()) return ok();
  if (!j[key].is_array()) return fail(errorf("{} is not a list", key));
  for (const auto& v : j[key]) {
    auto r = from(v);
    if (!r) return fail(r.error());
    out.push_back(std::move(*r));
  }
  return ok();
}

[[nodiscard]] Status optionalInt(const Json& j, const char* key, std::optional<long long>& out) {
  if (!j.contains(key) || j[key].is_null()) return ok();
  long long v = 0;
  if (auto s = getInt(j, key, v); !s) return s;
  out = v;
  return ok();
}

}  // namespace

Result<ExportInfo> exportInfoFromJson(const Json& j) {
  if (!j.is_object()) return fail(Error::plain("export.json is not an object"));
  ExportInfo e;
  e.schema.clear();
  Status s = getString(j, "schema", e.schema);
  if (s) s = getString(j, "name", e.name);
  if (s) s = getString(j, "release", e.release);
  if (s) s = getInt(j, "sequence", e.sequence);
  if (s) s = getString(j, "created", e.created);
  if (s) s = getString(j, "distribution", e.distribution);
  if (s) s = optionalInt(j, "administrator", e.administrator);
  if (s) s = listOf(j, "removed", e.removed, removedFromJson);
  if (s && j.contains("copiedAsIs")) {
    auto l = stringList(j["copiedAsIs"], "copiedAsIs");
    if (!l) return fail(l.error());
    e.copiedAsIs = std::move(*l);
  }
  if (s) s = listOf(j, "appliedRules", e.appliedRules, appRuleFromJson);
  if (s && j.contains("sha256")) {
    if (!j["sha256"].is_object()) return fail(Error::plain("export.json: sha256 is not an object"));
    s = getString(j["sha256"], "db.sql.gz", e.sha256.db);
    if (s) s = getString(j["sha256"], "files.tar.gz", e.sha256.files);
  }
  if (s) s = getString(j, "start", e.start);
  if (!s) return fail(s.error());
  return e;
}

Result<ForeignExtension> foreignFromJson(const Json& j) {
  if (!j.is_object()) return fail(Error::plain("a foreign entry is not an object"));
  ForeignExtension f;
  Status s = getString(j, "type", f.Type);
  if (s) s = getString(j, "folder", f.Folder);
  if (s) s = getString(j, "element", f.Element);
  if (s) s = getInt(j, "client_id", f.Client);
  if (s) s = getString(j, "name", f.Name);
  if (!s) return fail(s.error());
  return f;
}

Result<CleanAnswer> cleanAnswerFromJson(const Json& j) {
  if (!j.is_object()) return fail(Error::plain("the cleaning's answer is not an object"));
  CleanAnswer a;
  Status s = optionalInt(j, "administrator", a.administrator);
  if (s) s = listOf(j, "removed", a.removed, removedFromJson);
  if (s && j.contains("copiedAsIs")) {
    auto l = stringList(j["copiedAsIs"], "copiedAsIs");
    if (!l) return fail(l.error());
    a.copiedAsIs = std::move(*l);
  }
  if (s) s = listOf(j, "appliedRules", a.appliedRules, appRuleFromJson);
  if (s) s = listOf(j, "foreign", a.foreign, foreignFromJson);
  if (!s) return fail(s.error());
  return a;
}

std::vector<std::string> cleanEnv(const Env& env, std::string_view adminUser,
                                  const std::string& appRules) {
  std::string apps;
  Manifest m;
  if (ReadManifest(env, &m)) {
    for (const auto* list : {&m.apps, &m.templates}) {
      for (const auto& pkg : *list) {
        if (pkg.id.empty()) continue;
        if (!apps.empty()) apps += ',';
        apps += pkg.id;
      }
    }
  }
  return {"PG_ADMIN_USER=" + std::string(adminUser), "PG_APPS=" + apps,
          "PG_PARAM_RULES=" + env.exportRule("export-param-rules.json"),
          "PG_TABLE_RULES=" + env.exportRule("export-table-rules.json"),
          "PG_APP_RULES=" + appRules};
}

namespace {
// The export is written over whatever file --out names, so it must not be
// one of the home's: a playground's record or its site would be gone. The
// folder is compared with every link resolved, as the write will see it.
Status outsideHome(const Env& env, const std::string& target) {
  auto home = platform::realPath(env.Home);
  auto folder = platform::realPath(dirName(target));
  // A missing folder fails the write itself, with its own message.
  if (!home || !folder) return ok();
  if (*folder == *home || folder->starts_with(*home + "/")) {
    return fail(Error::plain(fmt::format(
        "export --out {} lies inside the home folder {}: write the export elsewhere",
        target, env.Home)));
  }
  return ok();
}
}  // namespace

Result<Exported> Export(Playground& p, std::string_view out) {
  if (out.empty()) return fail(errs::exportNeedsOut());
  const std::string target = absolutePath(out);
  if (auto s = outsideHome(p.env, target); !s) return fail(s.error());
  auto opened = openForOperation(p, "export");
  if (!opened) return fail(opened.error());
  if (!p.complete()) return fail(errs::incompleteExport(p.ID));
  return exportLocked(p, opened->config, *opened->credentials, target);
}

}  // namespace pg
