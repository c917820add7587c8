// The status of a playground as the commands print and answer it.
#pragma once

#include "cli/commands.h"
#include "engine/lifecycle.h"

namespace pg::cli {

// The status line and one line per recorded process, as printed in text mode.
std::string statusText(const PlaygroundStatus& s);
// Reads the status; prints it in text mode; the answer member "playground".
[[nodiscard]] Result<Answer> statusAnswer(Context& ctx, const Playground& p);

}  // namespace pg::cli
