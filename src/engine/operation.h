// The scaffold of the journaled operations.
//
// Every operation on an existing playground begins the same way: take its
// lock, read its record, recover whatever an interrupted operation left (which
// may put back the credentials file among others) and only then read the
// credentials it works with. openForOperation does that once for all of them.
// An operation that makes a playground gets its folder from
// allocatePlayground. Once an operation has begun its journal, a JournalGuard
// owns the failure path: unless the operation dismisses it, the guard stops
// whatever runs, closes the journal and records the playground as failed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/errors.h"
#include "engine/lock.h"
#include "engine/model.h"

namespace pg {

struct OpenOptions {
  // Runs once the lock is held and the record read, before any recovery; its
  // failure is the operation's, and nothing has changed then.
  std::function<Status(const Config&)> check;
  // The credentials must be readable before the recovery as well (they are
  // always read again after it).
  bool credentialsFirst = true;
  // Without credentials (an operation that reads them only when it needs them).
  bool credentials = true;
};

struct Opened {
  Lock lock;
  Config config;
  std::optional<Credentials> credentials;  // set unless OpenOptions::credentials is false
};

// Takes the playground's lock for `action`, reads its record, recovers an
// interrupted operation and reads the credentials.
[[nodiscard]] Result<Opened> openForOperation(Playground& p, std::string_view action,
                                              const OpenOptions& options = {});

struct Allocated {
  Playground playground;
  Lock lock;  // held for "create"
};
// A new playground folder in the home folder, made exclusively (an identifier
// drawn twice, here or by another process at the same moment, never shares a
// folder), with its run folder and its lock held for "create". No record yet;
// a folder this made is removed again when its run folder or lock fails.
[[nodiscard]] Result<Allocated> allocatePlayground(const Env& env);

// The record of a playground being made (state "creating"), its journal
// begun as a "create" at `firstStep`, which p also notes as its last step.
// Not saved yet.
Config newPlaygroundRecord(Playground& p, std::string_view name, std::string_view start,
                           std::string_view release, long long sequence,
                           std::string_view firstStep);

// The state a playground rests in when no operation runs on it and it is not
// running: "stopped" once it was created completely, else "failed".
std::string restingState(const Playground& p);

// How an operation that replaces a playground's data in place is undone.
// The data from before is set aside (moveAside) and `before` is the record
// from before the operation began. On the failure path, once the processes
// are stopped, `putBack` runs. When it succeeds, the record from before is
// saved without a journal, in its resting state. When it does not, the
// record from before is saved "failed" with the journal as it stood when
// the undo was registered: the next operation's recovery tries again, and no
// start throws the aside folder away meanwhile. `failure` turns the
// operation's failure and put back's outcome into the failure to answer.
struct Undo {
  Config before;
  std::function<Status()> putBack;
  std::function<Error(const Error& cause, const Status& putBack)> failure;
  // When put back fails, keep the journal as it stands at the failure (its
  // last step included) and leave the operation's own record as it is: for
  // an operation whose caller carries on with that record (a recovery that
  // journals what is left to do).
  bool keepCurrentJournal = false;
};

// The failure path of a journaled operation, written once. Armed from the
// moment the operation's journal is begun; dismiss() once it succeeded or
// ended in a state of its own. Without an undo the playground is left
// "failed" with its journal closed.
class JournalGuard {
 public:
  JournalGuard(Playground& p, Config& c) : p_(p), c_(c) {}
  JournalGuard(const JournalGuard&) = delete;
  JournalGuard& operator=(const JournalGuard&) = delete;
  ~JournalGuard();

  void dismiss() { armed_ = false; }
  // From now on a failure is undone by `undo`; the journal kept when the
  // put back fails is the one the record holds now.
  void undoWith(Undo undo);
  // Runs the failure path now (once) and answers the failure to return.
  [[nodiscard]] std::unexpected<Error> failWith(const Error& err);

 private:
  Error abandon(const Error& err);

  Playground& p_;
  Config& c_;
  std::optional<Undo> undo_;
  std::optional<Operation> journal_;  // the journal an undo keeps when it cannot put back
  bool armed_ = true;
};

}  // namespace pg
