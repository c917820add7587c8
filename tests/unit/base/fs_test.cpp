/*
 * Runs the file helpers on real folders: copying and removing trees, rewriting a small file when
 * it differs, and packing or unpacking under a stop check or a limit. Each test builds its tree in
 * a TempDir and judges the outcome by names, bytes, modes and inodes read back from disk. Several
 * steps use what an earlier step of the same test left behind, so their order matters.
 */
#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/archive.h"
#include "base/pack.h"
#include "support/support.h"

namespace pg {
namespace {

namespace fs = std::filesystem;
using pgtest::modeOf;
using pgtest::namesIn;
using pgtest::TempDir;
using pgtest::writeFile;

// Trees

TEST(CopyTree, CopiesFilesAndFoldersButNoLinksModesOrLeftOut) {
  TempDir d;
  // The umask belongs to the whole process; it is fixed so that the modes checked below do not
  // depend on the shell that started the tests, and put back after the copy.
  mode_t old = ::umask(022);
  const std::string from = d / "from", to = d / "to";
  // The modes 0444, 0600 and, for folder a, 0700 differ from the expected 0644 and 0755, so a
  // copied mode would show.
  writeFile(from + "/index.php", "i", 0444);
  writeFile(from + "/.corvane-release", "r");
  writeFile(from + "/a/b/c.txt", "c", 0600);
  writeFile(from + "/skip/inner", "s");
  writeFile(from + "/a/skip", "kept: only the top-level skip is left out");
  fs::create_directories(from + "/empty");
  ::chmod((from + "/a").c_str(), 0700);
  fs::create_symlink("index.php", from + "/link");
  // This link leads to the folder that holds both from and to; following it would bring the tree
  // into its own copy.
  fs::create_symlink(d.path(), from + "/a/out");

  ASSERT_TRUE(copyTree(from, to, {".corvane-release", "skip"}));
  ::umask(old);
  // Comparing the full list of names also shows that the link and the left-out entries are absent.
  EXPECT_EQ(namesIn(to), (std::vector<std::string>{"a", "empty", "index.php"}));
  EXPECT_EQ(namesIn(to + "/a"), (std::vector<std::string>{"b", "skip"}));
  EXPECT_EQ(pgtest::readFile(to + "/a/b/c.txt"), "c");
  EXPECT_EQ(modeOf(to + "/index.php"), 0644);
  EXPECT_EQ(modeOf(to + "/a/b/c.txt"), 0644);
  EXPECT_EQ(modeOf(to + "/a"), 0755);

  // A missing source is a failure, whereas removeTree accepts a missing path.
  EXPECT_FALSE(copyTree(d / "missing", d / "to2"));
}

TEST(RemoveTree, MissingPathIsNoError) {
  TempDir d;
  EXPECT_TRUE(removeTree(d / "nothing/here"));
}

// Removal of a tree without write permission matters for users, who are not
// root; as root the test removes it as an unprivileged account.
TEST(RemoveTree, RemovesReadOnlyTreesWithoutFollowingLinks) {
  TempDir d;
  const std::string tree = d / "tree";
  // The file's own mode does not prevent its removal; the folders set to 0500 do, because deleting
  // an entry needs write permission on its folder.
  writeFile(tree + "/a/b/file", "f", 0400);
  writeFile(d / "outside", "o", 0400);
  fs::create_symlink(d / "outside", tree + "/a/link");
  ::chmod((tree + "/a/b").c_str(), 0500);
  ::chmod((tree + "/a").c_str(), 0500);
  ::chmod(tree.c_str(), 0500);

  // Root passes over permission bits, so the removal would prove nothing here; a child gives up
  // root and does it instead.
  if (::geteuid() == 0) {
    const uid_t nobody = 65534;
    ::chmod(d.path().c_str(), 0755);
    // The child must own the folders to change their modes, and the parent folder to delete the
    // tree from it. The outside file is handed over too, so that a removal that followed the link
    // could alter it and be noticed.
    for (auto& p :
         {d.path(), tree, tree + "/a", tree + "/a/b", tree + "/a/b/file", d / "outside"}) {
      ASSERT_EQ(::lchown(p.c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(::lchown((tree + "/a/link").c_str(), nobody, nobody), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group goes first, as a process that has given up root may no longer change it. Status
      // 2 means the switch failed, 1 the removal. With _exit the child skips the destructors and
      // exit handlers it shares with the test.
      if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
      ::_exit(removeTree(tree) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  } else {
    EXPECT_TRUE(removeTree(tree));
  }
  EXPECT_FALSE(pgtest::exists(tree));
  EXPECT_EQ(modeOf(d / "outside"), 0400);  // the link's target was not touched
}

}  // namespace
}  // namespace pg

namespace pg {
namespace {

// Rewritten unless the file holds the very bytes with the very mode; a link
// in its place is replaced, never written through.
TEST(WriteRunFileIfChanged, LeavesOnlyAnIdenticalFileInPlace) {
  pgtest::TempDir d;
  const std::string path = d / "php.ini";
  // The inode number shows whether the file was replaced, which equal bytes and modes cannot show.
  auto inode = [&] {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_ino;
  };
  ASSERT_TRUE(writeRunFileIfChanged(path, "a = 1\n", 0600));
  auto first = inode();
  ASSERT_TRUE(writeRunFileIfChanged(path, "a = 1\n", 0600));
  EXPECT_EQ(inode(), first);

  struct Case {
    const char* what;
    std::string text;
    int mode;
  };
  // The cases build on each other: each one differs from what the step before left, and the last
  // keeps the bytes and changes the mode alone.
  for (const Case& c : {Case{"other bytes", "a = 2\n", 0600}, Case{"longer", "a = 22\n", 0600},
                        Case{"other mode", "a = 22\n", 0644}}) {
    SCOPED_TRACE(c.what);
    auto before = inode();
    ASSERT_TRUE(writeRunFileIfChanged(path, c.text, c.mode));
    EXPECT_NE(inode(), before);
    EXPECT_EQ(pgtest::readFile(path), c.text);
    EXPECT_EQ(pgtest::modeOf(path), c.mode);
  }

  const std::string target = d / "target";
  // The target has the very bytes and mode that are written next, so a comparison that followed
  // the link would find nothing to do and leave the link in place.
  pgtest::writeFile(target, "a = 22\n", 0644);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  ASSERT_TRUE(writeRunFileIfChanged(path, "a = 22\n", 0644));
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(pgtest::readFile(target), "a = 22\n");
}

// The generic layer's long tasks ask the caller's stop check before they
// touch anything, and an unpacking past its limit fails with the caller's
// failure: the engine's interruption and disk-space rules reach them only so.
TEST(StopCheck, CopyPackAndUnpackAskItFirstAndStopWithItsFailure) {
  TempDir d;
  writeFile(d / "tree/site/index.php", "<?php echo 1;");
  int asked = 0;
  // Refuses at once and counts its calls; the total of 3 below means that copy, pack and unpack
  // asked once each and then gave up.
  const StopCheck stop = [&asked]() -> Status {
    ++asked;
    return fail(Error::plain("stopped for the test"));
  };
  const PackJudge all = [](std::string_view, bool) { return PackVerdict::kPack; };

  auto copied = copyTree(d / "tree", d / "copy", {}, stop);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), "stopped for the test");
  EXPECT_FALSE(fs::exists(d / "copy"));

  auto packed = packTrees(d / "tree", {"site"}, d / "stopped.tar.gz", all, stop);
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().text(), "stopped for the test");
  EXPECT_FALSE(fs::exists(d / "stopped.tar.gz"));

  // Packed without a stop check, this archive serves the remaining steps.
  ASSERT_TRUE(packTrees(d / "tree", {"site"}, d / "files.tar.gz", all));
  auto unpacked = untar(d / "files.tar.gz", d / "out", stop);
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().text(), "stopped for the test");
  EXPECT_FALSE(fs::exists(d / "out"));
  EXPECT_EQ(asked, 3);

  // Past the limit: the caller's failure, named after the archive's file.
  std::string named;
  // The one packed file has 13 bytes, well past the limit of 4. The callback both receives the
  // archive's name and supplies the error to return.
  const UnpackLimit limit{4, [&named](std::string_view archive) {
                            named = std::string(archive);
                            return Error::coded(15, "disk-space", "too much for the test");
                          }};
  auto over = untarWith(d / "files.tar.gz", d / "over", {"site/"}, limit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().slug(), "disk-space");
  // The callback is given the bare file name, not the path.
  EXPECT_EQ(named, "files.tar.gz");

  // The same archive and destination work without the check, so the earlier refusal came from the
  // check and not from the archive.
  ASSERT_TRUE(untar(d / "files.tar.gz", d / "out"));
  EXPECT_EQ(pgtest::readFile(d / "out/site/index.php"), "<?php echo 1;");
}

}  // namespace
}  // namespace pg
