// Filling the toolkit's table; see toolkit.h.
#include "shell/toolkit.h"

#include <mutex>
#include <string>
#include <type_traits>

#include "engine/platform/platform.h"

namespace pg::shell {

namespace {

// WebKitGTK links GTK, GDK, GIO, GObject and GLib, so every function of the
// table is found through it.
constexpr const char* kToolkitLibrary = "libwebkit2gtk-4.1.so.0";

struct Loaded {
  Toolkit table;
  Status status = ok();
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

}  // namespace

Status loadToolkit() {
  static std::once_flag once;
  std::call_once(once, [] {
    Loaded& l = loaded();
    // Opened into the global scope, as a linked library would be: the
    // toolkit's own modules (input methods, image loaders, GIO extensions)
    // expect to find it there.
    auto handle = platform::openLibrary(kToolkitLibrary, platform::LibraryScope::kGlobal);
    if (!handle) {
      l.status = fail(handle.error().wrapf("the window cannot open its toolkit"));
      return;
    }
    platform::SymbolBinder bind(*handle);
#define PG_TOOLKIT_BIND(name) bind(l.table.name, #name);
    PG_TOOLKIT_FUNCTIONS(PG_TOOLKIT_BIND)
#undef PG_TOOLKIT_BIND
    if (!bind.missing().empty()) {
      l.status = fail(errorf("the window cannot use its toolkit: {} has no {}", kToolkitLibrary,
                             bind.missing()));
    }
  });
  return loaded().status;
}

const Toolkit& toolkit() {
  return loaded().table;
}

}  // namespace pg::shell
