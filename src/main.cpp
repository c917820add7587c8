// Picks the face: the command line when the first argument is --cli,
// otherwise the desktop window. The only place that exits.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "engine/env.h"
#ifdef PG_WITH_WINDOW
#include "shell/window.h"
#endif

namespace {

int failed(const pg::Error& err) {
  std::fprintf(stderr, "error: %s\n", err.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--cli") {
    std::vector<std::string> args(argv + 2, argv + argc);
    return pg::cli::Main(args);
  }
  // What a packaged program is asked first on Linux; the window would
  // otherwise take it for a start.
  if (argc == 2 && std::string(argv[1]) == "--version") return pg::cli::Main({"--version"});
  auto root = pg::DefaultRoot();
  if (!root) return failed(root.error());
  auto home = pg::DefaultHome();
  if (!home) return failed(home.error());
#ifdef PG_WITH_WINDOW
  if (auto st = pg::shell::run(*root, *home); !st) return failed(st.error());
  return 0;
#else
  return failed(pg::Error::plain("this build has no window; use --cli <command>"));
#endif
}
