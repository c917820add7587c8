// The desktop window: one GTK window whose web view shows the launcher page
// and binds the launcher's App and the automation object Test to it.
#pragma once

#include <string>

#include "engine/errors.h"

namespace pg::shell {

// Runs the window for the given root and home folders until the application
// has quit. A failure means the window could not run at all (no display).
[[nodiscard]] Status run(const std::string& root, const std::string& home);

}  // namespace pg::shell
