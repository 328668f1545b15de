// The text forms in which the command-line client shows the service's
// numbers: byte sizes in powers of 1024, durations given in microseconds,
// and numbers rounded to three significant digits. None depends on the
// locale.
//
// Thread safety: pure functions and plain values.
#pragma once

#include <string>

namespace moonquill::agent::http {

// floor(x + 0.5): the rounding every display form uses.
double RoundHalfUp(double x);

// Fixed-point with six decimals, trailing zeros and then a trailing point
// removed: 1.5 -> "1.5", 2 -> "2".
std::string ShortDecimal(double x);

// `n` rounded to three significant digits; shown without decimals when
// that takes three characters or more, else with at most `decimals`.
std::string formatNumber(double n, int decimals);

// A count of bytes: "500B", "1.5KB", "1MB", "5120GB".
struct ByteSize {
  double value = 0;
  ByteSize() = default;
  explicit ByteSize(double v) : value(v) {}
  std::string String() const;
};

// A count of microseconds: "532µs", "1.23ms", "12.3s", "1min 1s", "1h".
struct MicrosecondDuration {
  double value = 0;
  MicrosecondDuration() = default;
  explicit MicrosecondDuration(double v) : value(v) {}
  MicrosecondDuration Abs() const { return MicrosecondDuration(value < 0 ? -value : value); }
  // A negative duration of 59 s or more is its positive text after "-".
  std::string String() const;
};

}  // namespace moonquill::agent::http
