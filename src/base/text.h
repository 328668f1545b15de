// Text forms used everywhere users and peers see them: quoting, shortest
// decimal numbers, durations, number parsing with its error texts, and
// padding by code points. Nothing here depends on the locale.
//
// Thread safety: all functions are pure and may be called concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace moonquill {

// A text in double quotes with C-style escapes: \a \b \f \n \r \t \v \\ \",
// \xNN for other control bytes and for bytes that are not valid UTF-8;
// printable UTF-8 is kept as it is.
std::string Quote(std::string_view s);

// Text from a peer made safe to show on a terminal: every control
// character is shown in a visible form, so that none can move the cursor,
// clear the screen, retitle the window or forge a line. Line feed, carriage
// return and tab become \n, \r and \t; other C0 bytes and DEL become
// \xNN; C1 controls (U+0080 to U+009F) become \u0080 to \u009f, as Quote
// writes them; the bidirectional embeddings, overrides and isolates
// (U+202A to U+202E, U+2066 to U+2069), which would show the text after
// them reordered, become \u202a to \u2069 in the same form; bytes that are
// not valid UTF-8 become \xNN. Everything else, backslashes and printable UTF-8 included,
// is kept as it is, so that ordinary text is unchanged.
std::string ForTerminal(std::string_view s);
// ForTerminal of each line of a text of several lines (curl's report, an
// answer that ends its line): the line ends "\n" and "\r\n" stay as they
// are, every other control character is shown.
std::string ForTerminalLines(std::string_view s);

// A number in its shortest decimal form that reads back to the same value:
// "1", "0.5", "1e+21", "1e-05"; exponent form only below 1e-4 or from 1e21.
// Infinities and NaN are "+Inf", "-Inf" and "NaN".
std::string FormatNumber(double v);

// Durations are whole nanoseconds.
using Duration = std::chrono::nanoseconds;

// "15s", "1m30s", "1h0m0s", "500ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);

// Reads "300ms", "-1.5h", "2h45m", "1µs" (units ns us µs ms s m h). Errors:
//   time: invalid duration "<text>"
//   time: missing unit in duration "<text>"
//   time: unknown unit "<unit>" in duration "<text>"
Result<Duration> ParseDuration(std::string_view s);

// Causes of number-parse errors, compared by identity.
extern const Error kErrSyntax;  // "invalid syntax"
extern const Error kErrRange;   // "value out of range"

// `<label>: parsing "<text>": invalid syntax` (or value out of range); the
// text is quoted with Quote().
Error NumError(std::string_view label, std::string_view text, const Error& cause);

// Integer parsing. Base 0 reads the prefixes 0x, 0o, 0b and a leading 0 as
// octal, and allows "_" between digits; `bits` bounds the range (8 to 64).
// The error label is "strconv.ParseInt" / "strconv.ParseUint".
Result<int64_t> ParseInt(std::string_view s, int base = 10, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int base = 10, int bits = 64);
// Decimal and hexadecimal floats, "inf", "infinity" and "nan" in any case,
// with an optional sign. Label "strconv.ParseFloat". Out of range gives the
// infinity of the right sign together with the range error.
Result<double> ParseFloat(std::string_view s);
// "1", "t", "T", "TRUE", "true", "True" and their false forms. Label
// "strconv.ParseBool".
Result<bool> ParseBool(std::string_view s);

// Number of code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);
// The first `n` code points of `s` (all of it when it has fewer).
std::string_view FirstRunes(std::string_view s, size_t n);
// `s` padded with spaces on the right to `width` code points.
std::string PadRight(std::string_view s, size_t width);
std::string PadLeft(std::string_view s, size_t width);

// ASCII lower and upper case.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);
// `s` with every occurrence of `from` (not empty) replaced by `to`, left to
// right, without looking again at replaced text.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace moonquill
