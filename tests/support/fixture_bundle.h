// A small but complete bundle and runtime folder in a temporary root, for
// tests of the bundle checks and of commands that only read the bundle.
#pragma once

#include <map>
#include <string>

#include "engine/env.h"
#include "engine/model.h"

namespace pgtest {

struct FixtureBundle {
  std::string root;
  std::string release = "2026.1.0";
  // Files of bundle/ (relative path → content) written by make().
  std::map<std::string, std::string> files;

  explicit FixtureBundle(std::string rootDir);
  // Writes the runtime stand-ins and every file of `files`, then
  // bundle.json (with the manifest's hash) and checksums.sha256.
  void make();
  // Rewrites checksums.sha256 naming every file as it is now.
  void writeChecksums();
  pg::Env env(const std::string& home = "") const;
  // The playground pg-abcdefghjk in `home` with this bundle: its two
  // records (the record's id set) and, when `release` is not empty, its
  // release marker. Progress lines go to `out`.
  pg::Playground playground(const std::string& home, pg::Config& cfg,
                            const pg::Credentials& cr, const std::string& release,
                            pg::OutFn out) const;
  std::string bundle() const { return root + "/bundle"; }
};

}  // namespace pgtest
