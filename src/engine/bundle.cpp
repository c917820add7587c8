/*
 * Reads the records of the bundle folder and judges whether the bundle can be used. CheckBundle
 * goes from bundle.json to the presence of required files, then to the release marker, and ends in
 * ReadManifest, which ties the manifest to bundle.json by hash and by id. VerifyBundle works from
 * the checksum list instead: it takes lines from a LineReader, hashes each named file, then walks
 * the tree for files the list leaves out. bundleSiteHashes reads the same list but takes for
 * granted the line layout that VerifyBundle checks. Nothing is cached between calls, so each
 * function reads its files anew.
 */
#include "engine/bundle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "base/json.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "engine/platform/platform.h"

namespace pg {

namespace {
// Counted without the newline but with a carriage return before it; a line of exactly 1048576
// bytes still passes.
constexpr size_t kMaxLine = 1024 * 1024;

// Reports success through `ok`; the return value is the path in either case. The members are read
// in order and the first failure stops the reading, so on failure `info` can be partly filled: a
// bad "sequence" leaves "format" and "release" set. CheckBundle hands that partial record to its
// caller, while ReadManifest resets it.
std::string readBundleInfo(const Env& env, BundleInfo& info, bool& ok) {
  ok = false;
  std::string path = joinPath(env.Bundle, "bundle.json");
  auto j = readJSON(path);
  if (!j || !j->is_object()) return path;
  if (!getInt(*j, "format", info.format) || !getString(*j, "release", info.release) ||
      !getInt(*j, "sequence", info.sequence) || !getString(*j, "manifest", info.manifest)) {
    return path;
  }
  ok = true;
  return path;
}

// An absent or null "file" is no error and leaves `out` as it was, so the package simply has an
// empty file name.
[[nodiscard]] Status readFileRef(const Json& j, FileRef& out) {
  auto it = j.find("file");
  if (it == j.end() || it->is_null()) return ok();
  if (!it->is_object()) return fail(Error::plain("member file is not an object"));
  return getString(*it, "name", out.name);
}

[[nodiscard]] Status readPackages(const Json& j, const char* key, std::vector<Package>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return ok();
  if (!it->is_array()) return fail(errorf("member {} is not an array", key));
  for (const Json& e : *it) {
    Package p;
    if (e.is_null()) {
      // A null element becomes an empty package instead of being dropped, so the list keeps its
      // length and positions: [null, {...}] gives two entries, the first with an empty id.
      out.push_back(std::move(p));
      continue;
    }
    if (!e.is_object()) return fail(errorf("member {} holds a non-object", key));
    if (auto s = getString(e, "id", p.id); !s) return s;
    if (auto s = getString(e, "version", p.version); !s) return s;
    if (auto s = readFileRef(e, p.file); !s) return s;
    out.push_back(std::move(p));
  }
  return ok();
}

// Fills `m` as it goes and returns at the first bad member, so after a failure `m` holds whatever
// was parsed before it. Absent or null objects and lists are accepted and leave their defaults.
[[nodiscard]] Status parseManifest(const Json& j, Manifest& m) {
  if (!j.is_object()) return fail(Error::plain("manifest is not an object"));
  if (auto s = getString(j, "id", m.id); !s) return s;
  if (auto s = getInt(j, "sequence", m.sequence); !s) return s;
  if (auto s = getString(j, "channel", m.channel); !s) return s;
  // A member of the wrong type makes the manifest unreadable, as it would
  // for any strict reader of the record.
  if (auto it = j.find("core"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail(Error::plain("member core is not an object"));
    if (auto s = getString(*it, "version", m.core.version); !s) return s;
    if (auto s = readFileRef(*it, m.core.file); !s) return s;
  }
  for (auto [key, list] :
       {std::pair{"joomlaExtensions", &m.joomlaExtensions}, std::pair{"apps", &m.apps},
        std::pair{"templates", &m.templates}, std::pair{"languages", &m.languages}}) {
    if (auto s = readPackages(j, key, *list); !s) return s;
  }
  if (auto it = j.find("update"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail(Error::plain("member update is not an object"));
    if (auto f = it->find("from"); f != it->end() && !f->is_null()) {
      if (!f->is_array()) return fail(Error::plain("member update.from is not an array"));
      for (const Json& r : *f) {
        if (r.is_null()) {
          m.update.from.emplace_back();
        } else if (r.is_string()) {
          m.update.from.push_back(r.get<std::string>());
        } else {
          return fail(Error::plain("member update.from holds a non-string"));
        }
      }
    }
    if (auto s = getString(*it, "joomla", m.update.joomla); !s) return s;
  }
  return ok();
}

// Walks a tree in lexical order of names, calling fn(relative path) for
// every entry that is not a folder. Unreadable entries are skipped. Stops
// early when fn returns false.
bool walkFiles(const std::string& root, const std::string& rel,
               const std::function<bool(const std::string&)>& fn) {
  std::string dir = rel.empty() ? root : joinPath(root, rel);
  auto names = listDir(dir);
  if (!names) return true;
  for (const std::string& n : *names) {
    std::string childRel = rel.empty() ? n : rel + "/" + n;
    // Passing false looks at the entry itself, where CheckBundle passes true to follow links. A
    // link to a folder is therefore handed to fn like a file and not descended into.
    auto info = platform::fileInfo(joinPath(root, childRel), false);
    if (!info) continue;
    if (info->folder) {
      // The false has to travel up through every level, or the parent folders would go on calling
      // fn after it asked to stop.
      if (!walkFiles(root, childRel, fn)) return false;
    } else if (!fn(childRel)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Serves lines from buf_ and reads more only when no newline is left in it. For "a\r\nb" the first
// call returns "a" and moves pos_ to 3; the second finds no newline, reads on to the end of the
// file and returns "b"; the third returns false.
bool LineReader::next(std::string& out) {
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      // The last chunk can bring both the excess and the newline: 1048000 pending bytes pass the
      // check below, and a newline 5000 bytes into the next chunk makes a line of 1053000. pos_
      // stays put, so a further call fails again.
      if (nl - pos_ > kMaxLine) {
        failed_ = tooLong_ = true;
        return false;
      }
      out.assign(buf_, pos_, nl - pos_);
      pos_ = nl + 1;
      if (!out.empty() && out.back() == '\r') out.pop_back();
      return true;
    }
    // Bounds the buffer: without this, a file with no newline would be read into memory whole.
    if (buf_.size() - pos_ > kMaxLine) {
      failed_ = tooLong_ = true;
      return false;
    }
    if (eof_) {
      if (pos_ >= buf_.size()) return false;
      out.assign(buf_, pos_, std::string::npos);
      pos_ = buf_.size();
      if (!out.empty() && out.back() == '\r') out.pop_back();
      return true;
    }
    // Drops the lines already returned and moves the unfinished tail to the front, so a line split
    // across two chunks is joined by the append below.
    buf_.erase(0, pos_);
    pos_ = 0;
    char chunk[65536];
    auto n = platform::readSome(fd_, chunk, sizeof chunk, "");
    if (!n) {
      errno_ = n.error().sysErrno();
      failed_ = true;
      return false;
    }
    if (*n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, *n);
    }
  }
}

Result<std::string> fileSHA256(const std::string& path) {
  Sha256 h;
  auto read = readChunks(path, [&](std::string_view c) { h.update(c); });
  if (!read) return fail(read.error());
  return h.hex();
}

Status ReadManifest(const Env& env, Manifest* out) {
  BundleInfo info;
  bool infoOk = false;
  readBundleInfo(env, info, infoOk);
  // With the record reset, the release is empty and no manifest can pass, since its id must be
  // non-empty and equal to the release.
  if (!infoOk) info = BundleInfo{};
  std::string path = joinPath(env.Bundle, "release-manifest.json");
  Manifest m;
  bool good = false;
  // Hash the very bytes that are parsed, so a file replaced in between can
  // never pass with another one's hash.
  if (auto text = readFile(path)) {
    std::string hash = sha256Hex(*text);
    if (auto j = parseJSON(*text, path); j && parseManifest(*j, m)) {
      // The hash is compared only when bundle.json gives one; the id must match the release in
      // every case.
      good =
          !m.id.empty() && (info.manifest.empty() || info.manifest == hash) && m.id == info.release;
    }
  }
  if (out) *out = m;
  if (!good) {
    return fail(errs::bundleInvalid(
        "release-manifest.json is missing or is not the one bundle.json names"));
  }
  return ok();
}

Status CheckBundle(const Env& env, BundleInfo* infoOut) {
  BundleInfo info;
  bool infoOk = false;
  readBundleInfo(env, info, infoOk);
  // Handed out before the checks, so the caller has what was read even when the bundle is refused.
  if (infoOut) *infoOut = info;
  if (!infoOk || info.format != 1 || info.release.empty()) {
    std::string text = fmt::format("no usable bundle.json in {}", env.Bundle);
    // No bundle there at all: most often the program was moved away from it.
    if (!pathExists(joinPath(env.Bundle, "bundle.json"))) {
      text += getenvStr("CORVANE_PLAYGROUND_ROOT").empty()
                  ? " (looked beside the program; CORVANE_PLAYGROUND_ROOT names another folder "
                    "that holds bundle/ and runtime/)"
                  : " (the folder that CORVANE_PLAYGROUND_ROOT names; it must hold bundle/ and "
                    "runtime/)";
    }
    return fail(errs::bundleInvalid(text));
  }
  const std::string required[] = {
      joinPath(env.Runtime, "php/php"),
      joinPath(env.Runtime, "php/php-fpm"),
      joinPath(env.Runtime, "caddy/caddy"),
      joinPath(env.Runtime, "mariadb/bin/mariadbd"),
      joinPath(env.Runtime, "mariadb/share/english/errmsg.sys"),
      joinPath(env.Bundle, "site/index.php"),
      joinPath(env.Bundle, "site/.corvane-release"),
      joinPath(env.Bundle, "checksums.sha256"),
      joinPath(env.Bundle, "config/configuration.php.tpl"),
      joinPath(env.Bundle, "config/php.ini.tpl"),
      joinPath(env.Bundle, "config/my.cnf.tpl"),
  };
  for (const std::string& p : required) {
    // Existence as the system sees it: a link to a missing program is missing.
    if (!platform::fileInfo(p, true)) return fail(errs::bundleInvalid(p + " is missing"));
  }
  auto marker = readFile(joinPath(env.Bundle, "site/.corvane-release"));
  // Trimmed, so a final newline in the marker makes no difference.
  if (!marker || trim(*marker) != info.release) {
    return fail(
        errs::bundleInvalid("site/.corvane-release and bundle.json name different releases"));
  }
  return ReadManifest(env, nullptr);
}

Status VerifyBundle(const Env& env) {
  std::string listPath = joinPath(env.Bundle, "checksums.sha256");
  auto fd = platform::openForReading(listPath);
  if (!fd) return fail(errs::bundleInvalid("checksums.sha256 is missing"));
  std::set<std::string> named;
  LineReader reader(fd->get());
  std::string line;
  Status result = ok();
  while (reader.next(line)) {
    size_t sep = line.find("  ");
    // Splits at the first double space, which must come right after the 64 digits; later double
    // spaces stay part of the path.
    std::string hash = sep == std::string::npos ? "" : line.substr(0, sep);
    std::string path = sep == std::string::npos ? "" : line.substr(sep + 2);
    if (sep == std::string::npos || hash.size() != 64 || path.empty() ||
        path.find("..") != std::string::npos || path.front() == '/') {
      result =
          fail(errs::bundleInvalid("checksums.sha256 has a line that is not \"<sha256>  <path>\""));
      break;
    }
    auto got = fileSHA256(joinPath(env.Bundle, path));
    if (!got) {
      result = fail(errs::bundleInvalid(path + " is missing"));
      break;
    }
    if (*got != hash) {
      result = fail(errs::bundleInvalid(path + " does not match its checksum"));
      break;
    }
    named.insert(path);
  }
  fd->reset();
  if (!result) return result;
  // A list that cannot be read to its end is as unusable as a bad line.
  if (reader.tooLong()) {
    return fail(
        errs::bundleInvalid("checksums.sha256 has a line that is not \"<sha256>  <path>\""));
  }
  if (reader.failed()) {
    return fail(errs::bundleInvalid(
        fmt::format("checksums.sha256 cannot be read: {}", std::strerror(reader.readErrno()))));
  }
  if (named.empty()) return fail(errs::bundleInvalid("checksums.sha256 is empty"));
  std::string unnamed;
  // The loop above finds changed and missing files; this walk finds added ones and stops at the
  // first. Only the list at the bundle's root is exempt, so a site/checksums.sha256 would have to
  // be named, while .DS_Store is ignored in any folder.
  walkFiles(env.Bundle, "", [&](const std::string& rel) {
    if (rel == "checksums.sha256" || baseName(rel) == ".DS_Store") return true;
    if (named.count(rel)) return true;
    unnamed = rel;
    return false;
  });
  if (!unnamed.empty()) {
    return fail(errs::bundleInvalid(unnamed + " is not named in checksums.sha256"));
  }
  return ok();
}

// Returns the pairs in file order, repeated keys included. With PORT set to 8080, "listen =
// {{PORT}}" gives the pair listen and 8080. Section headers are skipped like comments, so the
// result does not tell which section a key stood in.
Result<TemplatePairs> configTemplate(const Env& env, std::string_view name,
                                     const std::map<std::string, std::string>& values) {
  auto text = readFile(joinPath(joinPath(env.Bundle, "config"), name));
  if (!text) return fail(errs::bundleInvalid(fmt::format("config/{} is missing", name)));
  TemplatePairs out;
  size_t start = 0;
  // The `<=` is harmless after a final newline: "a = 1\n" gets one extra pass over an empty line,
  // which is skipped.
  while (start <= text->size()) {
    size_t nl = text->find('\n', start);
    if (nl == std::string::npos) nl = text->size();
    std::string line = trim(std::string_view(*text).substr(start, nl - start));
    start = nl + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    // Only the first equals sign separates, so "a = b=c" gives the value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      return fail(errs::bundleInvalid(
          fmt::format("config/{} has a line that is not \"key = value\"", name)));
    }
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    for (const auto& [k, v] : values) {
      std::string ph = "{{" + k + "}}";
      // The search resumes after the inserted text; a value containing its own placeholder would
      // otherwise be replaced forever.
      for (size_t at = value.find(ph); at != std::string::npos;
           at = value.find(ph, at + v.size())) {
        value.replace(at, ph.size(), v);
      }
    }
    // Runs after all replacements, so a filled-in value that itself contains "{{" is refused too.
    if (value.find("{{") != std::string::npos) {
      return fail(errs::bundleInvalid(
          fmt::format("config/{} uses a placeholder this runtime does not know ({})", name, key)));
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

Status bundleSiteHashes(const Env& env, std::map<std::string, std::string>& out) {
  std::string listPath = joinPath(env.Bundle, "checksums.sha256");
  auto fd = platform::openForReading(listPath);
  if (!fd) return fail(fd.error());
  LineReader reader(fd->get());
  std::string line;
  while (reader.next(line)) {
    // 64 digits and two spaces put the path at offset 66, and "site/" ends at 71, so shorter lines
    // cannot match. The keys keep their "site/" prefix, and of two lines for one path the later
    // wins.
    if (line.size() > 70 && line.compare(66, 5, "site/") == 0) {
      out[line.substr(66)] = line.substr(0, 64);
    }
  }
  fd->reset();
  if (reader.tooLong()) return fail(errorf("read {}: a line is longer than 1 MiB", listPath));
  if (reader.failed()) return fail(fromErrno(reader.readErrno(), "read {}", listPath));
  return ok();
}

Result<std::string> packagePath(const Env& env, std::string_view group, std::string_view fileName) {
  // Folders in the name are dropped rather than refused: "x/../a.zip" is looked up as "a.zip" in
  // the group's folder.
  std::string base = baseName(fileName);
  std::string dir = group.empty() ? "packages" : "packages/" + std::string(group);
  if (base.empty() || base == "." || base == ".." || base.find('/') != std::string::npos)
    return fail(errs::bundleInvalid(fmt::format(
        "release-manifest.json names a package file outside {}: {}", dir, quote(fileName))));
  std::string rel = dir + "/" + base;
  std::string path = joinPath(env.Bundle, rel);
  auto resolved = platform::resolvedPath(path);
  if (!resolved) {
    const int err = resolved.error().sysErrno();
    if (err == ENOENT || err == ENOTDIR) return fail(errs::bundleInvalid(rel + " is missing"));
    return fail(fromErrno(err, "open {}", path));
  }
  // The bundle folder may itself be reached through a link, so both sides are resolved before they
  // are compared.
  auto bundle = platform::resolvedPath(env.Bundle);
  if (!bundle) return fail(fromErrno(bundle.error().sysErrno(), "open {}", env.Bundle));
  // The added slash keeps a sibling such as "/x/bundle-old" from passing as inside "/x/bundle".
  if (!resolved->starts_with(*bundle + "/"))
    return fail(errs::bundleInvalid(rel + " leads outside the bundle"));
  auto st = platform::fileInfo(*resolved, true);
  if (!st || !st->regular) return fail(errs::bundleInvalid(rel + " is not a file"));
  // The caller gets the path as built from the bundle folder, not the resolved one.
  return path;
}

}  // namespace pg
