// The command-line face: `<program> --cli <command> [id] [options]`.
#pragma once

#include <string>
#include <vector>

namespace pg::cli {

// Runs one command with the arguments after --cli; returns the exit status.
int Main(const std::vector<std::string>& args);

}  // namespace pg::cli
