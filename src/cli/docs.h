// The shell completions and the manual page, made from the command table at
// build time (see src/cli/tool/ and cmake/cli-docs.cmake).
#pragma once

#include <string>

namespace pg::cli {

std::string bashCompletion();
std::string zshCompletion();
std::string fishCompletion();
// corvane-playground(1) in the man macros.
std::string manPage();

}  // namespace pg::cli
