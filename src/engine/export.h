// The portable export file, and writing it.
//
// An export file (*.corvane-playground) is an uncompressed POSIX ustar
// archive with exactly three regular entries, in this order, each named by
// its bare file name, mode 0600, owner ids 0 and no owner names, its size,
// and the time of the file written (to the second):
//   export.json   the ExportInfo below, tab-indented JSON with a line feed
//   db.sql.gz     the cleaned database, in the database tool's dump format
//   files.tar.gz  site/ and private/ as the file packer writes them for an
//                 export (no logs, caches, feedback, sign-in tickets or
//                 configuration.php)
// and the usual two empty blocks. An entry of 8 GiB or more, which ustar
// cannot size, is preceded by a pax extended header carrying its size.
//
// The database in it never is the live one: the playground's database is
// copied into a scratch database on its own server (corvane_export_<12>),
// cleaned there by the database tool's `clean` (the bundle's fixed rules,
// its rules for extension settings, and the rules the site's apps declare in
// private/export-rules.json) and dumped from there. The playground itself is
// not changed; a running one keeps serving.
//
// The file is written as <out>.partial and renamed only when whole, so an
// existing file at the output path survives a failed export.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.h"
#include "base/json.h"
#include "engine/model.h"

namespace pg {

inline constexpr std::string_view kExportSchema = "corvane.playground-export/1";
inline constexpr std::string_view kExportInfoFile = "export.json";
inline constexpr std::string_view kExportDbFile = "db.sql.gz";
inline constexpr std::string_view kExportFilesFile = "files.tar.gz";

// What the cleaning (or the export's file selection) left out.
struct Removed {
  std::string Class;
  std::string What;
  long long Count = 0;
};

// An app rule as the cleaning applied it; `table` is the full table name.
struct AppRule {
  std::string App;
  std::string Table;
  std::optional<std::string> Column;
  std::string Action;
  std::optional<Json> Where;  // the object as the site's rule gave it
  std::optional<std::string> JsonText;
  std::optional<std::vector<std::string>> Paths;
};

// export.json.
struct ExportInfo {
  std::string schema{kExportSchema};
  std::string name;
  std::string release;
  long long sequence = 0;
  std::string created;
  std::string distribution;
  std::optional<long long> administrator;
  std::vector<Removed> removed;
  std::vector<std::string> copiedAsIs;
  std::vector<AppRule> appliedRules;
  struct {
    std::string db;
    std::string files;
  } sha256;
  std::string start;  // left out when empty
};

Json toJson(const Removed& r);
Json toJson(const AppRule& r);
Json toJson(const ExportInfo& e);
[[nodiscard]] Result<Removed> removedFromJson(const Json& j);
[[nodiscard]] Result<AppRule> appRuleFromJson(const Json& j);
[[nodiscard]] Result<ExportInfo> exportInfoFromJson(const Json& j);

// An extension or app of a database that the bundle does not ship, as the
// cleaning reports it on import.
struct ForeignExtension {
  std::string Type;
  std::string Folder;
  std::string Element;
  long long Client = 0;  // client_id: 1 is the administrator side
  std::string Name;
};
[[nodiscard]] Result<ForeignExtension> foreignFromJson(const Json& j);

// The answer of the database tool's `clean`.
struct CleanAnswer {
  std::optional<long long> administrator;
  std::vector<Removed> removed;
  std::vector<std::string> copiedAsIs;
  std::vector<AppRule> appliedRules;
  std::vector<ForeignExtension> foreign;
};
[[nodiscard]] Result<CleanAnswer> cleanAnswerFromJson(const Json& j);

// The environment of `clean` beside the connection: the administrator's
// user name (empty on import), the ids of the release manifest's apps and
// templates, the bundle's two rule files and the site's rules file.
std::vector<std::string> cleanEnv(const Env& env, std::string_view adminUser,
                                  const std::string& appRules);

struct Exported {
  std::string File;  // the absolute path written
  ExportInfo Info;   // what export.json says
};

// Writes the export file at `out` (made absolute), with the playground's
// lock for "export".
[[nodiscard]] Result<Exported> Export(Playground& p, std::string_view out);

}  // namespace pg
