/*
 * Turns raw numbers into the client's display text: formatNumber rounds to three significant
 * digits with RoundHalfUp, ShortDecimal trims the result, and ByteSize and MicrosecondDuration
 * pick a unit before handing the scaled value to formatNumber.
 */
#include "agent/http/display.h"

#include <fmt/format.h>

#include <cmath>

#include "base/text.h"

namespace moonquill::agent::http {

// Halves go up, also below zero: -2.5 gives -2.
double RoundHalfUp(double x) { return std::floor(x + 0.5); }

std::string ShortDecimal(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  std::string s = fmt::format("{:.6f}", x);
  size_t point = s.find('.');
  if (point != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

std::string formatNumber(double n, int decimals) {
  // k is the power of ten that leaves three digits before the point: 1234 gives k = -1, so r =
  // 1230; for 0 the logarithm is infinite and k falls back to 0.
  double k = 3 - std::ceil(std::log10(std::fabs(n)));
  if (std::isinf(k)) k = 0;
  double scale = std::pow(10.0, k);
  double r = RoundHalfUp(n * scale) / scale;
  // The minus sign counts toward the three characters: -12.34 becomes -12.3, then "-12".
  if (fmt::format("{:.0f}", r).size() >= 3) return fmt::format("{:.0f}", RoundHalfUp(r));
  double d = std::pow(10.0, decimals);
  return ShortDecimal(RoundHalfUp(r * d) / d);
}

std::string ByteSize::String() const {
  double x = value;
  if (std::fabs(x) < 1) return ShortDecimal(RoundHalfUp(x)) + "B";
  double e = std::log(std::fabs(x)) / std::log(1024.0);
  double exponent;
  int decimals;
  // Within 5% of the next power of 1024 the next unit is used with no decimals: 1000 bytes give e
  // ≈ 0.997, so 0.977 KiB, shown as "1KB".
  if (e - std::floor(e) < 0.95) {
    exponent = std::floor(e);
    decimals = 3;
  } else {
    exponent = std::ceil(e);
    decimals = 0;
  }
  if (exponent > 3) exponent = 3;
  static const char* const kUnits[] = {"", "K", "M", "G"};
  int unit = static_cast<int>(exponent);
  return formatNumber(x / std::pow(1024.0, exponent), decimals) + kUnits[unit < 0 ? 0 : unit] + "B";
}

std::string MicrosecondDuration::String() const {
  double x = value;
  double ax = std::fabs(x);
  if (ax < 1000) return formatNumber(x, 0) + "µs";
  if (ax < 1'000'000) return formatNumber(x / 1000, 2) + "ms";
  if (ax < 59'000'000) return formatNumber(x / 1'000'000, 2) + "s";
  // The long form is built from positive parts only.
  if (x < 0) return "-" + MicrosecondDuration(-x).String();
  // Whole seconds are split into parts and empty parts left out: 61.4e6 µs gives 61 s, so "1min
  // 1s".
  double s = RoundHalfUp(x / 1'000'000);
  double h = std::floor(s / 3600);
  double m = std::fmod(std::floor(s / 60), 60);
  double r = RoundHalfUp(std::fmod(s, 60));
  std::string out;
  if (h > 0) out += ShortDecimal(h) + "h ";
  if (m > 0) out += ShortDecimal(m) + "min ";
  if (r > 0) out += ShortDecimal(r) + "s";
  return std::string(TrimSpace(out));
}

}  // namespace moonquill::agent::http
