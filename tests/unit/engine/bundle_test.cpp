/*
 * Runs the bundle checks against a small bundle written to a temporary folder, breaks its files
 * one at a time and compares the returned errors word for word, so the message texts are part of
 * what is tested. CheckBundle is driven through bundle.json, the required paths, the release
 * marker and the manifest, and VerifyBundle through the checksum list and the files on disk. The
 * rest covers template parsing, the site hashes and the file hash itself. The state is the bundle
 * on disk, so within a test each check also sees what earlier steps left there.
 */
#include "engine/bundle.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/fixture_bundle.h"
#include "support/support.h"

namespace pg {
namespace {

using pgtest::FixtureBundle;
using pgtest::TempDir;
using pgtest::writeFile;

// Gives each test a bundle of its own. The order of the members matters: fx takes the path of dir
// in its initializer, so dir has to be declared first.
class BundleTest : public ::testing::Test {
 protected:
  TempDir dir{"bundle"};
  FixtureBundle fx{dir.path()};
  void SetUp() override { fx.make(); }
  Env env() { return fx.env(); }
};

// Checks the code and slug shared by bundle errors, so callers pass only the message. A failed
// ASSERT here returns from this helper alone; the calling test goes on.
void expectBundleInvalid(const Status& s, const std::string& message) {
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), 16);
  EXPECT_EQ(s.error().slug(), "bundle-invalid");
  EXPECT_EQ(s.error().text(), message);
}

TEST_F(BundleTest, GoodBundlePassesBothChecks) {
  BundleInfo info;
  ASSERT_TRUE(CheckBundle(env(), &info));
  EXPECT_EQ(info.release, "2026.1.0");
  EXPECT_EQ(info.sequence, 7);
  EXPECT_TRUE(VerifyBundle(env()));
  Manifest m;
  ASSERT_TRUE(ReadManifest(env(), &m));
  EXPECT_EQ(env().corePackage(m.core.file.name), fx.bundle() + "/packages/pkg_corvane.zip");
}

TEST_F(BundleTest, BundleJsonMustBeFormatOneWithARelease) {
  // Wrong format with a release, right format without one, and no JSON at all: the three end in
  // the same message.
  for (std::string text : {"{\"format\": 2, \"release\": \"r\"}", "{\"format\": 1}", "garbage"}) {
    writeFile(fx.bundle() + "/bundle.json", text);
    expectBundleInvalid(CheckBundle(env()),
                        "bundle invalid: no usable bundle.json in " + fx.bundle());
  }
}

TEST_F(BundleTest, MissingPathsAreReportedInOrder) {
  std::string php = env().Runtime + "/php/php";
  std::string tpl = fx.bundle() + "/config/my.cnf.tpl";
  ::unlink(tpl.c_str());
  ::unlink(php.c_str());
  // Both files are gone at this point, so the message shows which is looked for first: php, then
  // the template once php is back.
  expectBundleInvalid(CheckBundle(env()), "bundle invalid: " + php + " is missing");
  // One byte of content is enough to move on to the next missing path, so the check does not need
  // a php that runs.
  writeFile(php, "#", 0755);
  expectBundleInvalid(CheckBundle(env()), "bundle invalid: " + tpl + " is missing");
}

TEST_F(BundleTest, ReleaseMarkerMustNameTheRelease) {
  // Blanks and line ends around the release are ignored, so this still equals 2026.1.0.
  writeFile(fx.bundle() + "/site/.corvane-release", "  2026.1.0\n\n");
  EXPECT_TRUE(CheckBundle(env()));
  writeFile(fx.bundle() + "/site/.corvane-release", "2025.9.9\n");
  expectBundleInvalid(
      CheckBundle(env()),
      "bundle invalid: site/.corvane-release and bundle.json name different releases");
}

TEST_F(BundleTest, ManifestMustBeTheOneBundleJsonNames) {
  const std::string msg =
      "bundle invalid: release-manifest.json is missing or is not the one bundle.json names";
  // A changed manifest no longer matches the recorded hash.
  writeFile(fx.bundle() + "/release-manifest.json", "{\"id\": \"2026.1.0\", \"sequence\": 8}");
  // The id in the changed manifest is still right, so it is not the id that has it refused.
  expectBundleInvalid(CheckBundle(env()), msg);
  // Without a recorded hash any manifest with the right id passes.
  writeFile(fx.bundle() + "/bundle.json",
            "{\"format\": 1, \"release\": \"2026.1.0\", \"manifest\": \"\"}");
  EXPECT_TRUE(CheckBundle(env()));
  writeFile(fx.bundle() + "/release-manifest.json", "{\"id\": \"other\"}");
  expectBundleInvalid(CheckBundle(env()), msg);
  // Members of the wrong type make the manifest unreadable.
  for (const char* text : {R"({"id": "2026.1.0", "core": "x"})",
                           R"({"id": "2026.1.0", "update": {"from": "2025.1.0"}})",
                           R"({"id": "2026.1.0", "update": {"from": [1]}})",
                           R"({"id": "2026.1.0", "apps": [{"id": 3}]})"}) {
    // bundle.json still records no hash from the step above. With one, these texts would be
    // refused for their hash and never show how the members are read.
    writeFile(fx.bundle() + "/release-manifest.json", text);
    expectBundleInvalid(CheckBundle(env()), msg);
  }
  // A null in apps is accepted and counts as an entry, and the unknown member x is ignored, in
  // contrast to the wrongly typed members above.
  writeFile(fx.bundle() + "/release-manifest.json",
            R"({"id": "2026.1.0", "apps": [null], "update": {"from": ["2025.1.0"]}, "x": {}})");
  Manifest m;
  ASSERT_TRUE(ReadManifest(env(), &m));
  EXPECT_EQ(m.apps.size(), 1u);
  EXPECT_EQ(m.update.from, std::vector<std::string>{"2025.1.0"});
  ::unlink((fx.bundle() + "/release-manifest.json").c_str());
  expectBundleInvalid(CheckBundle(env()), msg);
}

TEST_F(BundleTest, MalformedChecksumLinesAreRefused) {
  const std::string msg =
      "bundle invalid: checksums.sha256 has a line that is not \"<sha256>  <path>\"";
  std::string good = *fileSHA256(fx.bundle() + "/site/index.php");
  struct Case {
    std::string line;
    std::string why;
  };
  // The digest is real, so lines built from it fail for their form alone. substr(1) drops one of
  // 64 digits, and site/../index.php is refused although it stays inside the bundle. The last case
  // starts with a good line, followed by one of 1048577 bytes, a single byte over 1 MiB.
  std::vector<Case> cases = {
      {good + " site/index.php", "single space"},
      {good.substr(1) + "  site/index.php", "63 digits"},
      {good + "  ../x", "parent path"},
      {good + "  site/../index.php", "parent inside"},
      {good + "  /x", "absolute path"},
      {good + "  ", "empty path"},
      {"", "empty line"},
      {good + "  site/index.php\n" + std::string(1024 * 1024 + 1, 'x'), "line over 1 MiB"},
  };
  for (const auto& c : cases) {
    // The added line end turns the "" case into a file holding one empty line. A file of no bytes
    // gets a different message, see EmptyListAndMissingList.
    writeFile(fx.bundle() + "/checksums.sha256", c.line + "\n");
    expectBundleInvalid(VerifyBundle(env()), msg);
  }
}

TEST_F(BundleTest, HashMismatchesAndMissingFiles) {
  std::string text = pgtest::readFile(fx.bundle() + "/checksums.sha256");
  std::string hash = *fileSHA256(fx.bundle() + "/site/index.php");
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Upper case digits form a valid line but do not compare equal, so the result is a mismatch and
  // not a malformed line. The list names one file only, yet the unnamed others are not reported:
  // listed lines are checked first.
  writeFile(fx.bundle() + "/checksums.sha256", upper + "  site/index.php\n");
  expectBundleInvalid(VerifyBundle(env()),
                      "bundle invalid: site/index.php does not match its checksum");

  // The carriage return is dropped from the path, as the message shows the bare name.
  writeFile(fx.bundle() + "/checksums.sha256", hash + "  site/nothing.php\r\n");
  expectBundleInvalid(VerifyBundle(env()), "bundle invalid: site/nothing.php is missing");

  writeFile(fx.bundle() + "/checksums.sha256", text);
  writeFile(fx.bundle() + "/site/index.php", "<?php echo 'tampered';\n");
  expectBundleInvalid(VerifyBundle(env()),
                      "bundle invalid: site/index.php does not match its checksum");
}

TEST_F(BundleTest, EmptyListAndMissingList) {
  writeFile(fx.bundle() + "/checksums.sha256", "");
  expectBundleInvalid(VerifyBundle(env()), "bundle invalid: checksums.sha256 is empty");
  ::unlink((fx.bundle() + "/checksums.sha256").c_str());
  expectBundleInvalid(VerifyBundle(env()), "bundle invalid: checksums.sha256 is missing");
}

TEST_F(BundleTest, EveryFileMustBeNamedButDSStore) {
  writeFile(fx.bundle() + "/site/.DS_Store", "finder");
  writeFile(fx.bundle() + "/.DS_Store", "finder");
  EXPECT_TRUE(VerifyBundle(env()));

  // The first unnamed file in lexical walk order is the one reported.
  writeFile(fx.bundle() + "/site/zz.php", "z");
  writeFile(fx.bundle() + "/site/b/a.php", "a");
  ::symlink("index.php", (fx.bundle() + "/site/link.php").c_str());
  expectBundleInvalid(VerifyBundle(env()),
                      "bundle invalid: site/b/a.php is not named in checksums.sha256");
  // The walk enters folder site/a where its name sorts, before site/a.php,
  // although the whole path site/a.php sorts before site/a/z.php.
  writeFile(fx.bundle() + "/site/a.php", "a");
  // Compared as whole strings, site/a.php comes first because '.' sorts before '/'. The walk
  // compares names within one folder, where "a" is a prefix of "a.php" and so comes before it.
  writeFile(fx.bundle() + "/site/a/z.php", "z");
  expectBundleInvalid(VerifyBundle(env()),
                      "bundle invalid: site/a/z.php is not named in checksums.sha256");
  ::unlink((fx.bundle() + "/site/a/z.php").c_str());
  ::rmdir((fx.bundle() + "/site/a").c_str());
  ::unlink((fx.bundle() + "/site/a.php").c_str());

  // A listed .DS_Store must match like any other file.
  fx.writeChecksums();
  std::string text = pgtest::readFile(fx.bundle() + "/checksums.sha256");
  writeFile(fx.bundle() + "/a/.DS_Store", "x");
  // The line is well formed but carries the digest of index.php. Being skipped by name applies
  // only to a .DS_Store the list does not mention.
  writeFile(fx.bundle() + "/checksums.sha256",
            text + *fileSHA256(fx.bundle() + "/site/index.php") + "  a/.DS_Store\n");
  expectBundleInvalid(VerifyBundle(env()),
                      "bundle invalid: a/.DS_Store does not match its checksum");
}

TEST_F(BundleTest, TemplatesFillKnownPlaceholders) {
  writeFile(
      fx.bundle() + "/config/t.tpl",
      "[mysqld]\n; comment\n# comment\n\n  key=value \r\nsocket = {{S}}:{{S}}\ndup = 1\ndup = 2\n"
      "{{S}} = raw\n");
  auto pairs = configTemplate(env(), "t.tpl", {{"S", "/x"}});
  ASSERT_TRUE(pairs) << pairs.error().text();
  // Pairs keep the order of the file and repeated keys stay separate, which a map would lose.
  // Placeholders are filled each time they occur in a value, so {{S}}:{{S}} becomes /x:/x, but a
  // key is left as written.
  TemplatePairs want = {
      {"key", "value"}, {"socket", "/x:/x"}, {"dup", "1"}, {"dup", "2"}, {"{{S}}", "raw"}};
  EXPECT_EQ(*pairs, want);
}

TEST_F(BundleTest, TemplateErrors) {
  writeFile(fx.bundle() + "/config/t.tpl", "a = 1\njust text\n");
  auto r = configTemplate(env(), "t.tpl", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "bundle invalid: config/t.tpl has a line that is not \"key = value\"");

  // The first line uses a known placeholder and passes. The error names the key of the second
  // line, sock, and not the placeholder OTHER.
  writeFile(fx.bundle() + "/config/t.tpl", "a = {{PG}}\nsock = {{OTHER}}/x\n");
  r = configTemplate(env(), "t.tpl", {{"PG", "/p"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), 16);
  EXPECT_EQ(r.error().text(),
            "bundle invalid: config/t.tpl uses a placeholder this runtime does not know (sock)");

  r = configTemplate(env(), "none.tpl", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bundle invalid: config/none.tpl is missing");
}

TEST_F(BundleTest, SiteHashesComeFromSiteLines) {
  std::map<std::string, std::string> hashes;
  ASSERT_TRUE(bundleSiteHashes(env(), hashes));
  EXPECT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes["site/index.php"], *fileSHA256(fx.bundle() + "/site/index.php"));
  // Uses count because operator[] would insert the missing key.
  EXPECT_EQ(hashes.count("config/php.ini.tpl"), 0u);
}

TEST(FileSHA256, KnownDigestAndMissingFile) {
  TempDir d;
  writeFile(d / "abc", "abc");
  EXPECT_EQ(*fileSHA256(d / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto r = fileSHA256(d / "none");
  ASSERT_FALSE(r);
  // The system error number is kept, so a caller can tell a missing file from other failures.
  EXPECT_EQ(r.error().sysErrno(), ENOENT);
}

}  // namespace
}  // namespace pg
