/*
 * Checks how the engine finds its folders: the home, the root that holds the bundle, the window
 * module and the cache. The default lookups depend on environment variables, which ScopedEnv sets
 * for the length of a block, while the lookups that start from an executable's path run on small
 * trees made in a temporary folder. Most of these rules are an order of preference, so several
 * cases put two candidates in place and check which one wins. The last test checks how an Env puts
 * its paths together from a root and a home.
 */
#include "engine/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/dbtemplate.h"
#include "base/fs.h"
#include "engine/platform/platform.h"
#include "support/support.h"

namespace pg {
namespace {

using pgtest::ScopedEnv;

TEST(DefaultHome, VariableWinsAndIsMadeAbsolute) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  {
    // A relative value is joined to the current folder; the inner block ends this setting before
    // the next one begins.
    ScopedEnv h("CORVANE_PLAYGROUND_HOME", "rel/home");
    EXPECT_EQ(*DefaultHome(), std::string(cwd) + "/rel/home");
  }
  {
    // An absolute value is tidied as well: the "." step and the closing slash go.
    ScopedEnv h("CORVANE_PLAYGROUND_HOME", "/abs/./home/");
    EXPECT_EQ(*DefaultHome(), "/abs/home");
  }
}

TEST(DefaultHome, EmptyVariableIsUnsetAndXdgIsHonoured) {
  ScopedEnv h("CORVANE_PLAYGROUND_HOME", "");
  // HOME is fixed so that the expected paths do not depend on who runs the test.
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv x("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(*DefaultHome(), "/home/someone/.local/share/Corvane Playground");
  }
  {
    ScopedEnv x("XDG_DATA_HOME", "/data");
    EXPECT_EQ(*DefaultHome(), "/data/Corvane Playground");
  }
}

TEST(DefaultRoot, VariableOrExecutableFolder) {
  {
    ScopedEnv r("CORVANE_PLAYGROUND_ROOT", "/opt/pg/");
    EXPECT_EQ(*DefaultRoot(), "/opt/pg");
  }
  // Empty counts as unset here too, so the root comes from the running program.
  ScopedEnv r("CORVANE_PLAYGROUND_ROOT", "");
  auto root = DefaultRoot();
  ASSERT_TRUE(root);
  // The test binary lives in the build folder; its parent is the root.
  EXPECT_EQ(*root, dirName(dirName(*platform::executablePath())));
}

TEST(RootForExecutable, ApplicationPackageRule) {
  pgtest::TempDir d;
  std::string app = d / "X.app/Contents";
  pgtest::writeFile(app + "/MacOS/launcher", "#", 0755);
  pgtest::writeFile(app + "/Resources/bundle/bundle.json", "{}");
  // The bundle in Resources makes Resources the root.
  EXPECT_EQ(rootForExecutable(app + "/MacOS/launcher"), app + "/Resources");
  std::string bundleJson = app + "/Resources/bundle/bundle.json";
  ::unlink(bundleJson.c_str());
  ::rmdir((app + "/Resources/bundle").c_str());
  // With that bundle gone the general rule applies: the parent of the folder that holds the
  // executable, here Contents.
  EXPECT_EQ(rootForExecutable(app + "/MacOS/launcher"), app);
  // Nothing exists at this path, and the fallback still answers from the path alone.
  EXPECT_EQ(rootForExecutable("/x/build/corvane-playground"), "/x");
}

// Fake trees: which folders hold a bundle, and the root each executable gets.
TEST(RootForExecutable, DevelopmentTreeOwnTreeAndInstalledPrefix) {
  struct Case {
    const char* name;
    std::vector<std::string> bundles;  // folders (under the tree) that hold bundle/
    std::string exe;                   // the executable, under the tree
    std::string root;                  // the expected root, under the tree
  };
  // The order these rows fix, for usr/bin/corvane-playground: a bundle in usr comes first, then
  // one in usr/lib/corvane-playground, and with neither the answer is usr. The prefix is taken
  // from the executable's own path, so a bundle under usr/local is not looked at, and a moved
  // prefix works like /usr.
  const Case cases[] = {
      {"build folder beside the bundle", {"src"}, "src/build/corvane-playground", "src"},
      {"own tree", {"opt/pg"}, "opt/pg/bin/corvane-playground", "opt/pg"},
      {"installed into /usr",
       {"usr/lib/corvane-playground"},
       "usr/bin/corvane-playground",
       "usr/lib/corvane-playground"},
      {"installed into a moved prefix",
       {"home/u/pfx/lib/corvane-playground"},
       "home/u/pfx/bin/corvane-playground",
       "home/u/pfx/lib/corvane-playground"},
      {"the folder beside wins over the installed place",
       {"usr", "usr/lib/corvane-playground"},
       "usr/bin/corvane-playground",
       "usr"},
      {"a bundle in another prefix is not taken",
       {"usr/local/lib/corvane-playground"},
       "usr/bin/corvane-playground",
       "usr"},
      {"an installed folder without a bundle is not taken",
       {},
       "usr/bin/corvane-playground",
       "usr"},
      {"the package rule still comes first",
       {"X.app/Contents/Resources", "X.app/Contents"},
       "X.app/Contents/MacOS/launcher",
       "X.app/Contents/Resources"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, so a bundle left by one row cannot decide the next.
    pgtest::TempDir d;
    for (const std::string& b : c.bundles) pgtest::writeFile(d / (b + "/bundle/bundle.json"), "{}");
    // Only the bundle decides: a runtime folder alone makes no root.
    pgtest::writeFile(d / "usr/share/corvane-playground/runtime/x", "");
    pgtest::writeFile(d / c.exe, "#", 0755);
    EXPECT_EQ(rootForExecutable(d / c.exe), d / c.root);
  }
}

// Fake trees: where the window module lies, and the file each executable
// opens (or names when it is missing).
TEST(WindowModuleFor, LibFolderThenBesideTheProgram) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // files made under the tree
    std::string exe;                 // the executable, under the tree
    std::string module;              // the expected file, under the tree
  };
  const std::string so = kWindowModule;
  // A module that exists in the lib folder wins, then one beside the program. When neither exists
  // the answer is still a path: the lib folder's if this prefix has a lib/corvane-playground,
  // otherwise the one beside, so an error can name the place where the file belongs.
  const Case cases[] = {
      {"installed into a prefix",
       {"usr/lib/corvane-playground/modules/" + so},
       "usr/bin/corvane-playground",
       "usr/lib/corvane-playground/modules/" + so},
      {"a build tree: beside the program", {"src/build/" + so}, "src/build/corvane-playground", "src/build/" + so},
      {"an own tree with the module beside the program",
       {"opt/pg/bin/" + so},
       "opt/pg/bin/corvane-playground",
       "opt/pg/bin/" + so},
      {"the lib folder wins over a copy beside",
       {"p/lib/corvane-playground/modules/" + so, "p/bin/" + so},
       "p/bin/corvane-playground",
       "p/lib/corvane-playground/modules/" + so},
      {"a module of another prefix is not taken",
       {"usr/local/lib/corvane-playground/modules/" + so},
       "usr/bin/corvane-playground",
       "usr/bin/" + so},
      {"missing from an installation: the lib folder's file is named",
       {"usr/lib/corvane-playground/bundle/bundle.json"},
       "usr/bin/corvane-playground",
       "usr/lib/corvane-playground/modules/" + so},
      {"missing from a build tree: the file beside is named", {}, "b/corvane-playground", "b/" + so},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pgtest::TempDir d;
    // Empty files do, because the lookup goes by presence and not by content.
    for (const std::string& f : c.files) pgtest::writeFile(d / f, "");
    pgtest::writeFile(d / c.exe, "#", 0755);
    EXPECT_EQ(windowModuleFor(d / c.exe), d / c.module);
  }
}

// The desktop cache is used only when the Env's home equals the default home worked out from the
// variables of the moment.
TEST(CacheDir, DesktopCacheForTheDefaultHomeOtherwiseInsideTheHome) {
  ScopedEnv home("HOME", "/home/u");
  struct Case {
    const char* name;
    const char* xdgData;   // XDG_DATA_HOME, or unset
    const char* xdgCache;  // XDG_CACHE_HOME, or unset
    std::string home;      // Env's home folder
    std::string cache;     // the expected cache folder
  };
  // With XDG_DATA_HOME at /d the default home is /d/Corvane Playground, so a home under
  // /home/u/.local/share no longer matches and gets its own cache folder, although XDG_CACHE_HOME
  // is set.
  const Case cases[] = {
      {"default home, no XDG", nullptr, nullptr, "/home/u/.local/share/Corvane Playground",
       "/home/u/.cache/corvane-playground"},
      {"XDG_CACHE_HOME", nullptr, "/c", "/home/u/.local/share/Corvane Playground",
       "/c/corvane-playground"},
      {"a relative XDG_CACHE_HOME is ignored", nullptr, "rel",
       "/home/u/.local/share/Corvane Playground", "/home/u/.cache/corvane-playground"},
      {"default home under XDG_DATA_HOME", "/d", "/c", "/d/Corvane Playground",
       "/c/corvane-playground"},
      {"the old default is no longer the default home", "/d", "/c",
       "/home/u/.local/share/Corvane Playground", "/home/u/.local/share/Corvane Playground/cache"},
      {"a home of its own keeps its cache", nullptr, "/c", "/tmp/h", "/tmp/h/cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be in place before cacheDir runs, since it decides which home is the default; a null
    // value leaves the variable unset.
    ScopedEnv d("XDG_DATA_HOME", c.xdgData);
    ScopedEnv x("XDG_CACHE_HOME", c.xdgCache);
    EXPECT_EQ(cacheDir(NewEnv("/r", c.home, nullptr)), c.cache);
  }
}

TEST(NewEnv, FillsTheThreeFolders) {
  Env env = NewEnv("/r", "/h", nullptr);
  EXPECT_EQ(env.Bundle, "/r/bundle");
  // Built from Platform() and Arch() so that the test holds on any processor.
  EXPECT_EQ(env.Runtime, "/r/runtime/" + Platform() + "-" + Arch());
  EXPECT_EQ(env.Home, "/h");
  EXPECT_EQ(env.mariadbd(), env.Runtime + "/mariadb/bin/mariadbd");
  EXPECT_EQ(env.exportRule("export-table-rules.json"), "/r/bundle/update/export-table-rules.json");
  EXPECT_EQ(Platform(), "linux");
}

}  // namespace
}  // namespace pg
