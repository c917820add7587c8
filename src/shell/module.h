// The window module's one entry point.
//
// The window lives in a module of its own (corvane-playground-window.so, in
// the program's lib folder), linked against GTK and WebKitGTK the ordinary
// way. The program opens it only when the window is asked for: loaded,
// relocated and initialised at every start, the toolkit's hundred and more
// libraries cost each command-line run about a hundred milliseconds.
//
// The entry is plain C. The program carries a C++ runtime of its own,
// linked in; the module uses the shared one that the toolkit brings. No
// C++ object, allocation or exception passes between the two: only text.
#pragma once

#include <cstddef>

extern "C" {

// Called once with the text of a failure (not NUL-terminated).
typedef void (*corvane_playground_window_failed)(const char* text, size_t length, void* context);

// Runs the window for the root and home folders until the application has
// quit. Answers 0 when it ran; otherwise nonzero, after `failed` was called
// with why it could not run (no display, no toolkit).
int corvane_playground_window_run(const char* root, const char* home,
                                  corvane_playground_window_failed failed, void* context);
}

namespace pg::shell {
inline constexpr const char* kWindowEntry = "corvane_playground_window_run";
}  // namespace pg::shell
