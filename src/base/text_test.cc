/*
 * Table-driven gtest cases pin the exact output of the text functions from base/text.h. They cover
 * quoting, terminal-safe rendering, shortest number forms, duration formatting and parsing, and
 * integer, float and bool parsing with their full error texts. They also cover code-point padding
 * and cutting, and replacement. Each row holds an input and either the wanted output or the wanted
 * error message. Where an input may hold control bytes, a failure prints it through Quote, so the
 * test log itself cannot disturb the terminal.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace moonquill {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\0\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xC3", R"("\xc3")"},
      {"\xC2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(ForTerminalTest, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // Ordinary text, backslashes and UTF-8 included, is unchanged.
      {"", ""},
      {"Build is in_progress (50%)", "Build is in_progress (50%)"},
      {R"(C:\dir "q" {x})", R"(C:\dir "q" {x})"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xC2\xA0\xC2\xBF", "\xC2\xA0\xC2\xBF"},
      // Line breaks and tabs.
      {"a\nb\rc\td", R"(a\nb\rc\td)"},
      // Other C0 controls and DEL.
      {std::string("\0\x01\x07\x08\x1b\x1f\x7f", 7), R"(\x00\x01\x07\x08\x1b\x1f\x7f)"},
      // C1 controls, in UTF-8.
      {"\xC2\x80\xC2\x9B[2J\xC2\x9F", R"(\u0080\u009b[2J\u009f)"},
      // Bytes that are not UTF-8, a lone C1 byte among them.
      {"\x9b[2J \xff \xC3", R"(\x9b[2J \xff \xc3)"},
      // Bidirectional embeddings, overrides and isolates: a name that
      // would be shown reversed. Their neighbours stay.
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
       R"(\u202a\u202b\u202c\u202d\u202e)"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", R"(\u2066\u2067\u2068\u2069)"},
      {"invoice\xE2\x80\xAE" "fdp.exe", R"(invoice\u202efdp.exe)"},
      {"\xE2\x81\xA7" "admin\xE2\x81\xA9 x", R"(\u2067admin\u2069 x)"},
      {"\xE2\x80\xAF \xE2\x81\xA5\xE2\x81\xAA", "\xE2\x80\xAF \xE2\x81\xA5\xE2\x81\xAA"},
      // Hebrew and Arabic text is unchanged.
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85",
       "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85"},
      // A hostile error message from the service.
      {std::string("\x1b]0;PWN\x07\x1b[2J\x1b[31mEVIL\rFAKE\0END\nSECONDLINE", 41),
       R"(\x1b]0;PWN\x07\x1b[2J\x1b[31mEVIL\rFAKE\x00END\nSECONDLINE)"},
  };
  // The input is quoted in the failure message, so its control bytes cannot act on the terminal
  // showing the test log.
  for (const auto& c : cases) EXPECT_EQ(ForTerminal(c.in), c.out) << Quote(c.in);
}

// Only "\n" and a "\r" directly before "\n" pass unchanged. In "a\r\r\n" the first \r is shown and
// the second stays as part of "\r\n". A trailing "\r", as in "end\r", is shown because no "\n"
// follows it.
TEST(ForTerminalLinesTest, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // Lines keep their ends, "\r\n" too; ordinary text is unchanged.
      {"", ""},
      {"one\n", "one\n"},
      {"< HTTP/1.1 200 OK\r\n< A: b\r\n\ncurl: (28) timed out",
       "< HTTP/1.1 200 OK\r\n< A: b\r\n\ncurl: (28) timed out"},
      {"\n\n\r\n", "\n\n\r\n"},
      // Every other control character is shown, a carriage return inside a
      // line or before another one included.
      {"a\rb\n", R"(a\rb)" "\n"},
      {"a\r\r\n", R"(a\r)" "\r\n"},
      {"\x1b[2J\xC2\x9B\tx\n\x7f", R"(\x1b[2J\u009b\tx)" "\n" R"(\x7f)"},
      {"a\xE2\x80\xAE" "b\r\n\xE2\x81\xA6" "c\n", R"(a\u202eb)" "\r\n" R"(\u2066c)" "\n"},
      {"end\r", R"(end\r)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ForTerminalLines(c.in), c.out) << Quote(c.in);
}

// The switch to exponent form is exact at both ends: 1e20 prints all 21 digits while 1e21 gives
// "1e+21", and 0.0001 stays decimal while 0.00001 gives "1e-05" with a two-digit exponent. 0.1 +
// 0.2 needs 17 significant digits to read back to the same double.
TEST(FormatNumberTest, ShortestForms) {
  struct Case {
    double v;
    const char* out;
  } cases[] = {
      {1, "1"},         {0.5, "0.5"},          {1e21, "1e+21"},   {1e20, "100000000000000000000"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},  {-2.25, "-2.25"},  {123456789, "123456789"},
      {0.1 + 0.2, "0.30000000000000004"},      {1.5e300, "1.5e+300"}, {0, "0"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.v), c.out);
}

// 1500ns becomes 1.5µs with the micro sign U+00B5 written as "\xC2\xB5". 1500ms becomes "1.5s". A
// whole hour still prints its zero minutes and seconds, as "1h0m0s".
TEST(DurationTest, FormatTable) {
  using namespace std::chrono;
  struct Case {
    Duration d;
    const char* out;
  } cases[] = {
      {Duration(0), "0s"},
      {seconds(15), "15s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {milliseconds(500), "500ms"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {nanoseconds(7), "7ns"},
      {milliseconds(1500), "1.5s"},
      {-seconds(2), "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.out);
}

// "0" is the only number accepted without a unit; "15" reports a missing unit. 9999999999h is
// about 3.6e22 ns, past the int64 limit of about 9.2e18. It fails as an invalid duration, not with
// a range error.
TEST(DurationTest, ParseTable) {
  using namespace std::chrono;
  struct Case {
    const char* in;
    Duration want;
    const char* err;
  } cases[] = {
      {"15s", seconds(15), nullptr},
      {"1m30s", seconds(90), nullptr},
      {"-1.5h", -minutes(90), nullptr},
      {"300ms", milliseconds(300), nullptr},
      {"1\xC2\xB5s", microseconds(1), nullptr},
      {"1us", microseconds(1), nullptr},
      {"0", Duration(0), nullptr},
      {".5s", milliseconds(500), nullptr},
      {"", {}, "time: invalid duration \"\""},
      {"abc", {}, "time: invalid duration \"abc\""},
      {"15", {}, "time: missing unit in duration \"15\""},
      {"1x", {}, "time: unknown unit \"x\" in duration \"1x\""},
      {"9999999999h", {}, "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      // gtest evaluates the streamed message only when the assertion fails, so r.error() is read
      // only from a failed result.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

// "_" between digits is allowed only with base 0, so "1_000" in base 10 is a syntax error.
// INT64_MIN parses although its magnitude is one past INT64_MAX. 21000000000000000000 is beyond
// even uint64 and still reports range, not syntax. With bits = 8 the range is -128 to 127, so 128
// is out of range.
TEST(ParseIntTest, Table) {
  struct Case {
    const char* in;
    int base, bits;
    int64_t want;
    const char* err;
  } cases[] = {
      {"42", 10, 64, 42, nullptr},
      {"-42", 10, 64, -42, nullptr},
      {"+7", 10, 64, 7, nullptr},
      {"0x1f", 0, 64, 31, nullptr},
      {"1_000", 0, 64, 1000, nullptr},
      {"1_000", 10, 64, 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"9223372036854775807", 10, 64, INT64_MAX, nullptr},
      {"-9223372036854775808", 10, 64, INT64_MIN, nullptr},
      {"9223372036854775808", 10, 64, 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"21000000000000000000", 10, 64, 0, "strconv.ParseInt: parsing \"21000000000000000000\": value out of range"},
      {"128", 10, 8, 0, "strconv.ParseInt: parsing \"128\": value out of range"},
      {"", 10, 64, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"12a", 10, 64, 0, "strconv.ParseInt: parsing \"12a\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in, c.base, c.bits);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
  // Is matches the error's cause against kErrRange and kErrSyntax by identity, not by message
  // text.
  EXPECT_TRUE(Is(ParseInt("99999999999999999999").error(), kErrRange));
  EXPECT_TRUE(Is(ParseInt("x").error(), kErrSyntax));
}

// Underflow and overflow differ: "1e-400" reads as 0 with no error, while "1e400" gives a range
// error. "0x1p-2" is 1 × 2^-2 = 0.25. "-Inf" is accepted in mixed case.
TEST(ParseFloatTest, Table) {
  EXPECT_EQ(*ParseFloat("1.5"), 1.5);
  EXPECT_EQ(*ParseFloat("+2e3"), 2000);
  EXPECT_EQ(*ParseFloat("-.5"), -0.5);
  EXPECT_TRUE(std::isinf(*ParseFloat("-Inf")));
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  EXPECT_EQ(*ParseFloat("0x1p-2"), 0.25);
  EXPECT_EQ(*ParseFloat("1e-400"), 0);
  EXPECT_EQ(ParseFloat("1e400").error().message(), "strconv.ParseFloat: parsing \"1e400\": value out of range");
  EXPECT_EQ(ParseFloat("abc").error().message(), "strconv.ParseFloat: parsing \"abc\": invalid syntax");
  EXPECT_EQ(ParseFloat("1.5x").error().message(), "strconv.ParseFloat: parsing \"1.5x\": invalid syntax");
  EXPECT_FALSE(ParseFloat("").ok());
  EXPECT_FALSE(ParseFloat("--1").ok());
}

// Only these six spellings per value are read; "yes" is a syntax error.
TEST(ParseBoolTest, Forms) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(s));
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(s));
  EXPECT_EQ(ParseBool("yes").error().message(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

// "h\xC3\xA9" is 3 bytes but 2 code points, so padding to 4 adds 2 spaces. Padding never cuts, so
// "abcdef" at width 3 stays whole.
TEST(PaddingTest, CountsCodePoints) {
  EXPECT_EQ(RuneCount("h\xC3\xA9"), 2u);
  EXPECT_EQ(PadRight("h\xC3\xA9", 4), "h\xC3\xA9  ");
  EXPECT_EQ(PadLeft("ab", 4), "  ab");
  EXPECT_EQ(PadRight("abcdef", 3), "abcdef");
}

// With n = 1, "\xC2\xB5\xC2\xB5x" gives its first two bytes, a whole code point. An invalid byte
// such as \xFF counts as one code point on its own.
TEST(FirstRunesTest, CutsBetweenCodePoints) {
  struct Case {
    std::string_view s;
    size_t n;
    std::string_view want;
  } cases[] = {
      {"abc", 2, "ab"},       {"abc", 3, "abc"},           {"abc", 9, "abc"},
      {"abc", 0, ""},         {"\xC2\xB5\xC2\xB5x", 1, "\xC2\xB5"}, {"\xFF" "a", 1, "\xFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(FirstRunes(c.s, c.n), c.want) << c.s << " " << c.n;
}

// Matches never overlap: "aaa" with "aa" gives "ba", because the scan resumes after the replaced
// text. Replaced text is not rescanned, so "a" to "aa" in "aXa" ends at "aaXaa". An empty `from`
// leaves the input unchanged.
TEST(ReplaceAllTest, Table) {
  struct Case {
    std::string_view s, from, to, want;
  } cases[] = {
      {"a=1&signature=b%3D%3D", "%3D", "=", "a=1&signature=b=="},
      {"flag_timespan=1&x=flag_timespan=1", "flag_timespan=1", "flag_timespan=0", "flag_timespan=0&x=flag_timespan=0"},
      {"aaa", "aa", "b", "ba"},
      {"abc", "", "x", "abc"},
      {"", "a", "b", ""},
      {"aXa", "a", "aa", "aaXaa"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceAll(c.s, c.from, c.to), c.want) << c.s;
}

}  // namespace
}  // namespace moonquill
