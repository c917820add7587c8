// The launcher's action runner: where every page call runs, and the table of
// the actions under way.
//
// A page call never gets a thread of its own: it is posted to a small pool
// (the action lane, a few workers, for anything that may take long or wait
// on a dialog) or to the light lane (one worker, for the quick answers the
// page keeps asking for while actions run: Overview, Cancel, sign-in
// details), or, for the page's Quit, to a lane of its own: a quit waits for
// every action and stops every playground, and the page must still get its
// Overview answers meanwhile. So a burst of calls never makes more threads than the pool has,
// and quitting knows every thread that may be inside the engine.
//
// The table maps a playground ID (or "(new)" while one is made) to the
// action word under way and its stop source. An entry exists exactly while
// its `Claim` lives: the claim's destructor erases it and reports "changed"
// on every path, an exception's included, so no playground stays busy after
// a fault. `cancel` asks an entry's operation to stop at its next safe point
// (it then takes its failure path); `quiesce` refuses new work, asks every
// entry to stop and waits until the table is empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/errors.h"
#include "engine/stop.h"

namespace pg::launcher {

class Runner {
 public:
  enum class Lane { kAction, kLight, kQuit };

  // `changed` is called (outside the runner's lock) whenever the table changed.
  explicit Runner(size_t actionWorkers = 4, std::function<void()> changed = {});
  ~Runner();  // refuses new work, finishes what is queued, joins the workers
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The threads the runner may have at most (the pool, the light lane, the
  // quit's lane).
  size_t threads() const { return actionWorkers_ + 2; }

  // Queues work on a lane. False once the runner is closed: the work is not
  // run and the caller answers the refusal itself.
  [[nodiscard]] bool post(Lane lane, std::function<void()> work);

  // One entry of the table, held for the length of one action.
  class Claim {
   public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    ~Claim();
    const std::string& key() const { return key_; }
    // The token the action's Env carries.
    const StopToken& stop() const { return token_; }

   private:
    friend class Runner;
    Claim(Runner* r, std::string key, StopToken token)
        : runner_(r), key_(std::move(key)), token_(std::move(token)) {}
    Runner* runner_;
    std::string key_;
    StopToken token_;
  };

  // Enters key with the action word. Refused, with the word of the action
  // under way, when the key is taken; refused with `quitting` once the
  // runner is quiescing. A claim taken under `inherit` shares its stop
  // source, so that a cancel of the first part of a chained action (a
  // creation, then the start of what it made) also stops the second.
  struct Refusal {
    std::string busyWith;  // the action under way; empty when quitting
  };
  std::optional<Claim> claim(const std::string& key, std::string_view action, Refusal* refused,
                             const StopToken* inherit = nullptr);

  // Asks the action under `key` to stop. False when nothing runs under it.
  bool cancel(const std::string& key);

  std::map<std::string, std::string> snapshot() const;

  // Refuses new claims and posts from now on, asks every entry to stop, and
  // waits until the table is empty or `limit` has passed. Every `every`
  // while it still waits, `waiting` is told what (key → action word).
  // Answers whether the table is empty.
  bool quiesce(std::chrono::milliseconds limit, std::chrono::milliseconds every,
               const std::function<void(const std::map<std::string, std::string>&)>& waiting);
  bool closed() const;

  // Closes the lanes and joins their workers once their queues are done.
  // Never call it from a worker.
  void join();

  // Runs one body under the handler every action runs in: any exception
  // becomes `onFault(message)`, instead of ending the thread and with it the
  // application.
  template <class F, class G>
  static auto guarded(F&& f, G&& onFault) -> decltype(f());

 private:
  struct Entry {
    std::string action;
    StopSource stop;
  };
  struct LaneState {
    std::deque<std::function<void()>> queue;
    std::vector<std::thread> workers;
  };

  void release(const std::string& key);
  void work(LaneState& lane);

  const size_t actionWorkers_;
  std::function<void()> changed_;

  mutable std::mutex mu_;
  std::condition_variable wake_;  // work queued or the runner closed
  std::condition_variable idle_;  // an entry left the table
  std::map<std::string, Entry> table_;
  bool quitting_ = false;  // no new claims
  bool closed_ = false;    // no new posts
  bool joined_ = false;
  LaneState action_;
  LaneState light_;
  LaneState quit_;
};

// The message of an exception caught by the handler.
std::string describeException(std::exception_ptr e);

template <class F, class G>
auto Runner::guarded(F&& f, G&& onFault) -> decltype(f()) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    return std::forward<G>(onFault)(describeException(std::current_exception()));
  }
}

}  // namespace pg::launcher
