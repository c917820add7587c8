// Template data folders of the database server; see dbtemplate.h.
#include "engine/dbtemplate.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "engine/lock.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"

namespace pg {

namespace {

namespace fsys = std::filesystem;

constexpr size_t kChunk = 64 * 1024;
// A build takes a second or two; a holder that takes far longer is stuck,
// and the caller bootstraps on its own instead.
constexpr auto kLockWait = std::chrono::seconds(120);
constexpr const char* kScripts[] = {"mariadb_system_tables.sql", "mariadb_performance_tables.sql",
                                    "mariadb_system_tables_data.sql", "fill_help_tables.sql",
                                    "maria_add_gis_sp_bootstrap.sql"};
// The bootstrap writes a few thousand rows (the system and help tables) and
// by default ends the quick way, leaving their undo history to be purged at
// the next start: every copy's first start would purge it again, beside the
// site's tables being created. Ending the build's server the slow way purges
// it once, in the template. Part of the key, so older templates are rebuilt.
constexpr std::string_view kSettle = "SET GLOBAL innodb_fast_shutdown = 0;\n";

struct Entry {
  std::string path;  // relative, "/"-separated
  bool folder = false;
  int mode = 0;
  unsigned long long size = 0;
  std::string digest;
};

std::string serverVersion(const Env& env) {
  auto j = readJSON(joinPath(env.Runtime, "components.json"));
  std::string v;
  if (j && j->is_object() && j->contains("mariadb")) {
    const Json& m = (*j)["mariadb"];
    if (m.is_string()) v = m.get<std::string>();
    if (m.is_object() && m.contains("version") && m["version"].is_string())
      v = m["version"].get<std::string>();
  }
  std::string out;
  for (char ch : v) {
    if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '_')
      out += ch;
  }
  return out.empty() ? "unknown" : out;
}

// The server's arguments for a folder, without what names files that are not
// part of the data (socket, pid file, log), and with the folder's own path
// written as {{PG}}, so that two folders with the same settings agree.
std::vector<std::string> dataArgs(const Playground& q, const DataServer& server) {
  std::vector<std::string> out;
  for (std::string a : server.args(q)) {
    if (a.starts_with("--socket=") || a.starts_with("--pid-file=") || a.starts_with("--log-error="))
      continue;
    for (size_t at = a.find(q.Dir); at != std::string::npos; at = a.find(q.Dir, at + 6))
      a.replace(at, q.Dir.size(), "{{PG}}");
    out.push_back(std::move(a));
  }
  return out;
}

// A file of the server's installation as the key names it: where it really
// lies, its size and its time. An installation's files change only with a
// package or an update, which gives them new times; reading the bootstrap's
// scripts (megabytes of help text) for a digest cost every creation more
// than the rest of the key.
[[nodiscard]] Result<std::string> installedFile(const std::string& path) {
  std::error_code ec;
  fsys::path real = fsys::canonical(path, ec);
  if (ec) return fail(fromErrno(ec.value(), "resolve {}", path));
  auto size = fsys::file_size(real, ec);
  if (ec) return fail(fromErrno(ec.value(), "stat {}", real.string()));
  auto time = fsys::last_write_time(real, ec);
  if (ec) return fail(fromErrno(ec.value(), "stat {}", real.string()));
  return fmt::format("{} {} {}", real.string(), size, time.time_since_epoch().count());
}

// What makes a data folder, as one digest.
[[nodiscard]] Result<std::string> templateKey(const Playground& q, const DataServer& server) {
  Sha256 h;
  h.update("version " + serverVersion(q.env) + "\n");
  auto program = installedFile(q.env.mariadbd());
  if (!program) return fail(program.error());
  h.update(fmt::format("program {}\n", *program));
  const std::string share = q.env.mariadbBase() + "/share/";
  for (const char* name : kScripts) {
    auto script = installedFile(share + name);
    if (!script) return fail(script.error());
    h.update(fmt::format("script {} {}\n", name, *script));
  }
  h.update(fmt::format("after {}", kSettle));
  for (const auto& a : dataArgs(q, server)) h.update("arg " + a + "\n");
  return h.hex();
}

// Reads `from` chunk by chunk into its digest and, when `to` is given,
// writes the chunks that are not all zero to the new file `to` (holes for
// the rest). Returns the digest and the size.
[[nodiscard]] Result<std::pair<std::string, unsigned long long>> copyChunks(const std::string& from,
                                                                            const std::string& to) {
  static const char zeros[kChunk] = {};
  // Neither end follows a link: the template and the new data folder are
  // ours alone, and a link in either is not what was built.
  auto in = platform::openForReading(from, false);
  if (!in) return fail(fromErrno(in.error().sysErrno(), "open {}", from));
  std::optional<platform::Fd> out;
  if (!to.empty()) {
    auto made = platform::openForWriting(to, platform::WriteOpen::kNew, 0600, false);
    if (!made) return fail(fromErrno(made.error().sysErrno(), "create {}", to));
    out = std::move(*made);
  }
  Sha256 h;
  std::vector<char> buf(kChunk);
  unsigned long long total = 0, written = 0;
  for (;;) {
    // The template's files keep their zero chunks as holes: those are
    // counted without being read.
    auto next = platform::skipHole(in->get(), total, kChunk, from);
    if (!next) return fail(next.error());
    for (; total < *next; total += kChunk) h.update("z");
    // A whole chunk (short only at the end), so that the digest's chunks
    // are the same however the reads fall.
    size_t n = 0;
    while (n < kChunk) {
      auto got = platform::readSome(in->get(), buf.data() + n, kChunk - n, from);
      if (!got) return fail(fromErrno(got.error().sysErrno(), "read {}", from));
      if (*got == 0) break;
      n += *got;
    }
    if (n == 0) break;
    if (std::memcmp(buf.data(), zeros, n) == 0) {
      h.update("z");
    } else {
      h.update("d");
      h.update(std::string_view(buf.data(), n));
      if (out) {
        // Written at its own offset: the zero chunks before it stay holes.
        if (auto s = platform::writeAllAt(out->get(), std::string_view(buf.data(), n), total, to);
            !s)
          return fail(fromErrno(s.error().sysErrno(), "write {}", to));
        written = total + n;
      }
    }
    total += n;
    if (n < kChunk) break;
  }
  if (out && written < total) {
    if (auto s = platform::setLength(out->get(), total, to); !s)
      return fail(fromErrno(s.error().sysErrno(), "write {}", to));
  }
  if (out && platform::closeFd(out->release()) != 0)
    return fail(fromErrno(errno, "write {}", to));
  return std::pair{h.hex(), total};
}

// Every entry under dir, parents before their content, in byte order.
[[nodiscard]] Status walk(const std::string& dir, const std::string& rel, bool digests,
                          std::vector<Entry>& out) {
  auto names = listDir(rel.empty() ? dir : dir + "/" + rel);
  if (!names) return fail(names.error());
  for (const auto& name : *names) {
    Entry e;
    e.path = rel.empty() ? name : rel + "/" + name;
    const std::string full = dir + "/" + e.path;
    std::error_code ec;
    auto st = fsys::symlink_status(full, ec);
    if (ec) return fail(fromErrno(ec.value(), "stat {}", full));
    e.mode = static_cast<int>(st.permissions() & fsys::perms::mask);
    if (st.type() == fsys::file_type::directory) {
      e.folder = true;
      out.push_back(e);
      if (auto s = walk(dir, e.path, digests, out); !s) return s;
      continue;
    }
    if (st.type() != fsys::file_type::regular) {
      return fail(errorf("{} is neither a file nor a folder", full));
    }
    if (digests) {
      auto d = copyChunks(full, "");
      if (!d) return fail(d.error());
      e.digest = d->first;
      e.size = d->second;
    }
    out.push_back(std::move(e));
  }
  return ok();
}

Json manifestJson(const std::string& key, const std::vector<Entry>& entries) {
  Json files = Json::array();
  for (const auto& e : entries) {
    Json f = Json::object();
    f["path"] = e.path;
    f["mode"] = e.mode;
    if (e.folder) {
      f["folder"] = true;
    } else {
      f["size"] = e.size;
      f["sha256"] = e.digest;
    }
    files.push_back(std::move(f));
  }
  Json j = Json::object();
  j["format"] = 1;
  j["key"] = key;
  j["files"] = std::move(files);
  return j;
}

// The template's manifest when template.json is readable and of this key.
std::optional<std::vector<Entry>> readManifest(const std::string& tdir, const std::string& key) {
  auto j = readJSON(tdir + "/template.json");
  if (!j || !j->is_object() || !j->contains("key") || !(*j)["key"].is_string() ||
      (*j)["key"].get<std::string>() != key || !j->contains("files") || !(*j)["files"].is_array())
    return std::nullopt;
  std::vector<Entry> out;
  for (const auto& f : (*j)["files"]) {
    Entry e;
    if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("mode") ||
        !f["mode"].is_number_integer())
      return std::nullopt;
    e.path = f["path"].get<std::string>();
    e.mode = f["mode"].get<int>();
    e.folder = f.contains("folder") && f["folder"].is_boolean() && f["folder"].get<bool>();
    if (!e.folder) {
      if (!f.contains("size") || !f["size"].is_number_unsigned() || !f.contains("sha256") ||
          !f["sha256"].is_string())
        return std::nullopt;
      e.size = f["size"].get<unsigned long long>();
      e.digest = f["sha256"].get<std::string>();
    }
    // Paths come from a file in the home folder: none may leave the folder.
    if (e.path.empty() || e.path.front() == '/' || cleanPath(e.path) != e.path ||
        e.path.starts_with("..") || e.path.find("/..") != std::string::npos)
      return std::nullopt;
    out.push_back(std::move(e));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Copies the entries of `from` to the new folder `to`, the files with their
// zero chunks as holes. With `differs`, each file must match its entry's
// digest and size, and *differs tells such a mismatch from other failures;
// without, the entries get them.
[[nodiscard]] Status copyEntries(const std::string& from, std::vector<Entry>& entries,
                                 const std::string& to, bool* differs) {
  if (auto s = makeDirs(to, 0700); !s) return s;
  for (auto& e : entries) {
    const std::string target = to + "/" + e.path;
    if (e.folder) {
      if (auto s = platform::makeFolder(target, 0700); !s)
        return fail(fromErrno(s.error().sysErrno(), "create {}", target));
    } else {
      auto d = copyChunks(from + "/" + e.path, target);
      if (!d) return fail(d.error());
      if (differs == nullptr) {
        e.digest = d->first;
        e.size = d->second;
      } else if (d->first != e.digest || d->second != e.size) {
        *differs = true;
        return fail(errorf("template file {} does not match its digest", e.path));
      }
    }
    if (auto s = platform::setMode(target, e.mode); !s)
      return fail(fromErrno(s.error().sysErrno(), "chmod {}", target));
  }
  return ok();
}

// Builds the template anew in new/ and puts it in place of the old one.
[[nodiscard]] Status buildTemplate(const Env& env, const std::string& tdir, const std::string& key,
                                   std::string_view forID, const DataServer& server) {
  Playground t;
  t.env = env;
  t.ID = "db-template";
  t.Dir = tdir + "/new";
  // A leftover of an earlier build is made anew right after.
  (void)removeTree(t.Dir);
  for (const std::string& dir : {t.runDir(), t.logDir(), t.tmpDir()}) {
    if (auto s = makeDirs(dir, 0700); !s) return s;
  }
  if (auto s = server.bootstrap(t, kSettle); !s) return s;
  auto own = templateKey(t, server);
  if (!own) return fail(own.error());
  // Settings that name the folder in other ways than its path would make
  // every playground's data folder differ from the template.
  if (*own != key) return fail(Error::plain("the server's settings depend on the data folder"));
  std::vector<Entry> entries;
  if (auto s = walk(t.dbDir(), "", false, entries); !s) return s;

  platform::removeFile(tdir + "/template.json");
  if (auto s = removeTree(tdir + "/data"); !s) return s;
  // Copied rather than moved: the copy keeps the zero chunks (most of the
  // server's files) as holes, which every later copy passes over unread.
  if (auto s = copyEntries(t.dbDir(), entries, tdir + "/data", nullptr); !s) return s;
  if (auto s = writeJSON(tdir + "/template.json", manifestJson(key, entries), 0600); !s) return s;
  // The template is in place; the work folder is made anew next time.
  (void)removeTree(t.Dir);
  // The log is a help to the reader; a line that cannot be written loses
  // nothing the template needs.
  (void)platform::appendOnce(tdir + "/builds.log",
                             fmt::format("{} built for {}\n", now(), forID), {}, false);
  return ok();
}

// Copies the template's data folder to `to` and checks it against the
// manifest on the way; `damaged` tells a template that differs from its
// manifest from a copy that failed for its own reasons.
[[nodiscard]] Status copyTemplate(const std::string& tdir, const std::vector<Entry>& manifest,
                                  const std::string& to, bool& damaged) {
  damaged = true;
  const std::string data = tdir + "/data";
  std::vector<Entry> found;
  if (auto s = walk(data, "", false, found); !s) return s;
  if (found.size() != manifest.size()) return fail(Error::plain("template files differ"));
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i].path != manifest[i].path || found[i].folder != manifest[i].folder)
      return fail(Error::plain("template files differ"));
  }
  damaged = false;
  std::vector<Entry> copied = manifest;
  return copyEntries(data, copied, to, &damaged);
}

bool emptyOrMissing(const std::string& dir) {
  if (!pathExists(dir)) return true;
  auto names = listDir(dir);
  return names && names->empty();
}

}  // namespace

std::string cacheDir(const Env& env) {
  // The user's own data folder keeps its cache where the desktop's cleaners
  // look for caches. A home of its own (CORVANE_PLAYGROUND_HOME: tests, a
  // second set of playgrounds) keeps everything inside it, so that removing
  // it leaves nothing behind and it shares no template with other homes.
  std::string user = userHome();
  if (!user.empty()) {
    user = absolutePath(user);
    if (env.Home == platform::dataHome(user, getenvStr("XDG_DATA_HOME")))
      return platform::cacheHome(user, getenvStr("XDG_CACHE_HOME"));
  }
  return joinPath(env.Home, "cache");
}

std::string templateDir(const Env& env) {
  return joinPath(cacheDir(env), "db-template-" + serverVersion(env));
}

std::string initStatementsPath(const Playground& p) {
  return p.dbDir() + "/playground-init.sql";
}

Status dataFromTemplate(const Playground& p, const Config& /*c*/, std::string_view accounts,
                        const DataServer& server) {
  if (!emptyOrMissing(p.dbDir())) return fail(errorf("{} is not empty", p.dbDir()));
  auto key = templateKey(p, server);
  if (!key) return fail(key.error());

  Playground t;
  t.env = p.env;
  t.ID = "db-template";
  t.Dir = templateDir(p.env);
  // Earlier releases kept the cache in the data folder; it is only a cache,
  // so it is dropped rather than moved (a template left half-copied by a
  // crash is not worth carrying over).
  if (std::string old = joinPath(p.env.Home, "cache"); old != cacheDir(p.env) && pathExists(old))
    // An old cache is no data; tried again next time.
    (void)removeTree(old);
  if (auto s = makeDirs(cacheDir(p.env), 0700); !s) return s;
  if (auto s = makeDirs(t.runDir(), 0700); !s) return s;
  Lock held;
  for (auto deadline = std::chrono::steady_clock::now() + kLockWait;;) {
    auto l = lock(t, "template");
    if (l) {
      held = std::move(*l);
      break;
    }
    const Error* coded = l.error().findCoded();
    if (coded == nullptr || coded->code() != code::kBusy ||
        std::chrono::steady_clock::now() > deadline)
      return fail(l.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  for (int attempt = 0;; ++attempt) {
    auto manifest = readManifest(t.Dir, *key);
    if (!manifest) {
      if (auto s = buildTemplate(p.env, t.Dir, *key, p.ID, server); !s) return s;
      manifest = readManifest(t.Dir, *key);
      if (!manifest) return fail(Error::plain("the database template could not be read back"));
    }
    bool damaged = false;
    Status copied = copyTemplate(t.Dir, *manifest, p.dbDir(), damaged);
    if (copied) break;
    // The next attempt copies into an empty folder.
    (void)removeTree(p.dbDir());
    if (!damaged || attempt > 0) return copied;
    // Rebuilt before anything is taken from it again.
    platform::removeFile(t.Dir + "/template.json");
  }
  held.release();
  if (auto s = writeFileAtomic(initStatementsPath(p), accounts, 0600); !s) {
    // The write's failure is the answer; the folder is made anew.
    (void)removeTree(p.dbDir());
    return s;
  }
  return ok();
}

}  // namespace pg
