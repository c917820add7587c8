/*
 * Keeps a per-thread pointer to the innermost live scope's token.
 */
#include "engine/stop.h"

namespace pg {

namespace {
const StopToken kNever;
thread_local const StopToken* bound = nullptr;
}  // namespace

// Binds the member copy, so the caller's token may go first.
StopScope::StopScope(const StopToken& token) : token_(token), previous_(bound) {
  bound = &token_;
}

StopScope::~StopScope() {
  bound = previous_;
}

const StopToken& currentStop() {
  return bound ? *bound : kNever;
}

}  // namespace pg
