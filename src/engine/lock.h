// The playground lock and the operation journal.
//
// run/lock is a record naming the process that holds the playground:
//   { "owner": "<launcher-id>", "pid": 1234, "started": "<start identity>", "action": "start" }
// It is taken by writing the whole record to a unique file in run/ and
// link()ing that to run/lock, which fails atomically when a lock exists; so no
// reader ever sees an empty lock. A lock whose process no longer runs (or whose
// number now belongs to another process) is stale and removed by the next
// taker.
//
// The journal is Config.operation: begin() writes the operation's identity,
// step() the step about to run, finish() clears it with the new state. A
// record with an operation and no live lock is an interrupted operation.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "engine/errors.h"
#include "engine/model.h"

namespace pg {

// A held lock; released (run/lock removed, failures ignored) by release() or
// when destroyed.
class Lock {
 public:
  Lock() = default;
  explicit Lock(std::string path, std::string named = {})
      : path_(std::move(path)), named_(std::move(named)) {}
  Lock(Lock&& o) noexcept
      : path_(std::exchange(o.path_, {})), named_(std::exchange(o.named_, {})) {}
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { release(); }
  void release();
  bool held() const { return !path_.empty(); }

 private:
  std::string path_;
  std::string named_;  // the holder named by a file name (a full disk)
};

// The prefix of the run/ file that names a lock's holder when the disk had
// no room for its record: "lock.held.<pid>.<start identity in hex>", a hard
// link of the empty run/lock.
inline constexpr std::string_view kHeldPrefix = "lock.held.";

// Takes the playground's lock for the named action.
[[nodiscard]] Result<Lock> lock(Playground& p, std::string_view action);

// `flush` as for Playground::saveConfig: an operation whose journal buys
// nothing after a power loss (a start: it changes nothing that recovery
// would have to undo, and no server outlives the loss) writes it kWhole.
// The journal begins at step "lock", or at `firstStep` for an operation
// whose first step follows at once, with nothing done in between: one write
// instead of two.
[[nodiscard]] Status begin(Playground& p, Config& c, std::string_view name, std::string_view state,
                           Playground::Flush flush = Playground::Flush::kDurable,
                           std::string_view firstStep = "lock");
// A step that could not be journaled fails: a record that does not say
// where the operation is cannot be recovered from, so the operation stops
// there (its failure path closes the journal as far as it can).
[[nodiscard]] Status step(Playground& p, Config& c, std::string_view name,
                          Playground::Flush flush = Playground::Flush::kDurable);
[[nodiscard]] Status finish(Playground& p, Config& c, std::string_view state,
                            Playground::Flush flush = Playground::Flush::kDurable);

// Writes run/reserve (2 MiB of zeros) so that a stop works on a full disk.
void reserve(const Playground& p);

}  // namespace pg
