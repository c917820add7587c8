/*
 * Packs a made-up playground tree into gzip tar archives and reads the result back through other
 * programs: the system's tar and gzip, and libarchive. The PackTest fixture builds the same tree
 * for each of its tests, which then hand it to packFiles with a target next to the playground
 * folder and look at the names, the headers, the target's mode or the error. The last test goes
 * one level lower: it opens a descriptor itself and calls openArchive, writeFileEntry and
 * closeArchive in that order, to give an entry a size that its file does not have.
 */
#include "base/pack.h"
#include "engine/packfiles.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "base/pack_detail.h"
#include "support/support.h"

namespace pg {
namespace {

using pgtest::TempDir;
using pgtest::writeFile;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The names the system's tar reads from an archive, in archive order.
std::vector<std::string> tarList(const std::string& archive) {
  // tar lists a folder with a trailing slash, which is why the expected names of folders end in
  // one.
  auto r = pgtest::run({"/bin/tar", "-tzf", archive});
  EXPECT_EQ(r.status, 0) << r.err;
  return lines(r.out);
}

// gzip -t decompresses the whole stream and compares it with the checksum and length in the
// trailer, so an archive that was cut off fails here even when its first names can be listed.
void expectGzipIntact(const std::string& archive) {
  auto r = pgtest::run({"/bin/gzip", "-t", archive});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A playground folder with something in every corner that the packer treats
// specially.
class PackTest : public ::testing::Test {
 protected:
  // The playground lies in pg below this folder and the archives beside it, so a target is not
  // part of the tree being packed.
  TempDir dir{"pack"};
  Playground p;

  void SetUp() override {
    p.ID = "pg-0123456789";
    p.Dir = dir / "pg";
    // The emptied folders hold files to keep (index.html, .htaccess) next to files to drop.
    // tmpfile.txt only begins like the tmp folder: a comparison by bare prefix would lose it.
    for (const char* f : {"site/index.php",
                          "site/configuration.php",
                          "site/images/b.png",
                          "site/tmp/index.html",
                          "site/tmp/.htaccess",
                          "site/tmp/upload.tmp",
                          "site/tmp/sub/index.html",
                          "site/cache/index.html",
                          "site/cache/page.cache",
                          "site/administrator/index.php",
                          "site/administrator/cache/index.html",
                          "site/administrator/cache/x/y.php",
                          "site/administrator/logs/index.html",
                          "site/administrator/logs/error.php",
                          "site/logs/.htaccess",
                          "site/logs/a.log",
                          "site/tmpfile.txt",
                          "private/export-rules.json",
                          "private/signin/index.html",
                          "private/signin/t.json",
                          "private/feedback/report.json",
                          "private/feedback/diagnostics/launcher.jsonl.php"}) {
      writeFile(p.Dir + "/" + f, std::string("content of ") + f + "\n");
    }
    // Neither the link nor the pipe is in the expected lists. The pipe has no writer, so a packer
    // that opened it for reading in the ordinary way would hang.
    ASSERT_EQ(::symlink("index.php", (p.Dir + "/site/link.php").c_str()), 0);
    ASSERT_EQ(::mkfifo((p.Dir + "/site/pipe").c_str(), 0600), 0);
    // A linked folder outside the playground: following the link would bring secret into the
    // archive, so neither its name nor its content's may show up.
    writeFile(dir / "outside/secret", "not to be packed\n");
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (p.Dir + "/private/elsewhere").c_str()), 0);
  }
};

TEST_F(PackTest, BackupAndExportLeaveOutTheirFolders) {
  struct Case {
    bool forExport;
    std::vector<std::string> want;
  };
  // Lists are compared whole, so order counts too: site before private, each folder before its
  // content, names sorted within it. A backup drops what tmp, cache and signin collect, including
  // site/tmp/sub with its index.html, but keeps the logs. An export also drops configuration.php,
  // the log files and private/feedback.
  std::vector<Case> cases = {
      {false,
       {"site/",
        "site/administrator/",
        "site/administrator/cache/",
        "site/administrator/cache/index.html",
        "site/administrator/index.php",
        "site/administrator/logs/",
        "site/administrator/logs/error.php",
        "site/administrator/logs/index.html",
        "site/cache/",
        "site/cache/index.html",
        "site/configuration.php",
        "site/images/",
        "site/images/b.png",
        "site/index.php",
        "site/logs/",
        "site/logs/.htaccess",
        "site/logs/a.log",
        "site/tmp/",
        "site/tmp/.htaccess",
        "site/tmp/index.html",
        "site/tmpfile.txt",
        "private/",
        "private/export-rules.json",
        "private/feedback/",
        "private/feedback/diagnostics/",
        "private/feedback/diagnostics/launcher.jsonl.php",
        "private/feedback/report.json",
        "private/signin/",
        "private/signin/index.html"}},
      {true,
       {"site/",
        "site/administrator/",
        "site/administrator/cache/",
        "site/administrator/cache/index.html",
        "site/administrator/index.php",
        "site/administrator/logs/",
        "site/administrator/logs/index.html",
        "site/cache/",
        "site/cache/index.html",
        "site/images/",
        "site/images/b.png",
        "site/index.php",
        "site/logs/",
        "site/logs/.htaccess",
        "site/tmp/",
        "site/tmp/.htaccess",
        "site/tmp/index.html",
        "site/tmpfile.txt",
        "private/",
        "private/export-rules.json",
        "private/signin/",
        "private/signin/index.html"}},
  };
  for (const auto& c : cases) {
    std::string target = dir / (c.forExport ? "export.tar.gz" : "backup.tar.gz");
    ASSERT_TRUE(packFiles(p, target, c.forExport)) << c.forExport;
    expectGzipIntact(target);
    EXPECT_EQ(tarList(target), c.want) << "export: " << c.forExport;
  }
}

TEST_F(PackTest, HeadersCarryNoOwnerButModeAndTime) {
  ::chmod((p.Dir + "/site/index.php").c_str(), 0640);
  // The first entry is the access time and the second the modification time. Whole seconds survive
  // a tar header unrounded, so the comparison below can be exact.
  struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ::utimensat(AT_FDCWD, (p.Dir + "/site/index.php").c_str(), times, 0);
  std::string target = dir / "files.tar.gz";
  ASSERT_TRUE(packFiles(p, target, false));

  // Reading through libarchive gives the header fields themselves. With just gzip and tar enabled,
  // an archive in another format would not open.
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  ASSERT_EQ(archive_read_open_filename(a, target.c_str(), 10240), ARCHIVE_OK);
  struct archive_entry* e;
  int seen = 0;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    ++seen;
    std::string name = archive_entry_pathname(e);
    EXPECT_EQ(archive_entry_uid(e), 0) << name;
    EXPECT_EQ(archive_entry_gid(e), 0) << name;
    // A missing name and an empty one both count as no owner.
    const char* uname = archive_entry_uname(e);
    const char* gname = archive_entry_gname(e);
    EXPECT_TRUE(!uname || !*uname) << name;
    EXPECT_TRUE(!gname || !*gname) << name;
    if (name == "site/index.php") {
      EXPECT_EQ(archive_entry_perm(e), 0640);
      EXPECT_EQ(archive_entry_mtime(e), 1700000000);
    }
  }
  archive_read_free(a);
  // The loop above also ends at a read error, so without this count an archive broken at its start
  // would pass unchecked. The fixture's backup has 29 entries.
  EXPECT_GT(seen, 10);

  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(PackTest, TruncatesAnEarlierTargetAndKeepsItPrivate) {
  std::string target = dir / "files.tar.gz";
  // One MiB of other bytes, open to all readers. A mode passed to open applies just to a file it
  // creates, so an existing target does not become 0600 by that alone.
  writeFile(target, std::string(1 << 20, 'x'), 0644);
  ASSERT_TRUE(packFiles(p, target, false));
  expectGzipIntact(target);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The packed tree is tiny; a size of 1048576 or more would mean that the old content is still
  // there behind the archive.
  EXPECT_LT(st.st_size, 1 << 20);
}

TEST_F(PackTest, NamesLongerThanUstarAllowsStillPack) {
  // The path is 5 + 120 + 1 + 120 + 1 + 64 = 311 bytes. A ustar header has room for a prefix of
  // 155 and a name of 100, so this one needs an extended header.
  std::string deep = "site/" + std::string(120, 'd') + "/" + std::string(120, 'e') + "/" +
                     std::string(60, 'f') + ".php";
  writeFile(p.Dir + "/" + deep, "long\n");
  std::string target = dir / "files.tar.gz";
  ASSERT_TRUE(packFiles(p, target, false));
  auto names = tarList(target);
  EXPECT_NE(std::find(names.begin(), names.end(), deep), names.end());
}

TEST_F(PackTest, MissingPrivateFolderFailsThePacking) {
  ASSERT_EQ(pgtest::run({"/bin/rm", "-rf", p.Dir + "/private"}).status, 0);
  // A missing folder is not taken for an empty one: the packing as a whole fails, and the error
  // names the folder.
  auto s = packFiles(p, dir / "files.tar.gz", false);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("private"), std::string::npos) << s.error().text();
}

// A file that shrank between its header and its data: the entry is filled up
// with zero bytes and the archive stays readable for the following entries.
TEST(PackEntry, ShrunkFileIsPaddedWithZeros) {
  TempDir dir{"pack"};
  std::string file = dir / "shrunk.txt";
  writeFile(file, "0123456789");
  auto st = platform::fileInfo(file, true);
  ASSERT_TRUE(st);
  st->size = 100000;  // what the header said before the file shrank

  std::string target = dir / "a.tar.gz";
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  auto a = pack_detail::openArchive(fd);
  ASSERT_TRUE(a);
  // The size in the header comes from the passed file information, so 100000 bytes are announced
  // while 10 can be read. The missing 99990 are filled in and the entry still counts as a success.
  Status s = pack_detail::writeFileEntry(*a, file, "site/shrunk.txt", *st);
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  auto after = platform::fileInfo(file, true);
  ASSERT_TRUE(after);
  // The second entry proves the alignment: had the first one written less than it announced, tar
  // would look for this header in the wrong place.
  EXPECT_TRUE(pack_detail::writeFileEntry(*a, file, "site/after.txt", *after));
  // Closing has to come before the checks, since the end of the gzip stream is written last.
  ASSERT_TRUE(pack_detail::closeArchive(*a, fd, ok()));

  expectGzipIntact(target);
  EXPECT_EQ(tarList(target), (std::vector<std::string>{"site/shrunk.txt", "site/after.txt"}));
  std::string out = dir / "out";
  ::mkdir(out.c_str(), 0700);
  ASSERT_EQ(pgtest::run({"/bin/tar", "-xzf", target, "-C", out}).status, 0);
  std::string got = pgtest::readFile(out + "/site/shrunk.txt");
  ASSERT_EQ(got.size(), 100000u);
  EXPECT_EQ(got.substr(0, 10), "0123456789");
  // Looks from byte 10 on for anything but zero; finding nothing means bytes 10 to 99999 are all
  // padding.
  EXPECT_EQ(got.find_first_not_of('\0', 10), std::string::npos);
  EXPECT_EQ(pgtest::readFile(out + "/site/after.txt"), "0123456789");
}

}  // namespace
}  // namespace pg
