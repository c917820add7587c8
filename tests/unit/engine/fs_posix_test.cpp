// The POSIX file calls behind the platform seam: what the engine's file
// helpers rely on and could not see through them (a link followed where it
// must not be, a fraction of a second lost, a write at the wrong offset).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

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

}  // namespace
}  // namespace pg
