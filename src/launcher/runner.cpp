/*
 * Runs posted jobs on three queues with worker threads of their own, and keeps a table of keyed
 * actions that can be asked to stop. One mutex guards the queues, the table and the flags; jobs
 * and the callbacks run with it released, so they may call back into the runner. A job takes a
 * claim, works under its token, and the claim's destructor frees the key. For shutdown, `quiesce`
 * empties the table of actions, while `join` drains the queues and ends the threads.
 */
#include "launcher/runner.h"

#include <exception>
#include <typeinfo>
#include <utility>

namespace pg::launcher {

std::string describeException(std::exception_ptr e) {
  try {
    // Rethrowing a null pointer is undefined, so null falls through to the fixed text, as does an
    // exception not derived from `std::exception`.
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "an unexpected fault";
}

// A count of 0 becomes 1, as an action lane without workers would never run its queue; that gives
// three threads in all, the default of 4 gives six.
Runner::Runner(size_t actionWorkers, std::function<void()> changed)
    : actionWorkers_(actionWorkers == 0 ? 1 : actionWorkers), changed_(std::move(changed)) {
  for (size_t i = 0; i < actionWorkers_; ++i) {
    action_.workers.emplace_back([this] { work(action_); });
  }
  light_.workers.emplace_back([this] { work(light_); });
  quit_.workers.emplace_back([this] { work(quit_); });
}

Runner::~Runner() {
  join();
}

bool Runner::post(Lane lane, std::function<void()> work) {
  {
    std::lock_guard g(mu_);
    if (closed_) return false;
    LaneState& to = lane == Lane::kLight ? light_ : lane == Lane::kQuit ? quit_ : action_;
    to.queue.push_back(std::move(work));
  }
  // The lanes share one condition variable, so waking a single thread could pick a worker of
  // another lane, which would sleep again and leave the job waiting.
  wake_.notify_all();
  return true;
}

void Runner::work(LaneState& lane) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      wake_.wait(lk, [&] { return !lane.queue.empty() || closed_; });
      // The queue is tested rather than `closed_`, so work accepted before closing still runs.
      if (lane.queue.empty()) return;
      job = std::move(lane.queue.front());
      lane.queue.pop_front();
    }
    // A job answers its own faults; this only keeps a fault in one from
    // ending the worker, and with it the application.
    try {
      job();
    } catch (...) {
    }
  }
}

void Runner::join() {
  {
    std::lock_guard g(mu_);
    if (joined_) return;
    joined_ = true;
    closed_ = true;
  }
  wake_.notify_all();
  // Joined without the mutex, which the workers need to drain their queues.
  for (LaneState* lane : {&action_, &light_, &quit_}) {
    for (auto& t : lane->workers) {
      if (t.joinable()) t.join();
    }
  }
}

bool Runner::closed() const {
  std::lock_guard g(mu_);
  return closed_ || quitting_;
}

// ---- the table ----------------------------------------------------------------

Runner::Claim::Claim(Claim&& other) noexcept
    : runner_(std::exchange(other.runner_, nullptr)),
      key_(std::move(other.key_)),
      token_(std::move(other.token_)) {}

Runner::Claim::~Claim() {
  // A moved-from claim has a null runner, so the key is released once.
  if (runner_) runner_->release(key_);
}

std::optional<Runner::Claim> Runner::claim(const std::string& key, std::string_view action,
                                           Refusal* refused, const StopToken* inherit) {
  StopToken token;
  {
    std::lock_guard g(mu_);
    if (quitting_) {
      if (refused) refused->busyWith.clear();
      return std::nullopt;
    }
    if (auto it = table_.find(key); it != table_.end()) {
      if (refused) refused->busyWith = it->second.action;
      return std::nullopt;
    }
    Entry e{std::string(action), StopSource()};
    // A chained part takes over a stop asked of the part before it.
    if (inherit && inherit->requested()) e.stop.request(inherit->reason());
    // Taken before the entry is moved into the table.
    token = e.stop.token();
    table_.emplace(key, std::move(e));
  }
  if (changed_) changed_();
  return Claim(this, key, std::move(token));
}

void Runner::release(const std::string& key) {
  {
    std::lock_guard g(mu_);
    table_.erase(key);
  }
  idle_.notify_all();
  if (changed_) {
    // Reporting must not undo the release: it has happened already.
    try {
      changed_();
    } catch (...) {
    }
  }
}

bool Runner::cancel(const std::string& key) {
  std::lock_guard g(mu_);
  auto it = table_.find(key);
  if (it == table_.end()) return false;
  // The entry stays, and its key stays refused, until the claim is destroyed.
  it->second.stop.request(kStopCancelled);
  return true;
}

std::map<std::string, std::string> Runner::snapshot() const {
  std::lock_guard g(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [key, e] : table_) out.emplace(key, e.action);
  return out;
}

bool Runner::quiesce(std::chrono::milliseconds limit, std::chrono::milliseconds every,
                     const std::function<void(const std::map<std::string, std::string>&)>& waiting) {
  using Clock = std::chrono::steady_clock;
  // With a limit of 10 s and a report every 3 s, `waiting` hears at about 3, 6 and 9 s, and false
  // comes at 10 s. `quitting_` stays set even then.
  const auto until = Clock::now() + limit;
  std::unique_lock lk(mu_);
  quitting_ = true;
  for (auto& [key, e] : table_) e.stop.request(kStopCancelled);
  auto nextReport = Clock::now() + every;
  while (!table_.empty()) {
    auto now = Clock::now();
    if (now >= until) return false;
    if (now >= nextReport) {
      std::map<std::string, std::string> left;
      for (const auto& [key, e] : table_) left.emplace(key, e.action);
      // Released so that claims can end during the report; the loop then tests the table again,
      // since their notification may have been missed.
      lk.unlock();
      if (waiting) waiting(left);
      lk.lock();
      nextReport = Clock::now() + every;
      continue;
    }
    idle_.wait_until(lk, std::min(until, nextReport));
  }
  return true;
}

}  // namespace pg::launcher
