// How far a long operation has come, as a fraction of the bytes it expects
// to handle, for whoever listens on `Env::Fraction`.
//
// The totals are estimates (the database's data folder stands for its dump,
// a compressed archive's size for its content), so the fraction is clamped
// to [0, 1] and never goes back. Reports are throttled: a listener sees at
// most four a second, and the final one always.
#pragma once

#include <chrono>
#include <cstdint>

#include "engine/env.h"

namespace pg {

class ByteMeter {
 public:
  // total 0: every report but the final one is dropped.
  ByteMeter(const Env& env, uint64_t total);
  // Counted bytes: another n of the total are done.
  void add(uint64_t n);
  // Counted bytes: at least done of the total are done.
  void reach(uint64_t done);
  // The operation's work is done: reports 1 now, unthrottled.
  void finish();
  // A better estimate of the total, once known.
  void setTotal(uint64_t total) { total_ = total; }
  uint64_t total() const { return total_; }

 private:
  void report(double f, bool force);
  FractionFn out_;  // the listener when the meter was made
  uint64_t total_;
  uint64_t done_ = 0;
  double last_ = -1;
  std::chrono::steady_clock::time_point next_{};
};

// While it lives, the fractions reported through env are the part [from,
// to] of what env's listener sees; with from == to they are dropped, for a
// step (a safety backup inside an update) whose own 0 to 1 would make the
// whole go back.
class FractionPart {
 public:
  FractionPart(Env& env, double from, double to);
  ~FractionPart();
  FractionPart(const FractionPart&) = delete;
  FractionPart& operator=(const FractionPart&) = delete;

 private:
  Env& env_;
  FractionFn whole_;
};

}  // namespace pg
