// The file calls of the platform layer that the lock, the records, the event
// files and the logs are built on: what they leave alone matters as much as
// what they write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine/platform/platform.h"
#include "support/support.h"

namespace pg::platform {
namespace {

using pgtest::modeOf;
using pgtest::readFile;
using pgtest::TempDir;
using pgtest::writeFile;

TEST(WriteNewFile, WritesOnlyWhereNothingIs) {
  TempDir d;
  ASSERT_TRUE(writeNewFile(d / "new", "record\n", 0600, true));
  EXPECT_EQ(readFile(d / "new"), "record\n");
  EXPECT_EQ(modeOf(d / "new"), 0600);

  // A file, or a link (even a dangling one), already there is left as it is.
  writeFile(d / "target", "theirs");
  ASSERT_EQ(::symlink((d / "target").c_str(), (d / "link").c_str()), 0);
  ASSERT_EQ(::symlink((d / "nowhere").c_str(), (d / "dangling").c_str()), 0);
  for (const char* name : {"new", "link", "dangling"}) {
    auto s = writeNewFile(d / name, "mine", 0600, false);
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().sysErrno(), EEXIST) << name;
    EXPECT_EQ(s.error().text(), "create " + (d / name) + ": File exists") << name;
  }
  EXPECT_EQ(readFile(d / "new"), "record\n");
  EXPECT_EQ(readFile(d / "target"), "theirs");
  EXPECT_FALSE(pgtest::exists(d / "nowhere"));
}

TEST(OpenForWriting, EachWayOfOpening) {
  TempDir d;
  writeFile(d / "f", "old", 0644);
  {
    auto fd = openForWriting(d / "f", WriteOpen::kEmptied, 0600);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(writeAll(fd->get(), "new", d / "f"));
  }
  // Emptied, and the mode asked for holds for a file that was there too.
  EXPECT_EQ(readFile(d / "f"), "new");
  EXPECT_EQ(modeOf(d / "f"), 0600);
  {
    auto fd = openForWriting(d / "f", WriteOpen::kAppend, 0644);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(writeAll(fd->get(), "+more", d / "f"));
  }
  EXPECT_EQ(readFile(d / "f"), "new+more");
  EXPECT_EQ(modeOf(d / "f"), 0600);

  auto again = openForWriting(d / "f", WriteOpen::kNew, 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().sysErrno(), EEXIST);

  // Not following a link: the file it points at stays untouched.
  ASSERT_EQ(::symlink((d / "f").c_str(), (d / "link").c_str()), 0);
  for (WriteOpen how : {WriteOpen::kEmptied, WriteOpen::kAppend}) {
    auto fd = openForWriting(d / "link", how, 0600, false);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().sysErrno(), ELOOP);
    EXPECT_EQ(fd.error().text(), "open " + (d / "link") + ": Too many levels of symbolic links");
  }
  EXPECT_EQ(readFile(d / "f"), "new+more");
}

TEST(AppendOnce, PutsTheHeadingOnlyIntoAnEmptyFile) {
  TempDir d;
  EXPECT_TRUE(appendOnce(d / "log", "one\n", "# heading\n"));
  EXPECT_TRUE(appendOnce(d / "log", "two\n", "# heading\n"));
  EXPECT_TRUE(appendOnce(d / "log", "three\n"));
  EXPECT_EQ(readFile(d / "log"), "# heading\none\ntwo\nthree\n");
  EXPECT_EQ(modeOf(d / "log"), 0600);

  writeFile(d / "target", "");
  ASSERT_EQ(::symlink((d / "target").c_str(), (d / "link").c_str()), 0);
  EXPECT_FALSE(appendOnce(d / "link", "x\n", "", false));
  EXPECT_EQ(readFile(d / "target"), "");
  EXPECT_TRUE(appendOnce(d / "link", "x\n"));
  EXPECT_EQ(readFile(d / "target"), "x\n");
}

TEST(ReadFileChunks, ReadsStopsAndRefuses) {
  TempDir d;
  const std::string big(200 * 1024, 'x');
  writeFile(d / "f", big);

  std::string all;
  FileInfo info;
  ASSERT_TRUE(readFileChunks(
      d / "f", {}, [&](std::string_view c) { return all.append(c), true; }, &info));
  EXPECT_EQ(all, big);
  EXPECT_TRUE(info.regular);
  EXPECT_EQ(info.size, big.size());

  // The reading stops at the first chunk that answers false.
  int chunks = 0;
  ASSERT_TRUE(readFileChunks(d / "f", {}, [&](std::string_view) { return ++chunks, false; }));
  EXPECT_EQ(chunks, 1);

  // A pipe neither blocks the open nor, when only files count, is read.
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  chunks = 0;
  auto pipe = readFileChunks(
      d / "pipe", {.regularOnly = true}, [&](std::string_view) { return ++chunks, true; }, &info);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().text(), "read " + (d / "pipe") + ": not a regular file");
  EXPECT_FALSE(info.regular);
  EXPECT_EQ(chunks, 0);

  ASSERT_EQ(::symlink((d / "f").c_str(), (d / "link").c_str()), 0);
  auto link =
      readFileChunks(d / "link", {.followLink = false}, [](std::string_view) { return true; });
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().sysErrno(), ELOOP);

  auto missing = readFileChunks(d / "missing", {}, [](std::string_view) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
}

TEST(FileInfo, TellsTheSameFileUnderAnyName) {
  TempDir d;
  writeFile(d / "a", "1");
  writeFile(d / "b", "1");
  auto a = fileInfo(d / "a", false);
  ASSERT_TRUE(a);
  ASSERT_TRUE(linkFile(d / "a", d / "second"));
  ASSERT_TRUE(renameFile(d / "a", d / "moved"));
  EXPECT_TRUE(fileInfo(d / "second", false)->sameFile(*a));
  EXPECT_TRUE(fileInfo(d / "moved", false)->sameFile(*a));
  EXPECT_FALSE(fileInfo(d / "b", false)->sameFile(*a));

  // A link is itself unless followed.
  ASSERT_EQ(::symlink((d / "moved").c_str(), (d / "link").c_str()), 0);
  EXPECT_FALSE(fileInfo(d / "link", false)->sameFile(*a));
  EXPECT_TRUE(fileInfo(d / "link", true)->sameFile(*a));

  auto taken = linkFile(d / "b", d / "moved");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().sysErrno(), EEXIST);
  EXPECT_EQ(readFile(d / "moved"), "1");
  auto gone = fileInfo(d / "a", false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().sysErrno(), ENOENT);

  EXPECT_TRUE(removeFile(d / "second"));
  EXPECT_FALSE(removeFile(d / "second"));
  ::mkdir((d / "folder").c_str(), 0700);
  EXPECT_FALSE(removeFile(d / "folder"));  // never a folder
  EXPECT_TRUE(fileInfo(d / "folder", false)->folder);
}

}  // namespace
}  // namespace pg::platform
