// The support archive; see diagnostics.h for its entries.
//
// The log tails pass through the line sanitiser with the folders that could
// name the user. On top of that, the archive promises never to hold the
// playground's identifier, name or secrets: they are replaced in log lines
// wherever the patterns left them (a name need not look like anything), and
// an event line that still mentions one of them is left out whole, since
// changing it could break its JSON.
#include "engine/diagnostics.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "base/archive.h"
#include "engine/backup.h"
#include "engine/bundle.h"
#include "base/crypto.h"
#include "engine/env.h"
#include "engine/events.h"
#include "base/fs.h"
#include "base/json.h"
#include "engine/platform/platform.h"
#include "engine/proc.h"
#include "engine/sanitize.h"

namespace pg {

namespace {

// Gathers the support archive in memory, then writes it out as one zip. exportDiagnosticsAt first
// builds two lists, the known folder paths and the private texts. Log tails are cleaned with both,
// event lines are dropped or kept by the private texts, and versions.json is put together from
// chosen fields without either filter. The checksums are taken from the finished entries, so the
// manifest is made last although it stands first in the archive.
constexpr int kTailLines = 200;
// Each name picks a log through p.log and also names its entry, so "db" becomes logs/db.log.
constexpr const char* kLogs[] = {"db", "launcher", "php", "web"};
// Shorter names and secrets would be replaced inside ordinary words.
constexpr size_t kMinPrivateLength = 4;

// The 200 lines are written out in this text, so a change to kTailLines or to the set of entries
// must be made here too.
constexpr std::string_view kReadme =
    "Corvane Playground support bundle\n"
    "\n"
    "This file was made by \"Export diagnostics\" in Corvane Playground to help the Corvane team "
    "find out why a\n"
    "playground doesn't work. You can attach it to a problem report or send it in any way you "
    "like; nothing is\n"
    "sent by itself.\n"
    "\n"
    "What is inside:\n"
    "  versions.json    the versions of the application and its parts, and the playground's state\n"
    "  events.jsonl     error records of the site (already without personal data when they were "
    "stored)\n"
    "  launcher.jsonl   error records of the application\n"
    "  logs/*.log       the last 200 lines of each log; paths, addresses, names, quoted text and "
    "numbers are replaced\n"
    "  manifest.json    the list of these files with their checksums\n"
    "\n"
    "What is never inside:\n"
    "passwords or other sign-in details, the site's configuration, anything from the database,\n"
    "your own files, and the playground's name.\n";

// The processor in the words of the platform pair ("linux/amd64").
std::string platformPair() {
  std::string arch = Arch();
  if (arch == "x86_64") arch = "amd64";
  return Platform() + "/" + arch;
}

// What must never be in the archive, and what stands in its place.
struct Private {
  std::string text;
  // Points to a string literal, so it needs no owner and stays valid when the list is copied or
  // sorted.
  const char* placeholder;
  // Set for credentials: logEntry replaces these once before the line sanitiser and again after
  // it.
  bool secret;
};

// `c` may be null when the config can't be read; the list then has no name in it. Credentials that
// can't be read are likewise skipped rather than reported.
std::vector<Private> privateTexts(const Playground& p, const Config* c) {
  std::vector<Private> out;
  auto add = [&](const std::string& s, const char* placeholder, bool secret) {
    // The length is counted in bytes: a name of three, such as "Ann", is not listed, while "Anna"
    // is. This also keeps empty texts out, which replaceAllOf relies on, since an empty text is
    // found at every position.
    if (s.size() >= kMinPrivateLength) out.push_back({s, placeholder, secret});
  };
  if (auto cr = p.credentials()) {
    for (const std::string* s : {&cr->admin.password, &cr->database.password,
                                 &cr->database.rootPassword, &cr->joomlaSecret, &cr->signInKey}) {
      add(*s, "<id>", true);
    }
  }
  add(p.ID, "<playground>", false);
  if (c) add(c->name, "<text>", false);
  // A secret that contains the name is replaced before the name is.
  std::stable_sort(out.begin(), out.end(),
                   [](const Private& a, const Private& b) { return a.text.size() > b.text.size(); });
  return out;
}

std::string replaceAllOf(std::string s, const std::vector<Private>& priv) {
  for (const auto& x : priv) {
    // The search goes on behind the placeholder just written. A playground named "text" becomes
    // "<text>", which contains the name again; searching from the same place would never end.
    for (size_t at = 0; (at = s.find(x.text, at)) != std::string::npos;) {
      s.replace(at, x.text.size(), x.placeholder);
      at += std::string_view(x.placeholder).size();
    }
  }
  return s;
}

// Searches keys as well as values, at any depth. Numbers, booleans and null count as mentioning
// nothing here; withoutPrivate covers them by searching the raw line too.
bool mentions(const Json& j, const std::vector<Private>& priv) {
  auto in = [&](const std::string& s) {
    return std::any_of(priv.begin(), priv.end(),
                       [&](const Private& x) { return s.find(x.text) != std::string::npos; });
  };
  if (j.is_string()) return in(j.get_ref<const std::string&>());
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (in(k) || mentions(v, priv)) return true;
    }
  }
  if (j.is_array()) {
    for (const auto& v : j) {
      if (mentions(v, priv)) return true;
    }
  }
  return false;
}

// Stored event lines without those that mention something private, in any
// escaped form: each line is judged by its parsed text.
std::string withoutPrivate(const std::string& lines, const std::vector<Private>& priv) {
  std::string out;
  // A line counts once its newline is there; an unfinished last line is left out.
  for (size_t b = 0, e; (e = lines.find('\n', b)) != std::string::npos; b = e + 1) {
    std::string_view line(lines.data() + b, e - b);
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || mentions(j, priv) ||
        std::any_of(priv.begin(), priv.end(),
                    [&](const Private& x) { return line.find(x.text) != std::string::npos; })) {
      continue;
    }
    out.append(line);
    out += '\n';
  }
  return out;
}

std::string logEntry(const Playground& p, std::string_view name,
                     const std::vector<std::string>& known, const std::vector<Private>& priv) {
  std::vector<Private> secrets;
  std::copy_if(priv.begin(), priv.end(), std::back_inserter(secrets),
               [](const Private& x) { return x.secret; });
  // Unlike the event lines, a last line without a newline is kept: its end is then the end of the
  // tail. An empty tail gives an empty entry, which still goes into the archive.
  std::string tail = logTail(p.log(name), kTailLines);
  std::string out;
  size_t b = 0;
  while (b < tail.size()) {
    size_t e = tail.find('\n', b);
    if (e == std::string::npos) e = tail.size();
    // Secrets go before the patterns could cut them up; the identifier and
    // the name only after, since the folder paths contain them.
    std::string line = replaceAllOf(
        sanitizeLine(replaceAllOf(tail.substr(b, e - b), secrets), known), priv);
    // Lines that are empty after cleaning are dropped, so the entry can hold fewer lines than the
    // tail.
    if (!line.empty()) out += line + "\n";
    b = e + 1;
  }
  return out;
}

// The result goes into versions.json as it is, with no replacement afterwards. A field added here
// must therefore not carry the playground's identifier, name or secrets.
Json playgroundState(const Playground& p, const Config& c) {
  Json j = Json::object();
  auto backups = Backups(p);
  // 0 stands both for no backups and for a list that could not be read.
  j["backups"] = backups ? backups->size() : 0;
  j["created"] = c.created;
  if (c.operation) {
    j["operation"] = {{"name", c.operation->name},
                      {"started", c.operation->started},
                      {"step", c.operation->step}};
  }
  j["ports"] = toJson(c.ports);
  Json procs = Json::object();
  std::vector<std::string> roles(kRoles.begin(), kRoles.end());
  std::sort(roles.begin(), roles.end());
  for (const auto& role : roles) {
    // A role without a process record is left out; false means that there is a record but its
    // process no longer runs.
    if (auto proc = process(p, role)) procs[role] = proc->Alive();
  }
  j["processes"] = std::move(procs);
  j["release"] = c.release;
  j["sequence"] = c.sequence;
  if (auto site = readFile(p.siteDir() + "/.corvane-release")) j["siteRelease"] = trim(*site);
  j["start"] = c.start;
  j["state"] = c.state;
  j["updated"] = c.updated ? Json(*c.updated) : Json(nullptr);
  return j;
}

// Each source is optional: a file or manifest that can't be read leaves its keys out, and the
// export goes on with the rest.
std::string versionsEntry(const Playground& p, const Config* c) {
  Json j = Json::object();
  if (auto b = readJSON(p.env.Bundle + "/bundle.json")) j["bundle"] = *b;
  Manifest m;
  bool manifest = static_cast<bool>(ReadManifest(p.env, &m));
  if (manifest) j["corvane"] = m.core.version;
  j["distribution"] = Platform();
  j["platform"] = platformPair();
  if (c) j["playground"] = playgroundState(p, *c);
  if (manifest) j["releaseManifest"] = m.id;
  if (auto r = readJSON(p.env.Runtime + "/components.json")) j["runtime"] = *r;
  return encodeRecord(j);
}

}  // namespace

std::vector<std::string> supportKnownPaths(const Playground& p) {
  std::vector<std::string> known = {p.Dir, p.env.Home, dirName(p.env.Bundle), tempFolder(),
                                    userHome()};
  // When the playground's folder is reached through a link, logs may hold either spelling, so both
  // are listed.
  if (auto resolved = platform::resolvedPath(p.Dir); resolved && *resolved != p.Dir) {
    known.push_back(*resolved);
  }
  for (auto& k : known) {
    if (!k.empty()) k = cleanPath(k);
  }
  // Sorted after cleaning, since cleaning can change the lengths. Longest first puts a folder
  // before the ones that contain it: /home/u/pg/one stands ahead of /home/u.
  std::stable_sort(known.begin(), known.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return known;
}

Result<std::string> ExportDiagnostics(const Playground& p, std::string_view out) {
  return exportDiagnosticsAt(p, out, std::time(nullptr));
}

// `started` gives the default file name, the manifest's time and the time handed to writeZip, so
// all three agree.
Result<std::string> exportDiagnosticsAt(const Playground& p, std::string_view out,
                                        std::time_t started) {
  std::string name = out.empty()
                         ? "corvane-support-" + formatTime(started, "%Y%m%dT%H%M%SZ") + ".zip"
                         : std::string(out);
  if (name.front() != '/') {
    // absolutePath returns a plain string and has no way to report a missing working folder, so a
    // relative name is checked for that first.
    if (auto cwd = platform::workingFolder(); !cwd) return fail(cwd.error());
  }
  std::string path = absolutePath(name);

  // An unreadable config doesn't stop the export, as a broken playground is what the archive is
  // for. `c` points into `cfg`, which must stay in scope as long as `c` is used.
  auto cfg = p.Config();
  const Config* c = cfg ? &*cfg : nullptr;
  std::vector<std::string> known = supportKnownPaths(p);
  std::vector<Private> priv = privateTexts(p, c);
  std::string diag = diagnosticsDir(p);

  std::vector<ZipEntry> entries = {
      {"README.txt", std::string(kReadme)},
      {"events.jsonl", withoutPrivate(storedEvents(diag + "/events.1.jsonl.php") +
                                          storedEvents(diag + "/events.jsonl.php"),
                                      priv)},
      {"launcher.jsonl", withoutPrivate(storedEvents(diag + "/launcher.jsonl.php"), priv)},
  };
  for (const char* log : kLogs) {
    entries.push_back({fmt::format("logs/{}.log", log), logEntry(p, log, known, priv)});
  }
  entries.push_back({"versions.json", versionsEntry(p, c)});

  Json files = Json::object();
  // Taken before the manifest joins the entries, so the manifest doesn't list itself.
  for (const auto& e : entries) files[e.name] = sha256Hex(e.content);
  Json manifest = Json::object();
  manifest["schema"] = "corvane.support/1";
  manifest["created"] = formatTime(started, "%Y-%m-%dT%H:%M:%SZ");
  manifest["source"] = "launcher";
  manifest["files"] = std::move(files);
  entries.insert(entries.begin(), {"manifest.json", encodeRecord(manifest)});

  // Written beside the target and renamed at the end, so an earlier archive of that name stays
  // whole until the new one is complete.
  std::string partial = path + ".partial";
  auto fd = platform::openForWriting(partial, platform::WriteOpen::kEmptied, 0600, false);
  if (!fd) return fail(fromErrno(fd.error().sysErrno(), "create {}", partial));
  Status written = writeZip(fd->get(), entries, started);
  if (written) {
    // Synced before the rename, so that the final name isn't given to content that has yet to
    // reach the disk.
    if (auto synced = platform::syncFile(fd->get(), partial); !synced)
      written = fail(fromErrno(synced.error().sysErrno(), "write {}", partial));
  }
  // The close runs even after a failed write, but its error counts only if nothing failed before,
  // so the first failure is the one returned.
  if (fd->close() != 0 && written) written = fail(fromErrno(errno, "close {}", partial));
  if (written) written = platform::renameFile(partial, path);
  if (!written) {
    // The write's failure is the answer.
    (void)platform::removeFile(partial);
    return fail(written.error());
  }
  return path;
}

}  // namespace pg
