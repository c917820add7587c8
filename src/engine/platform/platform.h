// The seam to the operating system.
//
// Everything that differs between Linux and macOS sits behind these few
// functions: where user data lives, the running executable, process identity
// and groups, starting a detached child, and volume statistics. The Linux
// versions are in proc-linux.cpp; a macOS file provides the same functions.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/errors.h"

namespace pg::platform {

inline constexpr const char* kPlatformWord = "linux";
// Opens an address in the user's browser when CORVANE_PLAYGROUND_BROWSER is unset.
inline constexpr const char* kDefaultOpener = "xdg-open";

// The folder that holds the home folder's default location.
std::string dataHome(const std::string& userHome);
// The running executable, absolute, with symbolic links resolved.
Result<std::string> executablePath();

}  // namespace pg::platform
