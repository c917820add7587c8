/*
 * Builds a small release bundle on disk, with its runtime files, manifest and checksums, and
 * playground records that point to it. The constructor fills a table of paths and contents, make()
 * writes it out, and env() and playground() then give tests an environment on that root. Tests can
 * change the table before make(); files changed afterwards need writeChecksums() again.
 */
#include "support/fixture_bundle.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/json.h"
#include "engine/bundle.h"
#include "base/fs.h"
#include "support/support.h"

namespace pgtest {

FixtureBundle::FixtureBundle(std::string rootDir) : root(std::move(rootDir)) {
  files["site/index.php"] = "<?php echo 'hello';\n";
  // The release is copied into these texts now, so changing it after construction would leave them
  // behind, while make() uses the new value.
  files["site/.corvane-release"] = release + "\n";
  files["config/configuration.php.tpl"] = "<?php\nclass JConfig {}\n";
  files["config/php.ini.tpl"] = "; php\nmemory_limit = 256M\nerror_log = {{LOGS}}/php-error.log\n";
  files["config/my.cnf.tpl"] = "[mysqld]\nsocket = {{DB_SOCKET}}\ndatadir={{PG}}/db\n";
  files["release-manifest.json"] =
      "{\"id\": \"" + release +
      "\", \"sequence\": 7, \"channel\": \"stable\", "
      "\"core\": {\"version\": \"1.0.0\", \"file\": {\"name\": \"x/pkg_corvane.zip\"}}}\n";
}

void FixtureBundle::make() {
  for (const char* p : {"php/php", "php/php-fpm", "caddy/caddy", "mariadb/bin/mariadbd",
                        "mariadb/share/english/errmsg.sys"}) {
    writeFile(root + "/runtime/" + pg::Platform() + "-" + pg::Arch() + "/" + p, "#\n", 0755);
  }
  for (const auto& [rel, content] : files) writeFile(bundle() + "/" + rel, content);
  // Order matters: bundle.json carries the hash of the manifest just written, and the checksums
  // come last because they cover bundle.json too.
  auto hash = pg::fileSHA256(bundle() + "/release-manifest.json");
  writeFile(bundle() + "/bundle.json", "{\"format\": 1, \"release\": \"" + release +
                                           "\", \"sequence\": 7, \"manifest\": \"" +
                                           (hash ? *hash : "") + "\"}\n");
  writeChecksums();
}

void FixtureBundle::writeChecksums() {
  std::vector<std::string> paths;
  for (auto& e : std::filesystem::recursive_directory_iterator(bundle())) {
    if (e.is_directory()) continue;
    std::string rel = std::filesystem::relative(e.path(), bundle()).string();
    // The list cannot contain its own hash, and macOS may add .DS_Store at any time.
    if (rel == "checksums.sha256" || e.path().filename() == ".DS_Store") continue;
    paths.push_back(rel);
  }
  // Directory iteration has no fixed order; sorting gives the same text for the same files.
  std::sort(paths.begin(), paths.end());
  std::string text;
  for (auto& rel : paths) text += *pg::fileSHA256(bundle() + "/" + rel) + "  " + rel + "\n";
  writeFile(bundle() + "/checksums.sha256", text);
}

// Sets the id in the caller's cfg as well. An empty release leaves the site without a marker file.
pg::Playground FixtureBundle::playground(const std::string& home, pg::Config& cfg,
                                         const pg::Credentials& cr, const std::string& release,
                                         pg::OutFn out) const {
  pg::Playground p;
  p.env = env(home);
  p.env.Out = std::move(out);
  p.ID = "pg-abcdefghjk";
  p.Dir = home + "/playgrounds/" + p.ID;
  cfg.id = p.ID;
  (void)p.saveConfig(cfg);
  (void)pg::writeJSON(p.credentialsPath(), pg::toJson(cr));
  if (!release.empty()) writeFile(p.siteDir() + "/.corvane-release", release + "\n");
  return p;
}

pg::Env FixtureBundle::env(const std::string& home) const {
  return pg::NewEnv(root, home.empty() ? root + "/home" : home, nullptr);
}

}  // namespace pgtest
