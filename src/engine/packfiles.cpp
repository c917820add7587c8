/*
 * Packs a playground's two data trees into one archive, deciding name by name what goes in.
 * packFiles hands judge to packTrees as its filter; judge tries the thin folders first, then the
 * export rules, and packs whatever no rule claims. Names are relative to the playground's folder,
 * as in the tables here.
 */
#include "engine/packfiles.h"

#include <array>
#include <optional>
#include <string_view>

#include "base/fs.h"
#include "base/pack.h"
#include "engine/disk.h"
#include "engine/meter.h"

namespace pg {

namespace {

// Folders packed with their own index.html and .htaccess only: they hold
// caches, temporary files and sign-in tickets that a copy must not carry.
constexpr std::array<std::string_view, 4> kThinFolders = {"private/signin", "site/tmp",
                                                          "site/cache", "site/administrator/cache"};
constexpr std::array<std::string_view, 2> kThinFoldersExport = {"site/administrator/logs",
                                                                "site/logs"};

// The slash check keeps siblings out: site/tmpfiles is not under site/tmp. Nor is a folder under
// itself, so a thin folder's own entry is still packed.
bool under(std::string_view name, std::string_view folder) {
  return name.size() > folder.size() && name.substr(0, folder.size()) == folder &&
         name[folder.size()] == '/';
}

PackVerdict judge(std::string_view name, bool isFolder, bool forExport) {
  auto thin = [&](std::string_view folder) -> std::optional<PackVerdict> {
    if (!under(name, folder)) return std::nullopt;
    if (isFolder) return PackVerdict::kSkipTree;
    std::string base = baseName(name);
    // No verdict leaves the file to the later rules. A deeper index.html goes with its subfolder,
    // skipped whole above.
    if (base == "index.html" || base == ".htaccess") return std::nullopt;
    return PackVerdict::kSkip;
  };
  for (auto f : kThinFolders)
    if (auto v = thin(f)) return *v;
  if (forExport) {
    for (auto f : kThinFoldersExport)
      if (auto v = thin(f)) return *v;
    // Unlike a thin folder, this one loses its own entry too.
    if (name == "private/feedback") return isFolder ? PackVerdict::kSkipTree : PackVerdict::kSkip;
    if (name == "site/configuration.php") return PackVerdict::kSkip;
  }
  return PackVerdict::kPack;
}

}  // namespace

Status packFiles(const Playground& p, const std::string& target, bool forExport, ByteMeter* meter) {
  PackedBytes packed;
  if (meter != nullptr) packed = [meter](uint64_t size) { meter->add(size); };
  return packTrees(
      p.Dir, {"site", "private"}, target,
      [forExport](std::string_view name, bool isFolder) { return judge(name, isFolder, forExport); },
      interruption, packed);
}

}  // namespace pg
