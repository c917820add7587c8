// The checks of the release update that come before any server is started,
// the package paths of the manifest, and the answer's form.
#include "engine/update.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json.h"
#include "engine/backup.h"
#include "base/fs.h"
#include "support/fixture_bundle.h"
#include "support/support.h"

namespace pg {
namespace {

using pgtest::TempDir;

// Three refusal cases below use this as the expected text. The Joomla case adds its own sentence
// after it, so a change of wording is made here once.
const char* const kLong =
    "This playground cannot be updated to this release. You can keep using it as it is, or "
    "create a new playground. Content cannot be carried over automatically.";

// Fixture for the checks that refuse an update. SetUp builds a playground and a bundle whose
// manifest lists the playground's release in update.from; a test then changes what it needs and
// calls Update. dir is declared before fx because members are initialised in that order and fx
// needs its path.
class UpdateChecks : public ::testing::Test {
 protected:
  TempDir dir{"update"};
  pgtest::FixtureBundle fx{dir.path()};
  std::vector<std::string> lines;
  Playground p;
  Config cfg;

  void SetUp() override { make(R"(["2026.0.9"])", ""); }
  // A bundle whose manifest allows updates from `from`, and a stopped
  // playground of release 2026.0.9.
  void make(const std::string& from, const std::string& joomla) {
    // from is inserted as raw JSON and must be an array, while joomla goes between quotes as plain
    // text. The core package is named with a folder, x/, which the lookup drops: the
    // missing-package test expects packages/pkg_corvane.zip.
    fx.files["release-manifest.json"] =
        "{\"id\": \"" + fx.release +
        "\", \"sequence\": 7, \"core\": {\"version\": \"1.0.0\", \"file\": {\"name\": "
        "\"x/pkg_corvane.zip\"}}, \"update\": {\"from\": " +
        from + ", \"joomla\": \"" + joomla + "\"}}\n";
    fx.make();
    cfg.release = "2026.0.9";
    cfg.state = "stopped";
    p = fx.playground(dir / "home", cfg, Credentials{}, "2026.0.9",
                      [this](const std::string& l) { lines.push_back(l); });
    ASSERT_TRUE(pgtest::exists(p.configPath()));
    pgtest::writeFile(p.credentialsPath(), pgtest::credentialsJSON(), 0600);
  }
  // A refused update must leave no trace: no pending operation in the record, the state as before,
  // no backup folder and no lock file. It looks for the folder itself, so it cannot be used in a
  // test that has made a backup.
  void expectNothingDone() {
    auto c = p.Config();
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->operation);
    EXPECT_EQ(c->state, "stopped");
    EXPECT_FALSE(pgtest::exists(p.backupsDir()));
    EXPECT_FALSE(pgtest::exists(p.lockPath()));
  }
};

TEST_F(UpdateChecks, RefusalsBeforeAnythingChanges) {
  struct Case {
    const char* name;
    std::string from, joomla, marker, to;
    int code;
    std::string slug, message;
  };
  // Of the marker the loop uses only whether it is empty, and then removes the release file; the
  // other values match what make() has set up already.
  const Case cases[] = {
      {"another target release", R"(["2026.0.9"])", "", "2026.0.9", "2027.1.0", 21,
       "no-update-path", "this application carries release 2026.1.0, not 2027.1.0"},
      {"a release not in update.from", R"(["2026.0.8"])", "", "2026.0.9", "", 21,
       "no-update-path", kLong},
      {"no release at all in update.from", "[]", "", "2026.0.9", "2026.1.0", 21, "no-update-path",
       kLong},
      {"an update of Joomla itself", R"(["2026.0.9"])", "in-place", "2026.0.9", "", 21,
       "no-update-path",
       std::string(kLong) +
           " (This release also updates Joomla itself, which this application cannot do yet.)"},
      {"an incomplete playground", R"(["2026.0.9"])", "", "", "", 1, "incomplete",
       "playground pg-abcdefghjk was not created completely: reset or delete it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.from, c.joomla);
    if (c.marker.empty()) {
      ASSERT_EQ(::unlink((p.siteDir() + "/.corvane-release").c_str()), 0);
    }
    auto r = Update(p, c.to);
    ASSERT_FALSE(r);
    // The code and slug come from the coded error found inside the result, the text from the
    // outermost one. findCoded may give null, so that is checked first.
    const Error* coded = r.error().findCoded();
    ASSERT_NE(coded, nullptr) << r.error().text();
    EXPECT_EQ(coded->code(), c.code);
    EXPECT_EQ(coded->slug(), c.slug);
    EXPECT_EQ(r.error().text(), c.message);
    expectNothingDone();
  }
}

TEST_F(UpdateChecks, APlaygroundAtTheReleaseAlreadyIsLeftAlone) {
  // Only the release file is brought up to date. The record still says 2026.0.9, so the success
  // below shows that the file decides which release a playground has.
  pgtest::writeFile(p.siteDir() + "/.corvane-release", fx.release + "\n");
  std::string record = pgtest::readFile(p.configPath());
  for (std::string to : {"", "2026.1.0"}) {
    auto r = Update(p, to);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->from, fx.release);
    EXPECT_EQ(r->to, fx.release);
    EXPECT_EQ(r->backup, "");
    EXPECT_TRUE(r->updated.empty());
  }
  EXPECT_EQ(lines.back(), "playground pg-abcdefghjk is release 2026.1.0 already");
  EXPECT_EQ(pgtest::readFile(p.configPath()), record);
  expectNothingDone();
}

TEST_F(UpdateChecks, ABundleThatFailsItsChecksumsIsRefusedBeforeTheBackup) {
  // Changed after the bundle was made, so the recorded checksum no longer fits. The manifest also
  // names a missing package, so this message shows that checksums are checked first.
  pgtest::writeFile(fx.bundle() + "/site/index.php", "<?php echo 'changed';\n");
  auto r = Update(p, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().findCoded()->code(), 16);
  EXPECT_EQ(r.error().text(), "bundle invalid: site/index.php does not match its checksum");
  expectNothingDone();
}

TEST_F(UpdateChecks, AManifestNamingAMissingPackageIsRefusedBeforeTheBackup) {
  // Nothing is altered here: the manifest from SetUp passes the release check and the checksums,
  // then fails at its core package, which was never put into packages/.
  auto r = Update(p, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().findCoded()->code(), 16);
  EXPECT_EQ(r.error().text(), "bundle invalid: packages/pkg_corvane.zip is missing");
  expectNothingDone();
}

TEST(PackagePath, OnlyFilesInsideTheBundleAreTaken) {
  TempDir dir("pkgpath");
  pgtest::FixtureBundle fx(dir.path());
  fx.make();
  Env env = fx.env();
  pgtest::writeFile(fx.bundle() + "/packages/apps/a-1.0.0.zip", "zip");
  pgtest::writeFile(fx.bundle() + "/packages/pkg.zip", "zip");
  pgtest::writeFile(dir / "outside.zip", "zip");
  // A link that leads out of the bundle, and below it a folder with a package's name. Both exist
  // under packages/apps, so a check for existence alone would accept them.
  ASSERT_EQ(::symlink((dir / "outside.zip").c_str(),
                      (fx.bundle() + "/packages/apps/link-1.0.0.zip").c_str()),
            0);
  ASSERT_EQ(::mkdir((fx.bundle() + "/packages/apps/folder.zip").c_str(), 0755), 0);

  struct Case {
    const char* group;
    const char* name;
    std::string want;  // the path, or the failure's text
  };
  // Only the last part of a manifest name counts, and it is looked up in the group's folder:
  // elsewhere/deeper/a-1.0.0.zip gives packages/apps/a-1.0.0.zip. An empty group means packages/
  // itself. The names .., / and the empty one leave no file name and are refused.
  const Case cases[] = {
      {"apps", "apps/a-1.0.0.zip", fx.bundle() + "/packages/apps/a-1.0.0.zip"},
      {"apps", "elsewhere/deeper/a-1.0.0.zip", fx.bundle() + "/packages/apps/a-1.0.0.zip"},
      {"", "core/pkg.zip", fx.bundle() + "/packages/pkg.zip"},
      {"apps", "../../../outside.zip", "bundle invalid: packages/apps/outside.zip is missing"},
      {"apps", "..",
       "bundle invalid: release-manifest.json names a package file outside packages/apps: \"..\""},
      {"apps", "", "bundle invalid: release-manifest.json names a package file outside "
                   "packages/apps: \"\""},
      {"apps", "/", "bundle invalid: release-manifest.json names a package file outside "
                    "packages/apps: \"/\""},
      {"apps", "link-1.0.0.zip", "bundle invalid: packages/apps/link-1.0.0.zip leads outside the "
                                 "bundle"},
      {"apps", "folder.zip", "bundle invalid: packages/apps/folder.zip is not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = packagePath(env, c.group, c.name);
    if (c.want.starts_with("/")) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
      EXPECT_EQ(r.error().findCoded()->code(), 16);
    }
  }
}

TEST(UpdateResultJson, MembersInTheirOrder) {
  UpdateResult r{"2026.9.0", "2026.12.0", "20261219T000000Z-update", {"corvane 3.4.0", "x"}};
  EXPECT_EQ(encodeCompact(toJson(r)),
            R"({"from":"2026.9.0","to":"2026.12.0","backup":"20261219T000000Z-update",)"
            R"("updated":["corvane 3.4.0","x"]})");
  EXPECT_EQ(encodeCompact(toJson(UpdateResult{})),
            R"({"from":"","to":"","backup":"","updated":[]})");
}

}  // namespace
}  // namespace pg
