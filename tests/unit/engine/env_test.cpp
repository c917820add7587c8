#include "engine/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/fs.h"
#include "engine/platform/platform.h"
#include "support/support.h"

namespace pg {
namespace {

using pgtest::ScopedEnv;

TEST(DefaultHome, VariableWinsAndIsMadeAbsolute) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  {
    ScopedEnv h("CORVANE_PLAYGROUND_HOME", "rel/home");
    EXPECT_EQ(*DefaultHome(), std::string(cwd) + "/rel/home");
  }
  {
    ScopedEnv h("CORVANE_PLAYGROUND_HOME", "/abs/./home/");
    EXPECT_EQ(*DefaultHome(), "/abs/home");
  }
}

TEST(DefaultHome, EmptyVariableIsUnsetAndXdgIsHonoured) {
  ScopedEnv h("CORVANE_PLAYGROUND_HOME", "");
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
  EXPECT_EQ(rootForExecutable(app + "/MacOS/launcher"), app + "/Resources");
  std::string bundleJson = app + "/Resources/bundle/bundle.json";
  ::unlink(bundleJson.c_str());
  ::rmdir((app + "/Resources/bundle").c_str());
  EXPECT_EQ(rootForExecutable(app + "/MacOS/launcher"), app);
  EXPECT_EQ(rootForExecutable("/x/build/corvane-playground"), "/x");
}

TEST(NewEnv, FillsTheThreeFolders) {
  Env env = NewEnv("/r", "/h", nullptr);
  EXPECT_EQ(env.Bundle, "/r/bundle");
  EXPECT_EQ(env.Runtime, "/r/runtime/" + Platform() + "-" + Arch());
  EXPECT_EQ(env.Home, "/h");
  EXPECT_EQ(env.mariadbd(), env.Runtime + "/mariadb/bin/mariadbd");
  EXPECT_EQ(env.exportRule("export-table-rules.json"), "/r/bundle/update/export-table-rules.json");
  EXPECT_EQ(Platform(), "linux");
}

}  // namespace
}  // namespace pg
