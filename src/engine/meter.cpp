/*
 * Turns byte counts into a rising fraction for a listener, held back to one report per 250 ms
 * unless forced, and lets a nested step's own 0 to 1 fill just a part of the whole.
 */
#include "engine/meter.h"

#include <algorithm>

namespace pg {

namespace {
constexpr auto kInterval = std::chrono::milliseconds(250);
}  // namespace

ByteMeter::ByteMeter(const Env& env, uint64_t total)
    : out_(env.Fraction), total_(total) {}

void ByteMeter::add(uint64_t n) {
  // Saturates rather than wraps: a done_ that fell back would silence later reports.
  done_ = n > UINT64_MAX - done_ ? UINT64_MAX : done_ + n;
  if (total_ > 0) report(static_cast<double>(done_) / static_cast<double>(total_), false);
}

void ByteMeter::reach(uint64_t done) {
  if (done <= done_) return;
  add(done - done_);
}

void ByteMeter::finish() { report(1.0, true); }

void ByteMeter::report(double f, bool force) {
  if (!out_) return;
  f = std::clamp(f, 0.0, 1.0);
  if (f <= last_) return;
  auto now = std::chrono::steady_clock::now();
  if (!force && now < next_) return;
  next_ = now + kInterval;
  last_ = f;
  out_(f);
}

FractionPart::FractionPart(Env& env, double from, double to)
    : env_(env), whole_(env.Fraction) {
  if (!whole_) return;
  if (to <= from) {
    env_.Fraction = nullptr;
    return;
  }
  // With from 0.2 and to 0.6, a step's 0.5 is passed on as 0.4.
  env_.Fraction = [whole = whole_, from, to](double f) { whole(from + (to - from) * f); };
}

FractionPart::~FractionPart() { env_.Fraction = whole_; }

}  // namespace pg
