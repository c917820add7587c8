// Writes the shell completions and the manual page into the folder given,
// at build time: `cli-docs <folder>`.
#include <cstdio>
#include <string>
#include <utility>

#include "cli/docs.h"
#include "base/fs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cli-docs <folder>\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::pair<const char*, std::string> files[] = {
      {"corvane-playground.bash", pg::cli::bashCompletion()},
      {"_corvane-playground", pg::cli::zshCompletion()},
      {"corvane-playground.fish", pg::cli::fishCompletion()},
      {"corvane-playground.1", pg::cli::manPage()},
  };
  for (const auto& [name, text] : files) {
    if (auto s = pg::writeFileAtomic(dir + "/" + name, text, 0644, ".tmp", false); !s) {
      std::fprintf(stderr, "cli-docs: %s\n", s.error().text().c_str());
      return 1;
    }
  }
  return 0;
}
