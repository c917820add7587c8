// Picks the face: the command line when the first argument is --cli,
// otherwise the desktop window, opened from its module (shell/module.h).
// The only place that exits.
//
// --help, -h and --version answer as the command line does: they are what
// people type first, often where there is no display, and must not start
// the window.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "engine/env.h"
#include "engine/platform/platform.h"
#ifdef PG_WITH_WINDOW
#include "shell/module.h"
#endif

namespace {

int failed(const pg::Error& err) {
  std::fprintf(stderr, "error: %s\n", err.text().c_str());
  return 1;
}

#ifdef PG_WITH_WINDOW
// Opens the window module found for this program and runs the window. The
// module is opened into the global scope, as a linked library would be:
// the toolkit's own modules (input methods, image loaders, GIO extensions)
// expect to find the toolkit there.
pg::Status runWindow(const std::string& root, const std::string& home) {
  auto exe = pg::platform::executablePath();
  if (!exe) return pg::fail(exe.error().wrapf("the window cannot find its module"));
  std::string module = pg::windowModuleFor(*exe);
  auto library = pg::platform::openLibrary(module.c_str(), pg::platform::LibraryScope::kGlobal);
  if (!library) return pg::fail(library.error().wrapf("the window cannot open its module"));
  decltype(&corvane_playground_window_run) run = nullptr;
  pg::platform::SymbolBinder bind(*library);
  bind(run, pg::shell::kWindowEntry);
  if (run == nullptr) {
    return pg::fail(pg::errorf("the window cannot open its module: {} has no {}", module,
                               pg::shell::kWindowEntry));
  }
  std::string why;
  auto failed = +[](const char* text, size_t length, void* context) {
    static_cast<std::string*>(context)->assign(text, length);
  };
  if (run(root.c_str(), home.c_str(), failed, &why) != 0) return pg::fail(pg::Error::plain(why));
  return pg::ok();
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--cli") {
    std::vector<std::string> args(argv + 2, argv + argc);
    return pg::cli::Main(args);
  }
  if (argc >= 2) {
    std::string first = argv[1];
    if (first == "--help" || first == "-h" || first == "--version") {
      std::vector<std::string> args(argv + 1, argv + argc);
      return pg::cli::Main(args);
    }
  }
  auto root = pg::DefaultRoot();
  if (!root) return failed(root.error());
  auto home = pg::DefaultHome();
  if (!home) return failed(home.error());
#ifdef PG_WITH_WINDOW
  if (auto st = runWindow(*root, *home); !st) return failed(st.error());
  return 0;
#else
  return failed(pg::Error::plain("this build has no window; use --cli <command>"));
#endif
}
