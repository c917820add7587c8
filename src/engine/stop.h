// A request to stop an operation at its next safe point.
//
// The command line asks for it on its first Ctrl-C, SIGTERM or SIGHUP, the
// launcher when the user cancels an action or the application quits. Each
// operation's `Env` carries the token; the thread that runs the operation
// binds it (`StopScope`) so that the safe points deep in the engine
// (`interruption`, the fault-hook pauses) see it without every helper taking
// an `Env`. The state is a pair of lock-free atomics, so a signal handler may
// set it.
#pragma once

#include <atomic>
#include <memory>

namespace pg {

// The reason of a stop: a signal number, or this for a user's cancel.
inline constexpr int kStopCancelled = -1;

struct StopState {
  std::atomic<int> reason{0};     // 0: no stop asked for; the first reason stays
  std::atomic<bool> taken{false};  // a safe point has already failed for it
};

class StopToken {
 public:
  StopToken() = default;  // never asked to stop
  bool requested() const { return s_ && s_->reason.load() != 0; }
  int reason() const { return s_ ? s_->reason.load() : 0; }
  // True exactly once after a request: the first safe point fails, and the
  // failure path that follows runs without being stopped again.
  bool take() const { return requested() && !s_->taken.exchange(true); }
  // Whether a request waits for its safe point.
  bool waiting() const { return requested() && !s_->taken.load(); }

 private:
  friend class StopSource;
  explicit StopToken(std::shared_ptr<StopState> s) : s_(std::move(s)) {}
  std::shared_ptr<StopState> s_;
};

class StopSource {
 public:
  StopSource() : s_(std::make_shared<StopState>()) {}
  StopToken token() const { return StopToken(s_); }
  // Asks for a stop; a later reason does not replace the first. Answers
  // whether this call was the first.
  bool request(int reason) const {
    int none = 0;
    return s_->reason.compare_exchange_strong(none, reason);
  }
  bool requested() const { return s_->reason.load() != 0; }
  // Where a signal handler writes the signal's number.
  std::atomic<int>* slot() const { return &s_->reason; }

 private:
  std::shared_ptr<StopState> s_;
};

// Binds a token to the calling thread for as long as it lives (scopes nest;
// the outer one comes back).
class StopScope {
 public:
  explicit StopScope(const StopToken& token);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  StopToken token_;
  const StopToken* previous_;
};

// The token bound to the calling thread (one never asked to stop when none is).
const StopToken& currentStop();

}  // namespace pg
