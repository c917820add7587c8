// The aside folders; see aside.h.
#include "engine/aside.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/fs.h"
#include "engine/platform/platform.h"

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
    // What did move stays journaled for the next recovery when it cannot
    // come back now.
    if (auto back = putBack(p, name); !back) return fail(e.alongside(back.error()));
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

}  // namespace pg
