/*
 * Tests the way from a start archive to a built playground: unpacking, writing the site
 * configuration, running PHP with input, then Create and Reset. Archives are written on the spot
 * with libarchive, and shell scripts stand in for PHP and the database server. Because that server
 * exits at once, the builds here end in failure, and the tests look at what is left: the state
 * record, credentials, files, locks and progress lines. Many expectations are about what must not
 * appear, such as files beside the target folder or a playground after an early refusal.
 */
#include "engine/create.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "base/archive.h"
#include "engine/clone.h"
#include "engine/database.h"
#include "base/fs.h"
#include "base/json.h"
#include "support/fixture_bundle.h"
#include "support/support.h"

namespace pg {
namespace {

namespace fs = std::filesystem;
using pgtest::modeOf;
using pgtest::namesIn;
using pgtest::TempDir;
using pgtest::writeFile;

// ---------------------------------------------------------------------------
// Archives made on the spot

struct Entry {
  // Aggregate initializers in the tests fill these fields by position, so a new field belongs at
  // the end.
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;
  int perm = 0644;
  std::string symlink;   // AE_IFLNK target
  std::string hardlink;  // hard link target (type stays regular)
  // With 0 no time is set on the entry at all.
  long mtime = 0;
};

Entry file(std::string name, std::string content = "x", int perm = 0644) {
  return Entry{std::move(name), AE_IFREG, std::move(content), perm, "", "", 0};
}
Entry folder(std::string name, int perm = 0755) {
  return Entry{std::move(name), AE_IFDIR, "", perm, "", "", 0};
}

// Writes a gzip-compressed pax archive (pax: names of any length).
void writeTarGz(const std::string& path, const std::vector<Entry>& entries, bool gzip = true) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, e.type);
    archive_entry_set_perm(ae, static_cast<mode_t>(e.perm));
    if (e.mtime != 0) archive_entry_set_mtime(ae, e.mtime, 0);
    if (!e.symlink.empty()) archive_entry_set_symlink(ae, e.symlink.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(ae, e.hardlink.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(ae, makedev(1, 3));
    // Only regular files that are not hard links carry data. The size in the header tells a reader
    // how many bytes follow, so it has to be 0 for the others.
    bool data = e.type == AE_IFREG && e.hardlink.empty();
    archive_entry_set_size(ae, data ? static_cast<la_int64_t>(e.content.size()) : 0);
    ASSERT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << archive_error_string(a);
    if (data && !e.content.empty()) {
      ASSERT_EQ(archive_write_data(a, e.content.data(), e.content.size()),
                static_cast<la_ssize_t>(e.content.size()));
    }
    archive_entry_free(ae);
  }
  // Closing writes the end of the archive and flushes it. unpack() opens the same path right
  // afterwards, so the file must be complete by then.
  archive_write_close(a);
  archive_write_free(a);
}

class UntarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mode expectations depend on the umask, which belongs to the whole process. It is fixed
    // for the test and put back in TearDown.
    oldMask_ = ::umask(022);
    // The target is the only entry of work, so a name that climbs one level leaves a visible trace
    // there for expectNothingOutside.
    target_ = dir_ / "work/target";
    outside_ = dir_ / "work";
    archive_ = dir_ / "a.tar.gz";
    fs::create_directories(target_);
  }
  void TearDown() override { ::umask(oldMask_); }

  // Writes the archive anew on each call but does not empty the target, so a second call unpacks
  // over what the first one left.
  Status unpack(const std::vector<Entry>& entries) {
    writeTarGz(archive_, entries);
    return untar(archive_, target_);
  }
  // Nothing but the target itself in its parent.
  void expectNothingOutside() { EXPECT_EQ(namesIn(outside_), std::vector<std::string>{"target"}); }

  TempDir dir_;
  std::string target_, outside_, archive_;
  mode_t oldMask_ = 0;
};

TEST_F(UntarTest, NamesLeadingOutsideEndTheUnpacking) {
  // An absolute name, a direct climb, and two that go down first: sub/../../evil enters one folder
  // and leaves two, which ends one level above the target.
  for (std::string bad : {"/abs/evil", "../evil", "sub/../../evil", "./a/../../evil"}) {
    SCOPED_TRACE(bad);
    fs::remove_all(target_);
    fs::create_directories(target_);
    auto s = unpack({file("first"), file(bad), file("after")});
    ASSERT_FALSE(s);
    // A leading "./" is removed before the name is judged and shown, so ./a/../../evil is reported
    // as a/../../evil.
    std::string shown = bad.starts_with("./") ? bad.substr(2) : bad;
    EXPECT_EQ(s.error().text(), "archive entry outside the target folder: " + shown);
    expectNothingOutside();
    EXPECT_TRUE(pgtest::exists(target_ + "/first"));  // entries before stay
    EXPECT_FALSE(pgtest::exists(target_ + "/after"));
  }
}

TEST_F(UntarTest, DotPartsThatStayInsideAndLeadingDotSlashAreUnpacked) {
  // The name a/../b/c is resolved to b/c before any folder is made, which is why no folder a
  // appears below. The entry "./" means the target itself and is accepted.
  ASSERT_TRUE(unpack({file("./top", "t"), file("a/../b/c", "c"), folder("./")}));
  EXPECT_EQ(pgtest::readFile(target_ + "/top"), "t");
  EXPECT_EQ(pgtest::readFile(target_ + "/b/c"), "c");
  EXPECT_FALSE(pgtest::exists(target_ + "/a"));
}

TEST_F(UntarTest, LinksAndSpecialFilesAreNeverMade) {
  writeFile(outside_ + "/secret", "keep");
  // Seen from the target, both symbolic links lead to work. If either were made, the later
  // link/secret or abs/secret would overwrite the file holding "keep".
  Entry sym{"link", AE_IFLNK, "", 0777, "..", "", 0};
  Entry symAbs{"abs", AE_IFLNK, "", 0777, outside_, "", 0};
  Entry hard{"hard", AE_IFREG, "", 0644, "", "../secret", 0};
  // A hard link to a file inside the target is skipped like the one leading out.
  Entry hardInside{"hard2", AE_IFREG, "", 0644, "", "plain", 0};
  Entry dev{"null", AE_IFCHR, "", 0666, "", "", 0};
  Entry fifo{"pipe", AE_IFIFO, "", 0644, "", "", 0};
  // After the link entry, a file "through" it: with the link skipped it is
  // an ordinary file in an ordinary folder of the target.
  ASSERT_TRUE(unpack({file("plain", "p"), sym, symAbs, hard, hardInside, dev, fifo,
                      file("link/secret", "pwned"), file("abs/secret", "pwned")}));
  // The names abs and link are present only because the later files needed folders of that name.
  // The hard links, the device and the pipe leave nothing.
  EXPECT_EQ(namesIn(target_), (std::vector<std::string>{"abs", "link", "plain"}));
  // symlink_status does not follow a link, so a symbolic link to a folder would fail here, where a
  // plain is_directory on the path would accept it.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(target_ + "/link")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(target_ + "/abs")));
  EXPECT_EQ(pgtest::readFile(outside_ + "/secret"), "keep");
  EXPECT_EQ(pgtest::readFile(target_ + "/link/secret"), "pwned");
}

TEST_F(UntarTest, ALinkAlreadyInTheTargetIsNotWrittenThrough) {
  fs::create_directories(outside_ + "/elsewhere");
  writeFile(outside_ + "/victim", "keep");
  fs::create_symlink(outside_ + "/elsewhere", target_ + "/dir");
  fs::create_symlink(outside_ + "/victim", target_ + "/leaf");
  // Here the links were on disk before the unpacking. The first name has one in the middle of its
  // path, the second has one as its last part, and both end in an error instead of the link being
  // followed or replaced.
  for (std::string name : {"dir/x", "leaf"}) {
    SCOPED_TRACE(name);
    auto s = unpack({file(name, "pwned")});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "archive entry outside the target folder: " + name);
  }
  EXPECT_TRUE(namesIn(outside_ + "/elsewhere").empty());
  EXPECT_EQ(pgtest::readFile(outside_ + "/victim"), "keep");
}

TEST_F(UntarTest, HugeNamesFailCleanly) {
  // The archive format can hold a name of 300 characters, but common file systems stop at 255
  // bytes. The error comes back with its number, and the entry after it is not unpacked.
  auto s = unpack({file(std::string(300, 'n')), file("after")});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().sysErrno(), ENAMETOOLONG) << s.error().text();
  EXPECT_TRUE(namesIn(target_).empty());
  expectNothingOutside();
}

TEST_F(UntarTest, ModesAndTimes) {
  Entry timed = file("timed", "t", 0640);
  timed.mtime = 1700000000;
  ASSERT_TRUE(
      unpack({file("setuid", "s", 04755), file("writeonly", "w", 0200), file("noperm", "n", 0),
              timed, folder("locked", 0500), file("locked/inner", "i", 0444)}));
  // Only the ordinary permission bits are taken over, so 04755 becomes 0755.
  EXPECT_EQ(modeOf(target_ + "/setuid"), 0755);
  // The owner can read each unpacked file: 0200 gains 0400 and becomes 0600, while 0444 and 0640
  // already have that bit and stay as they are.
  EXPECT_EQ(modeOf(target_ + "/writeonly"), 0600);
  EXPECT_EQ(modeOf(target_ + "/noperm"), 0644);  // no bits: left as created
  EXPECT_EQ(modeOf(target_ + "/timed"), 0640);
  // A folder gets full access for its owner, 0500 becoming 0700. Without the write bit,
  // locked/inner could not be created in it by an ordinary user.
  EXPECT_EQ(modeOf(target_ + "/locked"), 0700);
  EXPECT_EQ(modeOf(target_ + "/locked/inner"), 0444);
  struct stat st;
  ASSERT_EQ(::stat((target_ + "/timed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000);
  // The archive entry sets only a modification time, and the access time is given the same value.
  EXPECT_EQ(st.st_atime, 1700000000);

  // Unpacking again replaces the read-only file.
  ASSERT_TRUE(unpack({file("locked/inner", "again", 0444)}));
  EXPECT_EQ(pgtest::readFile(target_ + "/locked/inner"), "again");
}

TEST_F(UntarTest, PrefixesTakeWholeFoldersOnly) {
  // The names sitemap/b, siteb and privateer share their first letters with a wanted folder. The
  // slash at the end of each prefix keeps them out.
  writeTarGz(archive_, {folder("site"), file("site/a"), file("sitemap/b"), file("siteb"),
                        folder("private"), file("private/p"), file("db/d"), file("privateer")});
  ASSERT_TRUE(untarWith(archive_, target_, {"site/", "private/"}));
  EXPECT_EQ(namesIn(target_), (std::vector<std::string>{"private", "site"}));
  EXPECT_EQ(namesIn(target_ + "/site"), std::vector<std::string>{"a"});
  EXPECT_EQ(namesIn(target_ + "/private"), std::vector<std::string>{"p"});

  // A name that begins right but leads elsewhere in the target is not taken
  // either: a backup never writes the credentials or the database folder.
  writeTarGz(archive_, {file("site/../credentials.json"), file("private/../db/ibdata1"),
                        folder("site/.."), file("site/x/../b", "kept")});
  // Prefixes are compared with the resolved name: site/../credentials.json becomes
  // credentials.json and is passed over, while site/x/../b becomes site/b and is taken. Passing
  // over is no error, unlike a name that leaves the target.
  ASSERT_TRUE(untarWith(archive_, target_, {"site/", "private/"}));
  EXPECT_EQ(namesIn(target_), (std::vector<std::string>{"private", "site"}));
  // The file a is still there from the first unpacking.
  EXPECT_EQ(namesIn(target_ + "/site"), (std::vector<std::string>{"a", "b"}));
}

// A header whose checksum does not match is a damaged archive: the unpacking
// ends there instead of going on with whatever the header left behind.
TEST_F(UntarTest, ADamagedHeaderEndsTheUnpacking) {
  const std::string tar = dir_ / "damaged.tar";
  writeTarGz(tar, {file("first", "1"), file("second", "2"), file("third", "3")}, /*gzip=*/false);
  std::string bytes = pgtest::readFile(tar);
  ASSERT_GT(bytes.size(), 1024u + 512u);
  // Tar works in blocks of 512 bytes. The first header takes bytes 0 to 511 and its one byte of
  // data fills 512 to 1023, so the second header begins at 1024 with its name. The assertion
  // guards that layout before a byte is changed.
  ASSERT_EQ(bytes.substr(1024, 6), "second");  // header, data block, header
  // The checksum is a sum over the header bytes. 'S' is 32 less than 's', so the stored sum no
  // longer fits.
  bytes[1024] = 'S';
  writeFile(tar, bytes);
  // The damage is done before compressing, so the gzip layer is intact and only the tar header is
  // wrong. gzip replaces damaged.tar with damaged.tar.gz, the name used from here on.
  ASSERT_EQ(pgtest::run({"/bin/gzip", "-n", "-f", tar}).status, 0);
  auto s = untar(tar + ".gz", target_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("read " + tar + ".gz: ")) << s.error().text();
  EXPECT_EQ(namesIn(target_), std::vector<std::string>{"first"});
}

TEST_F(UntarTest, OnlyGzipCompressedTarArchivesAreRead) {
  // A well-formed tar archive, refused only because it is not compressed.
  writeTarGz(archive_, {file("x")}, /*gzip=*/false);
  EXPECT_FALSE(untar(archive_, target_));
  writeFile(archive_, "not an archive at all");
  EXPECT_FALSE(untar(archive_, target_));
  EXPECT_FALSE(untar(dir_ / "missing.tar.gz", target_));
  EXPECT_TRUE(namesIn(target_).empty());
}

// ---------------------------------------------------------------------------
// The site configuration

class JoomlaConfigTest : public ::testing::Test {
 protected:
  // Fills in just what the tested functions need from a playground by hand, without Create. No
  // bundle is built; setTemplate writes the one bundle file these tests read.
  void SetUp() override {
    p_.env = NewEnv(dir_.path(), dir_ / "home", nullptr);
    p_.ID = "pg-0123456789";
    p_.Dir = dir_ / "home/playgrounds/pg-0123456789";
    fs::create_directories(p_.siteDir());
    // The quote and the backslash in the password would end or change a single-quoted PHP string
    // if they were not escaped.
    cr_.database = {"corvane", "corvane", "db'pass\\word", "root"};
    cr_.joomlaSecret = "s3cret";
    // The name holds placeholder text as well, so a second pass over text already filled in would
    // show up in the result.
    c_.name = "Bob's \\ {{SITENAME}} site";
  }
  void setTemplate(const std::string& text) {
    writeFile(p_.env.Bundle + "/config/configuration.php.tpl", text);
  }
  std::string configPath() const { return p_.siteDir() + "/configuration.php"; }

  TempDir dir_;
  Playground p_;
  Config c_;
  Credentials cr_;
};

TEST_F(JoomlaConfigTest, FillsEveryPlaceholderEscaped) {
  setTemplate(
      "name='{{SITENAME}}' host='{{DB_HOST}}' db='{{DB_NAME}}' user='{{DB_USER}}' "
      "pass='{{DB_PASSWORD}}' prefix='{{DB_PREFIX}}' secret='{{SECRET}}' tmp='{{TMP_PATH}}' "
      "log='{{LOG_PATH}}' again='{{SITENAME}}'");
  // The old file is read-only, and writing the configuration must succeed all the same and leave
  // it with mode 0600.
  writeFile(configPath(), "old", 0444);
  ASSERT_TRUE(writeJoomlaConfig(p_, c_, cr_));
  const std::string name = "Bob\\'s \\\\ {{SITENAME}} site";
  EXPECT_EQ(pgtest::readFile(configPath()),
            "name='" + name + "' host='" + dbHost(p_, c_) +
                "' db='corvane' user='corvane' pass='db\\'pass\\\\word' prefix='cp_' "
                "secret='s3cret' tmp='" +
                p_.siteDir() + "/tmp' log='" + p_.siteDir() + "/administrator/logs' again='" +
                name + "'");
  EXPECT_EQ(modeOf(configPath()), 0600);
  EXPECT_TRUE(dbHost(p_, c_).starts_with("localhost:"));
}

TEST_F(JoomlaConfigTest, PlaceholdersOutsideTheContractAreRefusedBeforeWriting) {
  // In turn: a name that is not known, a space inside the braces, a third brace, an opening
  // without an end, and lower case. Matching is exact, with no trimming or folding of case.
  for (std::string tpl :
       {"a {{DB_PORT}} b", "a {{ SITENAME}} b", "{{{SITENAME}}", "open {{", "{{sitename}}"}) {
    SCOPED_TRACE(tpl);
    setTemplate(tpl);
    writeFile(configPath(), "untouched", 0600);
    auto s = writeJoomlaConfig(p_, c_, cr_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), 16);
    EXPECT_EQ(s.error().slug(), "bundle-invalid");
    EXPECT_EQ(s.error().text(), errs::configTemplatePlaceholder().text());
    // The old content survives, so a refused template must be found out before the file is opened
    // for writing.
    EXPECT_EQ(pgtest::readFile(configPath()), "untouched");
  }
  // A lone brace pair that opens nothing is plain text.
  setTemplate("a } b { c }} d");
  EXPECT_TRUE(writeJoomlaConfig(p_, c_, cr_));
}

// ---------------------------------------------------------------------------
// PHP with input, and the log of its run

class PhpInputTest : public JoomlaConfigTest {
 protected:
  // The stand-in prints its arguments, working folder and input, and a line
  // that mentions a password.
  void setPHP(int exitCode) {
    // The script is written where env.phpCLI() points, so phpInput runs it in place of PHP. It
    // reads a single line of input, and its exit code is chosen by the test.
    writeFile(p_.env.phpCLI(),
              "#!/bin/sh\n"
              "echo \"args: $*\"\n"
              "echo \"cwd: $(pwd)\"\n"
              "read line; echo \"stdin: $line\"\n"
              "echo '  '\n"
              "echo 'Enter PassWord for the user:' >&2\n"
              "exit " +
                  std::to_string(exitCode) + "\n",
              0755);
  }
  std::string log() const { return pgtest::readFile(p_.log("launcher")); }
};

TEST_F(PhpInputTest, RunsInTheSiteWithInputAndLogsScriptAndCommandOnly) {
  fs::create_directories(p_.logDir());
  setPHP(0);
  ASSERT_TRUE(phpInput(p_, "typed-in\n", {"cli/joomla.php", "user:add", "--email=a@b.invalid"}));
  std::string text = log();
  // The heading line in the log stops after script and command. The e-mail option is left out of
  // it, although the script's own output, indented by four spaces below, shows that it was passed
  // on.
  EXPECT_NE(text.find("Z php cli/joomla.php user:add\n"), std::string::npos) << text;
  // The script sees "-c" and the playground's php.ini in front of the caller's arguments, so
  // phpInput adds them itself.
  EXPECT_NE(text.find("\n    args: -c " + p_.runDir() +
                      "/php.ini cli/joomla.php user:add "
                      "--email=a@b.invalid\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n    cwd: " + p_.siteDir() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    stdin: typed-in\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("assword"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n    \n"), std::string::npos) << text;
}

TEST_F(PhpInputTest, AFailedRunNamesScriptCommandAndLog) {
  fs::create_directories(p_.logDir());
  setPHP(3);
  // The third argument must not turn up in the error, which names the first two, the exit status
  // and the log file.
  auto s = phpInput(p_, "", {"cli/joomla.php", "user:add", "--username=admin"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "php cli/joomla.php user:add failed (exit status 3), see " + p_.log("launcher"));
  // Short argument lists are shown whole.
  auto two = phpInput(p_, "", {"-r", "x"});
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().text().starts_with("php -r x failed")) << two.error().text();
}

TEST_F(PhpInputTest, WithoutALogFolderItStillRuns) {
  setPHP(0);
  EXPECT_TRUE(phpInput(p_, "x\n", {"cli/joomla.php", "list"}));
  // phpInput does not make the log folder, which is why the tests that read the log create it
  // first.
  EXPECT_FALSE(pgtest::exists(p_.logDir()));
}

// ---------------------------------------------------------------------------
// Create and construct, up to where a real server is needed

class CreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Entries put into files are written by make(), so they have to be set before that call. Env
    // is taken afterwards, and its Out collects the progress lines for the tests.
    bundle_ = std::make_unique<pgtest::FixtureBundle>(dir_.path());
    writeTarGz(dir_ / "files.tar.gz", {file("images/demo.jpg", "jpg"), file("../escape")});
    writeTarGz(dir_ / "good.tar.gz", {file("images/demo.jpg", "jpg")});
    bundle_->files["start/demo/files.tar.gz"] = pgtest::readFile(dir_ / "good.tar.gz");
    bundle_->files["start/demo/db.sql.gz"] = "";
    bundle_->files["config/configuration.php.tpl"] = "<?php // {{SITENAME}} {{DB_PASSWORD}}\n";
    bundle_->make();
    env_ = bundle_->env();
    env_.Out = [this](const std::string& l) { lines_.push_back(l); };
  }
  // The variable belongs to the whole process. Removing it here also covers a test that returns
  // early from a failed assertion.
  void TearDown() override { ::unsetenv("CORVANE_PLAYGROUND_DEBUG_FREE"); }
  void failingServer() { writeFile(env_.mariadbd(), "#!/bin/sh\nexit 1\n", 0755); }

  TempDir dir_;
  std::unique_ptr<pgtest::FixtureBundle> bundle_;
  Env env_;
  std::vector<std::string> lines_;
};

TEST_F(CreateTest, UnknownStartsAreRefusedBeforeAnythingIsWritten) {
  // "Demo" and "demo " show that neither case nor blanks are forgiven.
  for (std::string start : {"Demo", "", "demo ", "full"}) {
    auto p = Create(env_, start, "");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code(), 1);
    EXPECT_EQ(p.error().slug(), "bad-start");
    EXPECT_EQ(p.error().text(), "unknown start " + quote(start) + " (demo or empty)");
  }
  EXPECT_FALSE(pgtest::exists(env_.Home));
}

TEST_F(CreateTest, TooLittleSpaceFailsBeforeAnythingIsWritten) {
  ::setenv("CORVANE_PLAYGROUND_DEBUG_FREE", "0", 1);
  Playground made;
  auto p = Create(env_, "demo", "", &made);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code(), 15);
  EXPECT_EQ(p.error().slug(), "disk-space");
  // Three times the site's few bytes plus 300 MiB, rounded up.
  EXPECT_EQ(p.error().text(),
            "not enough disk space to create a playground: 0 MiB free, 301 MiB needed");
  // An empty ID tells the caller that no playground was begun, in contrast to the failed builds
  // below, where made is filled in.
  EXPECT_TRUE(made.ID.empty());
  EXPECT_FALSE(pgtest::exists(env_.Home));
}

TEST_F(CreateTest, ABundleThatDoesNotVerifyStopsTheCreation) {
  // The content no longer matches the list written by make(), so the creation ends with the bundle
  // error code 16.
  writeFile(bundle_->bundle() + "/site/index.php", "changed");
  auto p = Create(env_, "demo", "");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code(), 16);
  EXPECT_FALSE(pgtest::exists(env_.Home + "/playgrounds"));
}

// The fixture's database server fails at once, so the build stops at
// "database-init" with everything before it done.
TEST_F(CreateTest, AFailedBuildLeavesAFailedPlaygroundWithItsFolder) {
  failingServer();
  Playground made;
  // Create returns only an error here, so the last argument is the way to learn which folder the
  // failed build left behind.
  auto p = Create(env_, "demo", "", &made);
  ASSERT_FALSE(p);
  ASSERT_FALSE(made.ID.empty());
  EXPECT_TRUE(validID(made.ID));
  EXPECT_EQ(made.Dir, env_.Home + "/playgrounds/" + made.ID);
  EXPECT_EQ(made.lastStep, "database-init");
  EXPECT_TRUE(made.lastOperation.starts_with("o"));
  EXPECT_EQ(made.lastOperation.size(), 20u);

  auto c = made.Config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state, "failed");
  EXPECT_FALSE(c->operation);
  // An empty name is replaced by this default; a given one is kept, as the next test shows with
  // "Mine".
  EXPECT_EQ(c->name, "Corvane Playground");
  EXPECT_EQ(c->start, "demo");
  EXPECT_EQ(c->release, bundle_->release);
  EXPECT_EQ(c->sequence, 7);
  EXPECT_EQ(c->distribution, Platform());
  EXPECT_GE(c->ports.web, 8600);
  EXPECT_LE(c->ports.web, 8699);
  EXPECT_FALSE(c->ports.db);

  auto cr = made.credentials();
  ASSERT_TRUE(cr);
  EXPECT_EQ(cr->admin.username, "admin");
  EXPECT_EQ(cr->admin.password.size(), 20u);
  EXPECT_EQ(cr->admin.email, kAdminEmail);
  EXPECT_EQ(cr->database.password.size(), 32u);
  EXPECT_EQ(cr->signInKey.size(), 64u);
  EXPECT_EQ(modeOf(made.credentialsPath()), 0600);

  // The steps before the failure did their work; nothing was marked complete.
  EXPECT_EQ(pgtest::readFile(made.siteDir() + "/index.php"), "<?php echo 'hello';\n");
  EXPECT_EQ(pgtest::readFile(made.siteDir() + "/images/demo.jpg"), "jpg");
  // The site files are in place, yet the playground does not count as complete. The reset test
  // below gets it there by writing the .corvane-release marker into the site.
  EXPECT_FALSE(made.complete());
  // The template was filled before the database step, with the password from the stored
  // credentials. The comparison uses that password as it stands, so it relies on a generated one
  // holding nothing that needs escaping.
  EXPECT_EQ(pgtest::readFile(made.siteDir() + "/configuration.php"),
            "<?php // Corvane Playground " + cr->database.password + "\n");
  EXPECT_EQ(modeOf(made.privateDir() + "/signin"), 0700);
  EXPECT_FALSE(pgtest::exists(made.lockPath()));
  EXPECT_FALSE(pgtest::exists(env_.Home + "/launcher.json"));  // not remembered
  ASSERT_GE(lines_.size(), 2u);
  EXPECT_TRUE(lines_[0].ends_with(" s  copying the site")) << lines_[0];
  // The elapsed time varies, so only the width is compared: up to 99.9 seconds, a time padded like
  // "  0.0" gives the same length.
  EXPECT_EQ(lines_[0].size(), std::string("  0.0 s  copying the site").size());
  EXPECT_TRUE(lines_.back().ends_with(" s  creating the database")) << lines_.back();
}

TEST_F(CreateTest, AStartArchiveLeadingOutsideFailsTheBuildAtFiles) {
  bundle_->files["start/demo/files.tar.gz"] = pgtest::readFile(dir_ / "files.tar.gz");
  // The bundle has to be made again so that its checksums fit the swapped archive. Otherwise
  // verification would stop the creation before the files step is reached.
  bundle_->make();
  Playground made;
  auto p = Create(env_, "demo", "Mine", &made);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "archive entry outside the target folder: ../escape");
  EXPECT_EQ(made.lastStep, "files");
  // From the site folder, ../escape would land here, directly in the playground's folder.
  EXPECT_FALSE(pgtest::exists(made.Dir + "/escape"));
  auto c = made.Config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state, "failed");
  EXPECT_EQ(c->name, "Mine");
}

// The fixture's server fails, so a rebuild fails at "database-init" like the
// creation did: what the playground held before the reset comes back.
TEST_F(CreateTest, AResetWhoseBuildFailsPutsThePlaygroundBack) {
  failingServer();
  Playground made;
  // A failed creation is enough as a starting point, because it leaves a folder with site, private
  // files and credentials that a reset can work on.
  ASSERT_FALSE(Create(env_, "demo", "", &made));
  ASSERT_FALSE(made.ID.empty());
  writeFile(made.siteDir() + "/mine.txt", "made by hand\n");
  writeFile(made.privateDir() + "/note.txt", "private\n");
  const std::string creds = pgtest::readFile(made.credentialsPath());

  // Clears the progress of the creation, so that lines_.front() below is the first line of the
  // reset.
  lines_.clear();
  // The start differs from the original one on purpose: finding "demo" in the record afterwards
  // shows that the record was put back too, not just the files.
  auto s = Reset(made, "empty", true);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("reset failed, the playground is as it was before: "))
      << s.error().text();
  EXPECT_EQ(lines_.front(), "no backup: the playground was never created completely");
  EXPECT_EQ(pgtest::readFile(made.siteDir() + "/mine.txt"), "made by hand\n");
  EXPECT_EQ(pgtest::readFile(made.privateDir() + "/note.txt"), "private\n");
  EXPECT_EQ(pgtest::readFile(made.credentialsPath()), creds);
  auto c = made.Config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state, "failed");  // it was never complete
  EXPECT_EQ(c->start, "demo");
  EXPECT_FALSE(c->operation);
  // Entries with this prefix must not outlast a reset that was undone.
  for (const auto& n : namesIn(made.Dir)) EXPECT_FALSE(n.starts_with("aside-")) << n;
  EXPECT_FALSE(pgtest::exists(made.lockPath()));

  // Once complete, a reset first backs it up; that backup fails here (no
  // server for the dump), and the reset with it, before anything changes.
  writeFile(made.siteDir() + "/.corvane-release", bundle_->release + "\n");
  // The backup's database start chooses the web port again: a neighbour
  // on this machine that took the saved one meanwhile moves it, and only it.
  auto withoutWebPort = [](std::string r) {
    // Turns "web": 8603 into "web": _ in both texts. The pattern needs exactly one space after the
    // colon, so it depends on how the record is written.
    return std::regex_replace(r, std::regex("\"web\": [0-9]+"), "\"web\": _");
  };
  const std::string record = pgtest::readFile(made.configPath());
  auto b = Reset(made, "", true);
  ASSERT_FALSE(b);
  EXPECT_EQ(withoutWebPort(pgtest::readFile(made.configPath())), withoutWebPort(record));
  EXPECT_EQ(pgtest::readFile(made.siteDir() + "/mine.txt"), "made by hand\n");
  EXPECT_EQ(pgtest::readFile(made.credentialsPath()), creds);
  // A backup that fails must not leave a partial one behind.
  EXPECT_TRUE(namesIn(made.backupsDir()).empty());
}

TEST_F(CreateTest, EachCreationGetsAFolderOfItsOwn) {
  failingServer();
  // Both creations fail and their results are dropped; only the two IDs matter.
  Playground a, b;
  (void)Create(env_, "demo", "", &a);
  (void)Create(env_, "demo", "", &b);
  ASSERT_FALSE(a.ID.empty());
  ASSERT_FALSE(b.ID.empty());
  EXPECT_NE(a.ID, b.ID);
  auto list = List(env_);
  ASSERT_TRUE(list);
  // Failed playgrounds are listed as well, so both show up.
  EXPECT_EQ(list->size(), 2u);
}

}  // namespace
}  // namespace pg
