// The POSIX file calls behind the platform seam: what the engine's file
// helpers rely on and could not see through them (a link followed where it
// must not be, a fraction of a second lost, a write at the wrong offset),
// and those that the lock, the records, the event files and the logs are
// built on: what they leave alone matters as much as what they write.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "engine/platform/platform.h"
#include "support/support.h"

namespace pg {
namespace {

using pgtest::modeOf;
using pgtest::readFile;
using pgtest::TempDir;
using pgtest::writeFile;

TEST(PlatformFiles, FactsKeepTheFractionOfASecondAndTellALinkFromItsTarget) {
  TempDir d;
  const std::string file = d / "f.txt", link = d / "link";
  writeFile(file, "12345", 0640);
  const struct timespec times[2] = {{1700000000, 600000000}, {1700000000, 600000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

  auto named = platform::fileInfo(file, false);
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->regular);
  EXPECT_EQ(named->size, 5u);
  EXPECT_EQ(named->mode, 0640);
  EXPECT_EQ(named->modified, 1700000000);
  EXPECT_EQ(named->modifiedNanos, 600000000);

  auto fd = platform::openForReading(file);
  ASSERT_TRUE(fd);
  auto opened = platform::openedFileInfo(fd->get(), file);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->sameFile(*named));
  EXPECT_EQ(opened->modifiedNanos, 600000000);

  auto asLink = platform::fileInfo(link, false);
  ASSERT_TRUE(asLink);
  EXPECT_FALSE(asLink->regular);
  EXPECT_FALSE(asLink->folder);
  auto followed = platform::fileInfo(link, true);
  ASSERT_TRUE(followed);
  EXPECT_TRUE(followed->sameFile(*named));

  auto missing = platform::fileInfo(d / "none", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
  EXPECT_EQ(missing.error().text(), "stat " + (d / "none") + ": No such file or directory");
}

// Every opener that must not follow a link meets one that points at a real
// file or folder: each fails with ELOOP and the target is left as it was.
TEST(PlatformFiles, OpenersThatMustNotFollowALinkRefuseIt) {
  TempDir d;
  const std::string target = d / "target.txt", folder = d / "folder";
  writeFile(target, "keep", 0600);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.c_str(), (d / "to-file").c_str()), 0);
  ASSERT_EQ(::symlink(folder.c_str(), (d / "to-folder").c_str()), 0);
  auto root = platform::openFolder(d.path());
  ASSERT_TRUE(root);

  struct Case {
    const char* what;
    std::function<int()> open;  // the errno of the failure, 0 when it succeeded
  };
  auto errnoOf = [](const auto& r) { return r ? 0 : r.error().sysErrno(); };
  const Case cases[] = {
      {"openForReading", [&] { return errnoOf(platform::openForReading(d / "to-file", false)); }},
      {"enterFolder",
       [&] { return errnoOf(platform::enterFolder(root->get(), "to-folder", 0755)); }},
      {"replaceFileAt",
       [&] { return errnoOf(platform::replaceFileAt(root->get(), "to-file", 0644)); }},
      {"copyFileBytes (from)",
       [&] { return errnoOf(platform::copyFileBytes(d / "to-file", d / "copy")); }},
      {"copyFileBytes (to)",
       [&] { return errnoOf(platform::copyFileBytes(target, d / "to-file")); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.open(), ELOOP) << c.what;
    EXPECT_EQ(readFile(target), "keep") << c.what;
    EXPECT_EQ(modeOf(target), 0600) << c.what;
  }
  EXPECT_EQ(::access((d / "copy").c_str(), F_OK), -1);
  EXPECT_EQ(::access((folder + "/anything").c_str(), F_OK), -1);

  // Without the link in the way the same calls do their work.
  auto made = platform::enterFolder(root->get(), "made", 0750);
  ASSERT_TRUE(made);
  EXPECT_EQ(modeOf(d / "made"), 0750);
  writeFile(d / "made/locked", "old", 0444);
  auto replaced = platform::replaceFileAt(made->get(), "locked", 0644);
  ASSERT_TRUE(replaced) << replaced.error().text();
  ASSERT_TRUE(platform::writeAll(replaced->get(), "new", "locked"));
  replaced->reset();
  EXPECT_EQ(readFile(d / "made/locked"), "new");
}

TEST(PlatformFiles, WritesAtAnOffsetLeaveAHoleOfZerosAndALengthCanBeSet) {
  TempDir d;
  const std::string file = d / "sparse";
  auto root = platform::openFolder(d.path());
  ASSERT_TRUE(root);
  auto fd = platform::replaceFileAt(root->get(), "sparse", 0644);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(platform::writeAllAt(fd->get(), "xy", 5, file));
  ASSERT_TRUE(platform::writeAllAt(fd->get(), "ab", 0, file));
  ASSERT_TRUE(platform::setLength(fd->get(), 10, file));
  ASSERT_EQ(fd->close(), 0);
  EXPECT_EQ(readFile(file), std::string("ab\0\0\0xy\0\0\0", 10));
}

// A copy passes over a hole in whole granules and reads on where data
// begins; where the file system keeps no holes the position simply stays.
TEST(PlatformFiles, SkipHoleLandsOnTheGranuleOfTheNextDataOrTheLastWholeGranule) {
  TempDir d;
  const std::string file = d / "holes";
  constexpr uint64_t kG = 64 * 1024;
  {
    auto root = platform::openFolder(d.path());
    ASSERT_TRUE(root);
    auto fd = platform::replaceFileAt(root->get(), "holes", 0644);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(platform::writeAllAt(fd->get(), "head", 0, file));
    ASSERT_TRUE(platform::writeAllAt(fd->get(), "middle", 8 * kG + 100, file));
    ASSERT_TRUE(platform::setLength(fd->get(), 20 * kG + 5, file));
    ASSERT_EQ(fd->close(), 0);
  }
  auto in = platform::openForReading(file);
  ASSERT_TRUE(in);
  auto at = [&](uint64_t from) {
    auto r = platform::skipHole(in->get(), from, kG, file);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : ~0ull;
  };
  auto readsHere = [&](std::string_view want) {
    std::string buf(want.size(), '?');
    auto n = platform::readSome(in->get(), buf.data(), buf.size(), file);
    return n && buf.substr(0, *n) == want;
  };
  EXPECT_EQ(at(0), 0u);
  EXPECT_TRUE(readsHere("head"));
  const uint64_t middle = at(kG);
  // Data at 8 granules and 100 bytes: the granule that holds it, or (no
  // holes kept) the position asked for.
  EXPECT_TRUE(middle == 8 * kG || middle == kG) << middle;
  if (middle == 8 * kG) {
    EXPECT_EQ(at(9 * kG), 20 * kG);
    EXPECT_TRUE(readsHere(std::string(5, '\0')));
    EXPECT_EQ(at(20 * kG), 20 * kG);
  }
  EXPECT_EQ(at(8 * kG), 8 * kG);
  std::string buf(106, '?');
  auto n = platform::readSome(in->get(), buf.data(), buf.size(), file);
  ASSERT_TRUE(n);
  EXPECT_EQ(buf.substr(100, 6), "middle");
}

}  // namespace
}  // namespace pg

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
