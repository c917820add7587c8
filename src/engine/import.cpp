// Import of an export file; what is taken and what is refused is in import.h.
#include "engine/import.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "engine/backup.h"
#include "base/crypto.h"
#include "engine/disk.h"
#include "base/fs.h"
#include "engine/lock.h"
#include "engine/meter.h"
#include "engine/operation.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"
#include "engine/tools.h"
#include "engine/update.h"
// Last: libarchive is opened at its first use (archive_lib.h).
#include "base/archive_calls.h"

namespace pg {

namespace {

constexpr uint64_t kImportSlack = 300 * kMiB;
constexpr std::string_view kWhyUnreadable = "it cannot be read as an archive";
constexpr std::string_view kWhyOther =
    "it holds something other than export.json, db.sql.gz and files.tar.gz";
constexpr std::string_view kWhyInfo =
    "export.json is missing or not of schema corvane.playground-export/1";
constexpr std::string_view kRulesPrefix = "export rules:";
constexpr std::string_view kImportWorkPrefix = ".import-";
constexpr std::string_view kWhat = "import a playground";

// An export's sizes are the author's word: a few MiB can unpack to GiB. The
// size an entry declares is checked before anything of it is written, and
// the bytes as they are written, so that the import stops (15) while the
// volume still has kKeepFree.
Status roomFor(const std::string& where, la_int64_t declared) {
  return keepFree(where, declared > 0 ? static_cast<uint64_t>(declared) : 0, kWhat);
}

bool under(std::string_view name, std::string_view folder) {
  return name.starts_with(folder);
}

std::string lastElement(std::string_view name) {
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

Error inTheWay(std::string_view name) {
  return errorf("{} is in the way of a file of the export", name);
}

struct ReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ReadArchive = std::unique_ptr<struct archive, ReadFree>;

Error archiveError(struct archive* a, std::string_view what) {
  int err = archive_errno(a);
  const char* text = archive_error_string(a);
  std::string msg = fmt::format("{}: {}", what, text ? text : "archive error");
  return err > 0 ? Error::fromErrno(err, msg) : Error::plain(msg);
}

// Hands the current entry's data over in pieces.
Status readData(struct archive* a, const std::string& archivePath,
                const std::function<Status(std::string_view)>& piece) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int rc = archive_read_data_block(a, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) return ok();
    if (rc != ARCHIVE_OK) return fail(archiveError(a, fmt::format("read {}", archivePath)));
    if (auto s = piece(std::string_view(static_cast<const char*>(buf), size)); !s) return s;
  }
}

// Makes root/name and the folders above it (0755), never through a link;
// anything but a folder on the way fails.
Status makeFolderIn(const std::string& root, const std::string& name, std::string_view shown,
                    bool lastToo) {
  std::string cur = root;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    bool last = slash == std::string::npos;
    if (last && !lastToo) break;
    std::string part = name.substr(start, last ? std::string::npos : slash - start);
    start = last ? name.size() + 1 : slash + 1;
    if (part.empty() || part == ".") continue;
    cur += "/" + part;
    auto there = platform::fileInfo(cur, false);
    if (there) {
      if (!there->folder) return fail(inTheWay(shown));
      continue;
    }
    if (there.error().sysErrno() != ENOENT) return fail(there.error());
    if (auto s = platform::makeFolder(cur, 0755); !s && s.error().sysErrno() != EEXIST) return s;
    there = platform::fileInfo(cur, false);
    if (!there || !there->folder) return fail(inTheWay(shown));
  }
  return ok();
}

// Reads the export file into the work folder; the reason of a refusal.
Status unpackExport(const std::string& file, const std::string& work,
                    std::optional<std::string_view>& refused, ByteMeter& meter) {
  ReadArchive a(archive_read_new());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), file.c_str(), 1 << 16) != ARCHIVE_OK) {
    refused = kWhyUnreadable;
    return ok();
  }
  std::set<std::string> seen;
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      refused = kWhyUnreadable;
      return ok();
    }
    if (la_int64_t read = archive_filter_bytes(a.get(), -1); read > 0)
      meter.reach(static_cast<uint64_t>(read));
    std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    if (name.starts_with("./")) name.erase(0, 2);
    const bool regular =
        archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr;
    if (!regular ||
        (name != kExportInfoFile && name != kExportDbFile && name != kExportFilesFile) ||
        !seen.insert(name).second) {
      refused = kWhyOther;
      return ok();
    }
    const std::string path = joinPath(work, name);
    if (auto s = roomFor(work, archive_entry_size(e)); !s) return s;
    auto entry = platform::openForWriting(path, platform::WriteOpen::kNew, 0600, false);
    if (!entry) return fail(fromErrno(entry.error().sysErrno(), "create {}", path));
    Status written = ok();
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      int r = archive_read_data_block(a.get(), &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK) {
        refused = kWhyUnreadable;
        break;
      }
      written = roomFor(work, static_cast<la_int64_t>(size));
      if (written)
        written = platform::writeAll(
            entry->get(), std::string_view(static_cast<const char*>(buf), size), path);
      if (!written) break;
    }
    if (entry->close() != 0 && written) written = fail(fromErrno(errno, "close {}", path));
    if (!written) return written;
    if (refused) return ok();
  }
  if (seen.size() != 3) refused = kWhyInfo;
  return ok();
}

void removeQuietly(const std::string& path) {
  // A leftover work folder is swept by the next import.
  (void)removeTree(path);
}

}  // namespace

// ---------------------------------------------------------------------------

void removeImportLeftovers(const Env& env) {
  auto names = listDir(env.Home);
  if (!names) return;
  for (const auto& n : *names) {
    if (!n.starts_with(kImportWorkPrefix)) continue;
    auto dot = n.rfind('.');
    if (dot != std::string::npos && dot > 0) {
      int pid = std::atoi(n.c_str() + dot + 1);
      // This process's own are in use by an import of this very process.
      if (pid > 0 && (pid == selfIdentity().first || identify(pid).found)) continue;
    }
    // Tried again at the next sweep.
    (void)removeTree(joinPath(env.Home, n));
  }
}

bool runnable(std::string_view name) {
  std::string n = lowerASCII(lastElement(name));
  if (n == ".htaccess" || n == ".user.ini") return true;
  if (n.find(".php") != std::string::npos) return true;
  for (std::string_view ext : {".phtml", ".phar", ".pht"}) {
    if (n.ends_with(ext) || n.find(std::string(ext) + ".") != std::string::npos) return true;
  }
  for (std::string_view ext : {".cgi", ".pl", ".py", ".sh"}) {
    if (n.ends_with(ext)) return true;
  }
  return false;
}

Status eachEntry(const std::string& archive, const std::function<Status(TarItem&)>& fn,
                 ByteMeter* meter, uint64_t base) {
  ReadArchive a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK)
    return fail(archiveError(a.get(), fmt::format("open {}", archive)));
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return ok();
    if (rc != ARCHIVE_OK) return fail(archiveError(a.get(), fmt::format("read {}", archive)));
    if (meter != nullptr)
      if (la_int64_t read = archive_filter_bytes(a.get(), -1); read > 0)
        meter->reach(base + static_cast<uint64_t>(read));
    const char* raw = archive_entry_pathname(e);
    const std::string stored = raw ? raw : "";
    std::string name = stored;
    if (name.starts_with("./")) name.erase(0, 2);
    if (name.ends_with("/")) name.pop_back();
    bool outside = name.empty() || name.front() == '/' || name.find('\0') != std::string::npos;
    for (size_t at = 0; !outside && at <= name.size();) {
      size_t slash = name.find('/', at);
      std::string_view part = std::string_view(name).substr(
          at, slash == std::string::npos ? std::string::npos : slash - at);
      if (part == "..") outside = true;
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    if (outside) return fail(errorf("archive entry outside the target folder: {}", stored));

    TarItem item;
    item.name = name;
    item.size = archive_entry_size(e);
    const auto type = archive_entry_filetype(e);
    if (archive_entry_hardlink(e) != nullptr) {
      item.kind = TarItem::Kind::kOther;
    } else if (type == AE_IFREG) {
      item.kind = TarItem::Kind::kFile;
    } else if (type == AE_IFDIR) {
      item.kind = TarItem::Kind::kFolder;
    } else {
      item.kind = TarItem::Kind::kOther;
    }
    bool used = false;
    item.read = [&](const std::function<Status(std::string_view)>& piece) -> Status {
      if (used) return fail(errorf("read {}: {} was read already", archive, name));
      used = true;
      return readData(a.get(), archive, piece);
    };
    if (auto s = fn(item); !s) return s;
  }
}

Status writeData(const std::string& root, const std::string& name, TarItem& item) {
  if (auto s = roomFor(root, item.size); !s) return s;
  if (auto s = makeFolderIn(root, name, name, false); !s) return s;
  const std::string target = joinPath(root, name);
  Result<platform::Fd> fd = fail(Error::plain(""));
  if (auto there = platform::fileInfo(target, false)) {
    if (!there->regular) return fail(inTheWay(name));
    // A read-only file (configuration.php) is made writable to be emptied.
    // The open below fails when the mode is in the way.
    (void)platform::setMode(target, 0600);
    fd = platform::openForWriting(target, platform::WriteOpen::kEmptied, 0600, false);
  } else {
    fd = platform::openForWriting(target, platform::WriteOpen::kNew, 0644, false);
  }
  if (!fd) {
    const int err = fd.error().sysErrno();
    if (err == ELOOP || err == EEXIST || err == EISDIR) return fail(inTheWay(name));
    return fail(fromErrno(err, "create {}", target));
  }
  Status s = item.read([&](std::string_view piece) -> Status {
    if (auto room = roomFor(root, static_cast<la_int64_t>(piece.size())); !room) return room;
    return platform::writeAll(fd->get(), piece, target);
  });
  if (fd->close() != 0 && s) s = fail(fromErrno(errno, "close {}", target));
  return s;
}

std::vector<std::string> bundleApps(const Env& env) {
  const std::string dir = joinPath(env.Bundle, "site/administrator/components/com_corvane/addons");
  std::vector<std::string> out;
  auto names = listDir(dir);
  if (!names) return out;
  for (const auto& n : *names) {
    if (isDir(joinPath(dir, n))) out.push_back(n);
  }
  return out;
}

std::vector<std::string> folders(const ForeignExtension& f) {
  auto safe = [](std::string_view s) {
    if (s.empty() || !std::isalnum(static_cast<unsigned char>(s[0]))) return false;
    for (unsigned char ch : s) {
      if (!std::isalnum(ch) && ch != '_' && ch != '.' && ch != '-') return false;
    }
    return s.find("..") == std::string_view::npos;
  };
  if (!safe(f.Element) || (!f.Folder.empty() && !safe(f.Folder))) return {};
  const std::string& e = f.Element;
  const bool admin = f.Client == 1;
  if (f.Type == "app")
    return {"administrator/components/com_corvane/addons/" + e, "media/corvane-addons/" + e};
  if (f.Type == "module")
    return {(admin ? "administrator/modules/" : "modules/") + e, "media/" + e};
  // A plugin always lives in a group's folder; without one its folders
  // would be no folders at all.
  if (f.Type == "plugin" && !f.Folder.empty())
    return {"plugins/" + f.Folder + "/" + e, "media/plg_" + f.Folder + "_" + e};
  if (f.Type == "template")
    return {(admin ? "administrator/templates/" : "templates/") + e,
            (admin ? "media/templates/administrator/" : "media/templates/site/") + e};
  if (f.Type == "component")
    return {"components/" + e, "administrator/components/" + e, "media/" + e};
  return {};
}

namespace {
// The .htaccess files of a start's files.tar.gz, named as in an export
// ("site/...").
Result<std::set<std::string>> startHtaccess(const std::string& startFiles) {
  std::set<std::string> htaccess;
  if (auto s =
          eachEntry(startFiles,
                    [&](TarItem& it) {
                      if (it.kind == TarItem::Kind::kFile && lastElement(it.name) == ".htaccess")
                        htaccess.insert("site/" + it.name);
                      return ok();
                    });
      !s)
    return fail(s.error());
  return htaccess;
}

// Writes the start's .htaccess files over whatever the export had.
Status restoreHtaccess(Playground& p, const std::string& startFiles,
                       const std::set<std::string>& htaccess) {
  return eachEntry(startFiles, [&](TarItem& it) {
    if (it.kind != TarItem::Kind::kFile || htaccess.count("site/" + it.name) == 0) return ok();
    return writeData(p.siteDir(), it.name, it);
  });
}
}  // namespace

Result<std::vector<SkippedFile>> importFiles(Playground& p, const std::string& filesTar,
                                             std::string_view start, ByteMeter* meter,
                                             uint64_t base) {
  std::map<std::string, std::string> hashes;
  if (auto s = bundleSiteHashes(p.env, hashes); !s) return fail(s.error());

  // The start's .htaccess files: restored last, over whatever the export had.
  const std::string startFiles =
      joinPath(p.env.Bundle, "start/" + std::string(start) + "/files.tar.gz");
  auto listed = startHtaccess(startFiles);
  if (!listed) return fail(listed.error());
  const std::set<std::string>& htaccess = *listed;

  std::vector<SkippedFile> skipped;
  auto skipIt = [&](const std::string& name, std::string_view why) {
    skipped.push_back({name, std::string(why)});
    return ok();
  };
  auto own = [](std::string_view n) {
    for (std::string_view f : {"private/playground", "private/feedback", "private/signin"})
      if (n == f || under(n, std::string(f) + "/")) return true;
    return false;
  };
  Status walked = eachEntry(filesTar, [&](TarItem& it) -> Status {
    const std::string& n = it.name;
    const bool site = n == "site" || under(n, "site/");
    const bool data = n == "private" || under(n, "private/");
    if (!site && !data) return ok();
    switch (it.kind) {
      case TarItem::Kind::kFolder:
        if (data && n != "private" && !own(n)) return makeFolderIn(p.Dir, n, n, true);
        if (n == "site/images" || under(n, "site/images/")) return makeFolderIn(p.Dir, n, n, true);
        return ok();
      case TarItem::Kind::kOther:
        return skipIt(n, skip::kSpecial);
      case TarItem::Kind::kFile:
        break;
    }
    if (data) {
      if (own(n)) return skipIt(n, skip::kOwn);
      return writeData(p.Dir, n, it);
    }
    if (under(n, "site/images/")) {
      if (!runnable(n)) return writeData(p.Dir, n, it);
      if (htaccess.count(n) != 0) return ok();
      return skipIt(n, skip::kRunnable);
    }
    for (std::string_view f : {"site/tmp/", "site/cache/", "site/administrator/cache/",
                               "site/administrator/logs/", "site/logs/"})
      if (under(n, f)) return ok();
    if (n == "site/.corvane-release" || n == "site/configuration.php") return ok();
    auto known = hashes.find(n);
    if (known != hashes.end()) {
      Sha256 sum;
      if (auto s = it.read([&](std::string_view piece) {
            sum.update(piece);
            return ok();
          });
          !s)
        return s;
      if (sum.hex() == known->second) return ok();
    }
    return skipIt(n, skip::kNotOurs);
  }, meter, base);
  if (!walked) return fail(walked.error());

  if (auto s = restoreHtaccess(p, startFiles, htaccess); !s) return fail(s.error());
  return skipped;
}

Result<long long> installForeign(Playground& p, const std::string& filesTar,
                                 const std::vector<ForeignExtension>& foreign) {
  std::map<std::string, std::string> hashes;
  if (auto s = bundleSiteHashes(p.env, hashes); !s) return fail(s.error());
  std::vector<std::string> prefixes;
  for (const auto& f : foreign)
    for (const auto& folder : folders(f)) prefixes.push_back("site/" + folder + "/");
  std::set<std::string> used;
  Status walked = eachEntry(filesTar, [&](TarItem& it) -> Status {
    if (it.kind != TarItem::Kind::kFile) return ok();
    for (const auto& prefix : prefixes) {
      if (!under(it.name, prefix)) continue;
      if (hashes.count(it.name) != 0) return ok();  // the bundle ships this very file
      if (auto s = writeData(p.Dir, it.name, it); !s) return s;
      used.insert(prefix);
      return ok();
    }
    return ok();
  });
  if (!walked) return fail(walked.error());
  return static_cast<long long>(used.size());
}

Result<std::string> importFilesStep(Playground& p, Config& c, const ImportSource& src) {
  if (auto s = copyTree(joinPath(p.env.Bundle, "site"), p.siteDir(), {std::string(kReleaseMarker)},
                              interruption);
      !s)
    return fail(s.error());
  auto skipped = importFiles(p, joinPath(src.workDir, kExportFilesFile), c.start, src.meter,
                             src.fileSize);
  if (!skipped) return fail(skipped.error());
  if (src.result != nullptr) src.result->Skipped = std::move(*skipped);
  for (const char* own : {"/feedback", "/signin"}) {
    if (auto s = removeTree(p.privateDir() + own); !s) return fail(s.error());
  }
  const std::string config = p.siteDir() + "/configuration.php";
  // The removal below is what counts.
  (void)platform::setMode(config, 0600);
  // Written anew by the create that follows.
  (void)platform::removeFile(config);
  // Written anew when the site is complete.
  (void)platform::removeFile(joinPath(p.siteDir(), kReleaseMarker));
  return joinPath(src.workDir, kExportDbFile);
}

Result<std::vector<std::string>> importAdminStep(Playground& p, Config& c, const Credentials& cr,
                                                 const ImportSource& src) {
  std::vector<std::string> account = adminEnv(cr);
  account.push_back("PG_BLOCK_OTHERS=1");
  if (src.adminID && *src.adminID > 0)
    account.push_back(fmt::format("PG_ADMIN_ID={}", *src.adminID));
  // The administrator's PHP starts and makes its password hash while the
  // cleaning runs; it touches the database only once the cleaning is done
  // (dropped unproceeded, it touches nothing). Without a second run it
  // runs after the cleaning.
  auto ahead = ToolAhead::start(p, c, cr, account, {std::string(dbcmd::kAdmin)}, dbcmd::kAdmin);
  std::vector<std::string> env = cleanEnv(p.env, "", p.privateDir() + "/export-rules.json");
  std::string apps;
  for (const auto& a : bundleApps(p.env)) apps += (apps.empty() ? "" : ",") + a;
  env.push_back("PG_BUNDLE_APPS=" + apps);
  env.push_back(std::string("PG_FOREIGN=") + (src.trustCode ? "report" : "off"));
  Json answer;
  if (auto s = dbTool(p, c, cr, env, &answer, {std::string(dbcmd::kClean)}); !s)
    return fail(s.error());
  auto cleaned = cleanAnswerFromJson(answer);
  if (!cleaned) return fail(cleaned.error());
  std::vector<std::string> names;
  for (const auto& f : cleaned->foreign) names.push_back(f.Name);
  if (src.trustCode && !cleaned->foreign.empty()) {
    auto n = installForeign(p, joinPath(src.workDir, kExportFilesFile), cleaned->foreign);
    if (!n) return fail(n.error());
    if (src.result != nullptr) {
      src.result->Installed = names;
      src.result->InstalledFolders = *n;
    }
  } else if (src.result != nullptr) {
    src.result->SkippedExtensions = names;
  }

  Json adminJson;
  if (auto s = ahead ? ahead->proceed(&adminJson)
                     : dbTool(p, c, cr, account, &adminJson, {std::string(dbcmd::kAdmin)});
      !s)
    return fail(s.error());
  auto admin = adminAnswerFromJson(adminJson);
  if (!admin) return fail(admin.error());
  return admin->blocked;
}

// Journaled as an update of its own: a backup of the playground as it was
// loaded (still marked with the export's release), then the operation
// "update" naming it, so that a crash while the packages go in is undone by
// the next command's recovery (the backup comes back, and the site is again
// one of the older release, which start refuses and update brings up).
Status afterImportUpdate(Playground& p, const Manifest& m, long long sequence) {
  auto opened = openForOperation(p, "update");
  if (!opened) return fail(opened.error());
  Config& c = opened->config;
  const Credentials& cr = *opened->credentials;
  auto loaded = [&](const Error& e) {
    return fail(
        e.wrap("the export was loaded, but bringing it to this release failed: " + e.text()));
  };
  // The update's safety backup: its own fractions would send the bar back.
  auto name = [&] {
    FractionPart none(p.env, 0, 0);
    return backupLocked(p, c, reason::kUpdate, cr);
  }();
  if (!name) return loaded(name.error());
  if (auto s = begin(p, c, "update", state::kUpdating); !s) return loaded(s.error());
  c.operation->backup = *name;
  if (auto s = p.saveConfig(c); !s) return loaded(s.error());

  std::vector<std::string> installed;
  Status s = withDatabase(p, c, cr, [&]() -> Status {
    if (auto r = step(p, c, "packages"); !r) return r;
    if (auto r = installRelease(p, m, installed); !r) return r;
    if (auto r = debugFail("update-install"); !r) return r;
    debugPause("update");
    if (auto r = step(p, c, "release"); !r) return r;
    if (auto r = writeFileAtomic(joinPath(p.siteDir(), kReleaseMarker), m.id + "\n", 0644); !r)
      return r;
    c.release = m.id;
    c.sequence = sequence;
    c.updated = now();
    return p.saveConfig(c);
  });
  c.operation.reset();
  c.state = s ? state::kStopped : state::kFailed;
  Status saved = p.saveConfig(c);
  if (!s) return loaded(s.error());
  return saved;
}

namespace {
// The unpacked export's export.json, once its schema is ours and the two
// archives beside it match their checksums.
Result<ExportInfo> checkedExportInfo(const std::string& file, const std::string& work) {
  auto j = readJSON(joinPath(work, kExportInfoFile));
  Result<ExportInfo> info = j ? exportInfoFromJson(*j) : Result<ExportInfo>(fail(j.error()));
  if (!info || info->schema != kExportSchema || info->release.empty())
    return fail(errs::exportInvalid(file, kWhyInfo));
  for (auto [entry, want] : {std::pair{kExportDbFile, &info->sha256.db},
                             std::pair{kExportFilesFile, &info->sha256.files}}) {
    auto sum = fileSHA256(joinPath(work, entry));
    if (!sum) return fail(sum.error());
    if (*sum != *want)
      return fail(errs::exportInvalid(file, std::string(entry) + " does not match its checksum"));
  }
  return info;
}
// The answer to an import whose playground could not be built.
Status failedConstruction(const Construction& made, const std::string& file, ImportResult& result) {
  const Error& e = made.status.error();
  // A playground that the disk could not hold is of no use and holds the
  // very space that is missing: it goes, as a refused one does. Its
  // removal needs no free space.
  const Error* coded = e.findCoded();
  if (coded && coded->code() == code::kDiskSpace && made.playground) {
    removeQuietly(made.playground->Dir);
    result.playground.reset();
    return made.status;
  }
  if (e.text().find(kRulesPrefix) != std::string::npos) {
    if (made.playground) removeQuietly(made.playground->Dir);
    result.playground.reset();
    return fail(errs::exportInvalid(file, e.text()));
  }
  return made.status;
}
}  // namespace

Status Import(const Env& env, std::string_view fileArg, std::string_view name, bool trustCode,
              ImportResult& result) {
  result = ImportResult{};
  result.TrustCode = trustCode;
  if (fileArg.empty()) return fail(errs::importNeedsFile());
  BundleInfo bundle;
  if (auto s = CheckBundle(env, &bundle); !s) return s;
  Manifest m;
  if (auto s = ReadManifest(env, &m); !s) return s;
  const std::string file = absolutePath(fileArg);
  auto st = platform::fileInfo(file, true);
  if (!st) return fail(errs::cannotRead(file));
  // A file that is there but may not be read (or a folder) is the user's
  // mistake, not a damaged export.
  if (!st->regular || !platform::openForReading(file)) return fail(errs::cannotRead(file));
  const uint64_t size = st->size;
  if (auto s = needSpace(env.Home, 3 * size + kImportSlack, "import a playground"); !s) return s;

  if (auto s = makeDirs(env.Home, 0700); !s) return s;
  removeImportLeftovers(env);
  // The owner's process number ends the name: a folder whose owner no longer
  // runs is a killed import's, and the next command removes it.
  const std::string work = joinPath(
      env.Home, fmt::format("{}{}.{}", kImportWorkPrefix, random(8, kHexDigits), selfIdentity().first));
  if (auto s = platform::makeFolder(work, 0700); !s) return s;
  struct WorkGone {
    std::string path;
    ~WorkGone() { removeQuietly(path); }
  } gone{work};

  std::optional<std::string_view> refused;
  // The bar: the export file as it is unpacked, then its files' archive as
  // it is read; the database's load and the rest come without a count.
  ByteMeter meter(env, 2 * size);
  if (auto s = unpackExport(file, work, refused, meter); !s) return s;
  if (refused) return fail(errs::exportInvalid(file, *refused));
  auto info = checkedExportInfo(file, work);
  if (!info) return fail(info.error());

  meter.reach(size);
  if (auto files = platform::fileInfo(joinPath(work, kExportFilesFile), true))
    meter.setTotal(size + files->size);

  result.Release = info->release;
  const bool update = info->release != bundle.release;
  if (update && (std::find(m.update.from.begin(), m.update.from.end(), info->release) ==
                     m.update.from.end() ||
                 m.update.joomla == "in-place"))
    return fail(errs::importReleaseUnsupported(info->release, bundle.release));

  const std::string start =
      info->start == "demo" || info->start == "empty" ? info->start : std::string("empty");
  ImportSource src;
  src.workDir = work;
  src.fileSize = size;
  src.adminID = info->administrator;
  src.trustCode = trustCode;
  src.result = &result;
  src.meter = &meter;
  if (update) src.olderRelease = info->release;
  src.files = [&src](Playground& p, Config& c) { return importFilesStep(p, c, src); };
  src.admin = [&src](Playground& p, Config& c, const Credentials& cr) {
    return importAdminStep(p, c, cr, src);
  };
  Construction made =
      construct(env, start, name.empty() ? std::string_view(info->name) : name, &src);
  result.playground = made.playground;
  result.Blocked = made.blocked;
  if (!made.status) return failedConstruction(made, file, result);
  if (update && result.playground) {
    if (auto s = afterImportUpdate(*result.playground, m, bundle.sequence); !s) return s;
  }
  meter.finish();
  return ok();
}

}  // namespace pg
