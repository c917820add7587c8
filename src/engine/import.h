// Import: a new playground from an export file (format in export.h).
//
// An export file comes from anywhere, so it is read as hostile:
//   - the outer archive must hold exactly export.json, db.sql.gz and
//     files.tar.gz as regular entries, each once, and the two gzip files must
//     match the checksums of export.json;
//   - the site's code is always this application's: the bundle's site is
//     copied and only data (private/) and uploads (site/images/, nothing a
//     web server could run or obey) are taken from files.tar.gz; a site file
//     is passed over silently only when it is byte for byte the bundle's own;
//   - the database is cleaned again by the current rules, and what the bundle
//     does not ship is switched off, unless the caller trusts the file: then
//     the code of those extensions is written into their own folders only,
//     never over a file the bundle ships;
//   - the account that was the administrator keeps its id and gets the new
//     playground's credentials; every other account is blocked.
// Every name of files.tar.gz is checked before anything is written (no
// absolute names, no ".." parts), and nothing is written through a link.
//
// The new playground is built by create's construction with the import's
// own "files" and "admin" steps (importFilesStep, importAdminStep).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/bundle.h"
#include "engine/create.h"
#include "engine/errors.h"
#include "engine/export.h"
#include "engine/model.h"

namespace pg {

// Why a file of the export was not taken.
namespace skip {
inline constexpr std::string_view kOwn = "the new playground has its own";
inline constexpr std::string_view kRunnable = "a file a web server could run or obey";
inline constexpr std::string_view kNotOurs = "not a file of this application's site";
inline constexpr std::string_view kSpecial = "a link or special file";
}  // namespace skip

struct SkippedFile {
  std::string File;    // the entry's name in files.tar.gz
  std::string Reason;  // one of skip::
};

struct ImportResult {
  std::optional<Playground> playground;  // absent when none remains
  std::vector<std::string> Blocked;      // accounts of the export that were blocked
  std::string Release;                   // the export's release
  std::vector<SkippedFile> Skipped;
  std::vector<std::string> SkippedExtensions;  // switched off, code not taken
  std::vector<std::string> Installed;          // code taken (trust only)
  long long InstalledFolders = 0;
  bool TrustCode = false;
};

// Makes a new playground from the export file. `name` empty: the export's.
// The result is filled as far as the import came, also on failure (a failed
// construction leaves its playground "failed", and names it).
[[nodiscard]] Status Import(const Env& env, std::string_view file, std::string_view name,
                            bool trustCode, ImportResult& result);

// Brings a freshly imported playground of an older release to the bundle's.
[[nodiscard]] Status afterImportUpdate(Playground& p, const Manifest& m, long long sequence);

// The import's "files" step: the bundle's site, then data and uploads from
// the export; returns the dump to load.
[[nodiscard]] Result<std::string> importFilesStep(Playground& p, Config& c,
                                                  const ImportSource& src);
// The import's "admin" step: the cleaning by the current rules, foreign
// extensions switched off or installed, the administrator taken over;
// returns the accounts that were blocked.
[[nodiscard]] Result<std::vector<std::string>> importAdminStep(Playground& p, Config& c,
                                                               const Credentials& cr,
                                                               const ImportSource& src);

// Takes the data and uploads of an export's files.tar.gz into the playground;
// returns what was not taken, and why.
[[nodiscard]] Result<std::vector<SkippedFile>> importFiles(Playground& p,
                                                           const std::string& filesTar,
                                                           std::string_view start);
// Writes the code of the foreign extensions from files.tar.gz into their
// folders; returns the number of folders written into.
[[nodiscard]] Result<long long> installForeign(Playground& p, const std::string& filesTar,
                                               const std::vector<ForeignExtension>& foreign);
// The site-relative folders that hold an extension's code; none for a name
// that could leave them.
std::vector<std::string> folders(const ForeignExtension& f);
// The app folders of the bundle's site, in name order.
std::vector<std::string> bundleApps(const Env& env);
// Removes the work folders (<home>/.import-<random>.<pid>) of imports whose
// process no longer runs.
void removeImportLeftovers(const Env& env);
// Whether a web server could run or obey a file of this name.
bool runnable(std::string_view name);

// One entry of a gzip-compressed tar, as eachEntry hands it over.
struct TarItem {
  enum class Kind { kFile, kFolder, kOther };
  std::string name;  // checked: no "./" before, no "/" after
  Kind kind = Kind::kOther;
  int64_t size = 0;
  // Hands the content over piece by piece; once per entry.
  std::function<Status(const std::function<Status(std::string_view)>&)> read;
};
// Calls fn with each entry of the archive in order, stopping at its first
// failure. A name that is empty, absolute, holds a NUL or a ".." part ends
// the walk with "archive entry outside the target folder: <name>". A meter,
// when given, reaches base plus the compressed bytes read.
class ByteMeter;
[[nodiscard]] Status eachEntry(const std::string& archive,
                               const std::function<Status(TarItem&)>& fn,
                               ByteMeter* meter = nullptr, uint64_t base = 0);
// Writes an entry's content to root/name, making its folders (0755): a new
// file gets 0644, an existing file is overwritten; anything else in the way
// fails with "<name> is in the way of a file of the export".
[[nodiscard]] Status writeData(const std::string& root, const std::string& name, TarItem& item);

}  // namespace pg
