// Making a playground: allocation, the journaled build, and the routines
// that other operations share with it (copying and removing trees, the site
// configuration, PHP's command line with input).
//
// construct allocates (identifier, folder, lock, first record) and hands over
// to build, which fills the playground step by step, journaling each step in
// playground.json before its work begins:
//   allocate → credentials → files → config → database-init → database-load
//   → admin → finish
// The release marker site/.corvane-release is the last file written, so a
// playground without it was never completely made. build also rebuilds an
// existing playground (reset) and builds an imported one; an import differs
// in the "files" and "admin" steps only (see ImportSource).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/env.h"
#include "engine/errors.h"
#include "engine/model.h"

namespace pg {

// The administrator's address: a reserved domain that never receives mail.
inline constexpr std::string_view kAdminEmail = "admin@playground.invalid";
// The name of a playground made without one.
inline constexpr std::string_view kDefaultName = "Corvane Playground";
// The release marker below the site folder.
inline constexpr std::string_view kReleaseMarker = ".corvane-release";

// Filled by the import; the construction only hands it on.
struct ImportResult;

class ByteMeter;

// What an import hands to the construction: its presence makes the build an
// import. The import's own work in the "files" and "admin" steps is done by
// the import's code, which build calls there through `files` and `admin`.
struct ImportSource {
  std::string workDir;               // holds export.json, db.sql.gz and files.tar.gz
  uint64_t fileSize = 0;             // bytes of the export file (for the space check)
  std::optional<long long> adminID;  // the export's administrator account
  bool trustCode = false;            // install the code of foreign extensions
  ImportResult* result = nullptr;
  // The export's release when it is not the application's: the new site is
  // marked with it until the release step brings it to this one, so that a
  // crash in between never leaves a site that claims a release its database
  // does not have.
  std::string olderRelease;
  // The "files" step: returns the dump to load.
  std::function<Result<std::string>(Playground&, Config&)> files;
  // The "admin" step: returns the accounts that were blocked.
  std::function<Result<std::vector<std::string>>(Playground&, Config&, const Credentials&)> admin;
  // Counts the compressed bytes of files.tar.gz read, after those of the
  // export file itself (may be null).
  ByteMeter* meter = nullptr;
};

// Makes a new playground with the start "demo" or "empty" and a name (empty:
// "Corvane Playground"). `made`, when given, receives the playground as soon
// as its first record exists, also when the build then fails, so that the
// caller can name the failed playground.
[[nodiscard]] Result<Playground> Create(const Env& env, std::string_view start,
                                        std::string_view name, Playground* made = nullptr);

struct Construction {
  std::optional<Playground> playground;  // set once its first record exists
  std::vector<std::string> blocked;      // accounts the import blocked
  Status status;
};
// Allocates and builds; the start is not checked here. A failed build leaves
// the playground "failed" with its folder for the user to look at.
[[nodiscard]] Construction construct(const Env& env, std::string_view start, std::string_view name,
                                     const ImportSource* import = nullptr);

// Fills a locked playground whose record journals the calling operation
// ("create" or "reset"); ends it "stopped". Returns the accounts the import
// blocked. Removes nothing on failure: the caller decides.
[[nodiscard]] Result<std::vector<std::string>> build(Playground& p, Config& c,
                                                     const ImportSource* import = nullptr);

// Draws every secret of the credentials anew (administrator and database
// passwords, the site's secret, the sign-in key), in that order.
void renewSecrets(Credentials& cr);

// Writes site/configuration.php from the bundle's configuration.php.tpl.
[[nodiscard]] Status writeJoomlaConfig(const Playground& p, const Config& c, const Credentials& cr);

// Runs the runtime's PHP command line in the site folder with the playground's
// php.ini and environment, `input` on standard input. The run is logged to
// logs/launcher.log by script and command alone, with its output minus every
// line that mentions a password. Secrets go through `input`, never `args`.
[[nodiscard]] Status phpInput(const Playground& p, std::string_view input,
                              const std::vector<std::string>& args);

}  // namespace pg
