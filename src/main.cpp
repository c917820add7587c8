// Picks the face: the command line when the first argument is --cli,
// otherwise the desktop window. The only place that exits.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--cli") {
    std::vector<std::string> args(argv + 2, argv + argc);
    return pg::cli::Main(args);
  }
  std::fprintf(stderr, "this build has no window; use --cli <command>\n");
  return 1;
}
