#include "cli/cli.h"

namespace pg::cli {
int Main(const std::vector<std::string>&) { return 1; }
}  // namespace pg::cli
