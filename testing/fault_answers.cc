/*
 * Builds fault answers by adjusting fields of a given Answer: a gate that holds it, a byte count
 * after which it is cut, a trickle interval, or rate-limit headers whose reset is the current Unix
 * time plus an offset.
 */
#include "testing/fault_answers.h"

#include <chrono>
#include <utility>

namespace moonquill::testing {

namespace {

// Thirty days in seconds: 30 × 24 × 3600 = 2,592,000.
constexpr long long kMonth = 30LL * 24 * 3600;

long long UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Answer Hanging(std::shared_ptr<Gate> until, Answer then) { return std::move(then.HeldBy(std::move(until))); }

Answer CutOff(Answer whole, size_t bytes, std::shared_ptr<Gate> until) {
  whole.cut = std::move(until);
  whole.cut_after = bytes;
  return whole;
}

// Reuses the cut gate with cut_after 0 and adds the trickle interval.
Answer Trickling(Answer whole, std::chrono::milliseconds every, std::shared_ptr<Gate> until) {
  whole.cut = std::move(until);
  whole.cut_after = 0;
  whole.trickle = every;
  return whole;
}

Answer NothingRemainsForAMonth(Answer answer) { return NothingRemainsFor(std::move(answer), kMonth); }

Answer NoConcurrencyForAMonth(Answer answer) {
  // The reset time is now plus kMonth.
  return std::move(answer.WithRateLimit(100, 50, UnixNow() + kMonth, -1));
}

Answer NothingRemainsFor(Answer answer, long long seconds) {
  // With seconds 0 the reset is the current time.
  return std::move(answer.WithRateLimit(100, 0, UnixNow() + seconds));
}

}  // namespace moonquill::testing
