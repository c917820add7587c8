// Opening libarchive; see archive_lib.h.
#include "base/archive_lib.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <type_traits>

#include "engine/platform/platform.h"

namespace pg {

namespace {

// Fills the function table once per process and keeps it beside the outcome. Both public functions
// go through load, which binds on the first call. archiveReady reports a failure as a value, while
// archiveLib prints it and exits.
struct Loaded {
  ArchiveLib table;
  Status status = ok();
};

Loaded& load() {
  static Loaded l;
  static std::once_flag once;
  std::call_once(once, [] {
    auto handle = platform::openLibrary(platform::kArchiveLibrary);
    if (!handle) {
      // The lambda returns normally, so the once flag counts as done: a failed opening is kept,
      // not retried.
      l.status = fail(handle.error().wrapf("the archive library could not be loaded"));
      return;
    }
    platform::SymbolBinder bind(*handle);
#define PG_ARCHIVE_BIND(name) bind(l.table.name, #name);
    PG_ARCHIVE_FUNCTIONS(PG_ARCHIVE_BIND)
#undef PG_ARCHIVE_BIND
    if (!bind.missing().empty()) {
      l.status = fail(errorf("the archive library could not be loaded: {} has no {}",
                             platform::kArchiveLibrary, bind.missing()));
    }
  });
  return l;
}

}  // namespace

Status archiveReady() {
  return load().status;
}

const ArchiveLib& archiveLib() {
  const Loaded& l = load();
  if (!l.status) {
    std::fprintf(stderr, "error: %s\n", l.status.error().text().c_str());
    std::exit(1);
  }
  return l.table;
}

}  // namespace pg
