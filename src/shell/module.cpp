// The module's entry: the window's run, with its failure handed back as
// text and nothing thrown across the C boundary.
#include "shell/module.h"

#include <exception>
#include <string>

#include "shell/window.h"

extern "C" __attribute__((visibility("default"))) int corvane_playground_window_run(
    const char* root, const char* home, corvane_playground_window_failed failed, void* context) {
  std::string why;
  try {
    if (auto st = pg::shell::run(root, home); !st) why = st.error().text();
  } catch (const std::exception& e) {
    why = std::string("the window failed: ") + e.what();
  } catch (...) {
    why = "the window failed";
  }
  if (why.empty()) return 0;
  if (failed != nullptr) failed(why.data(), why.size(), context);
  return 1;
}
