// The program's two faces, as the dynamic loader sees them: a command loads
// none of the window's toolkit, the window opens its module and the toolkit
// with it, and a module that is missing or wrong is named in the error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/fixture_bundle.h"
#include "support/support.h"

namespace {

using pgtest::RunResult;

// The objects the loader initialised, by file name, from LD_DEBUG=libs.
std::set<std::string> initialised(const std::string& err) {
  std::set<std::string> names;
  std::string marker = "calling init: ";
  for (size_t at = err.find(marker); at != std::string::npos; at = err.find(marker, at)) {
    at += marker.size();
    std::string path = err.substr(at, err.find('\n', at) - at);
    names.insert(std::filesystem::path(path).filename());
  }
  return names;
}

// The program's own error line, among the loader's.
std::string errorLine(const std::string& err) {
  size_t at = err.starts_with("error: ") ? 0 : err.find("\nerror: ");
  if (at == std::string::npos) return "";
  if (at != 0) at++;
  return err.substr(at, err.find('\n', at) + 1 - at);
}

bool anyStartsWith(const std::set<std::string>& names, const std::string& prefix) {
  for (const auto& n : names) {
    if (n.starts_with(prefix)) return true;
  }
  return false;
}

// The file of a shared library this test process has loaded.
std::string loadedLibrary(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    auto slash = line.find('/');
    if (slash != std::string::npos && line.find("/" + name) != std::string::npos) return line.substr(slash);
  }
  return "";
}

class Faces : public ::testing::Test {
 protected:
  pgtest::TempDir dir{"faces"};
  pgtest::FixtureBundle fx{dir.path()};
  void SetUp() override {
#ifndef PG_WINDOW_MODULE
    GTEST_SKIP() << "built without the window";
#endif
    fx.make();
  }
  // The program at `exe` with no display, the loader's log on stderr.
  RunResult start(const std::string& exe, std::vector<std::string> args) {
    args.insert(args.begin(), exe);
    return pgtest::run(args, {{"CORVANE_PLAYGROUND_ROOT", fx.root},
                              {"CORVANE_PLAYGROUND_HOME", dir / "home"},
                              {"HOME", dir / "user"},
                              {"DISPLAY", ""},
                              {"WAYLAND_DISPLAY", ""},
                              {"LD_DEBUG", "libs"},
                              // The toolkit keeps what its start allocated to the
                              // process's end; a sanitizer build's leak check would
                              // report it as the program's.
                              {"ASAN_OPTIONS", "detect_leaks=0"}});
  }
};

TEST_F(Faces, ACommandLoadsNoToolkitTheWindowLoadsItThroughItsModule) {
  for (std::vector<std::string> command : {std::vector<std::string>{"--cli", "status"},
                                           {"--cli", "list", "--json"},
                                           {"--version"}}) {
    RunResult r = start(pgtest::programPath(), command);
    SCOPED_TRACE(command[0] + " " + (command.size() > 1 ? command[1] : ""));
    EXPECT_EQ(r.status, 0) << r.err;
    auto loaded = initialised(r.err);
    // The loader's log is there (libc is initialised in every run) ...
    EXPECT_TRUE(anyStartsWith(loaded, "libc.so")) << r.err;
    // ... and names nothing of the window.
    for (const char* lib : {"corvane-playground-window", "libgtk-3", "libgdk-3", "libwebkit2gtk",
                            "libjavascriptcoregtk", "libglib-2.0"}) {
      EXPECT_FALSE(anyStartsWith(loaded, lib)) << lib;
    }
  }

  RunResult window = start(pgtest::programPath(), {});
  EXPECT_EQ(window.status, 1);
  EXPECT_EQ(errorLine(window.err),
            "error: the window cannot open: there is no display (DISPLAY or WAYLAND_DISPLAY)\n")
      << window.err;
  auto loaded = initialised(window.err);
  for (const char* lib : {"corvane-playground-window.so", "libgtk-3.so", "libwebkit2gtk-4.1.so"}) {
    EXPECT_TRUE(anyStartsWith(loaded, lib)) << lib;
  }
}

// A program whose module is missing, no module, or lacks the entry says
// which file it tried and why, and runs nothing.
TEST_F(Faces, AMissingOrWrongModuleIsNamed) {
  std::string libz = loadedLibrary("libz.so");
  ASSERT_FALSE(libz.empty()) << "the test links zlib";
  struct Case {
    const char* name;
    std::string module;  // the file copied in as the module, or "" for none
    std::string content;
    std::string why;  // the end of the error line
  };
  const Case cases[] = {
      {"missing", "", "", ": cannot open shared object file: No such file or directory\n"},
      {"not a shared object", "", std::string(256, 'x'), ": invalid ELF header\n"},
      {"a shared object without the entry", libz, "", " has no corvane_playground_window_run\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pgtest::TempDir bin{"faces-bin"};
    std::filesystem::copy_file(pgtest::programPath(), bin / "corvane-playground");
    std::string module = bin / "corvane-playground-window.so";
    if (!c.module.empty()) std::filesystem::copy_file(c.module, module);
    if (!c.content.empty()) pgtest::writeFile(module, c.content);
    RunResult r = start(bin / "corvane-playground", {});
    EXPECT_EQ(r.status, 1);
    std::string last = errorLine(r.err);
    EXPECT_TRUE(last.starts_with("error: the window cannot open its module: ")) << last;
    EXPECT_NE(last.find(module), std::string::npos) << last;
    EXPECT_TRUE(last.ends_with(c.why)) << last;
    EXPECT_FALSE(anyStartsWith(initialised(r.err), "libgtk-3")) << r.err;
  }
}

}  // namespace
