/*
 * Tests the flag value parsers and the command-line flag parser against tables of inputs, expected
 * text forms and exact error messages. Each value type wraps a pointer to a variable the caller
 * owns: Set parses text into that variable and String renders it back. Fixture registers four
 * flags on a FlagParser with a usage callback that counts its calls. Each parser case can then
 * check what Parse wrote to the output, the leftover arguments, the resulting variables and how
 * often usage ran. Later tests cover calling Set directly, Visit against VisitAll, refusal of a
 * second definition and the default error writer.
 */
#include "agent/app/flag.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agent/app/test_util.h"

namespace moonquill::agent::app {
namespace {

using namespace std::chrono_literals;

TEST(FlagValueTest, Parsers) {
  struct Case {
    std::string kind;
    std::string text;
    std::string want;   // the text form after the set
    std::string error;  // the reason, "" when accepted
  };
  // A rejected text leaves the variable at its starting value, so the int row "abc" expects "5".
  // "0x1f" is read as hex, giving 31, and "010" as octal, giving 8.
  const Case cases[] = {
      {"int", "42", "42", ""},
      {"int", "-7", "-7", ""},
      {"int", "+7", "7", ""},
      {"int", "0x1f", "31", ""},
      {"int", "010", "8", ""},
      {"int", "abc", "5", "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"int", "9223372036854775808", "5", "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"int", "-9223372036854775809", "5", "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"int", "", "5", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"float", "0.5", "0.5", ""},
      {"float", "1", "1", ""},
      {"float", "1e21", "1e+21", ""},
      {"float", "NaN", "NaN", ""},
      {"float", "Inf", "+Inf", ""},
      {"float", "1e400", "2.5", "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"float", "x", "2.5", "strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {"duration", "15s", "15s", ""},
      {"duration", "1.5h", "1h30m0s", ""},
      {"duration", "1m30s", "1m30s", ""},
      {"duration", "0", "0s", ""},
      {"duration", "-2ms", "-2ms", ""},
      {"duration", "15", "10s", "time: missing unit in duration \"15\""},
      {"duration", "abc", "10s", "time: invalid duration \"abc\""},
      {"bool", "1", "true", ""},
      {"bool", "F", "false", ""},
      {"bool", "TRUE", "true", ""},
      {"bool", "False", "false", ""},
      {"bool", "yes", "true", "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"string", "any thing", "any thing", ""},
  };
  // Fresh variables for each case make a failed Set show its untouched starting value (5, 2.5,
  // 10s, true or "old").
  for (const auto& tc : cases) {
    int64_t i = 5;
    double f = 2.5;
    Duration d = 10s;
    bool b = true;
    std::string s = "old";
    std::unique_ptr<FlagValue> v;
    if (tc.kind == "int") v = std::make_unique<IntValue>(&i);
    if (tc.kind == "float") v = std::make_unique<FloatValue>(&f);
    if (tc.kind == "duration") v = std::make_unique<DurationValue>(&d);
    if (tc.kind == "bool") v = std::make_unique<BoolValue>(&b);
    if (tc.kind == "string") v = std::make_unique<StringValue>(&s);
    // String reads the same variable Set wrote through, so it shows either the new value or the
    // old one.
    Error err = v->Set(tc.text);
    EXPECT_EQ(err.message(), tc.error) << tc.kind << " " << tc.text;
    EXPECT_EQ(v->String(), tc.want) << tc.kind << " " << tc.text;
  }
}

TEST(FlagValueTest, StringMultiVar) {
  std::map<std::string, std::string> m;
  StringMultiVar v(&m);
  EXPECT_EQ(v.String(), "");
  // Only the first "=" splits key from value, so "a=b=c" stores key "a" with value "b=c".
  EXPECT_TRUE(v.Set("a=b=c").ok());
  EXPECT_EQ(m.at("a"), "b=c");
  EXPECT_EQ(v.Set("abc").message(), "please use key=value format");
  EXPECT_TRUE(v.Set("k= spaced ").ok());
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(v.Get().at("k"), " spaced ");
  // Entries are rendered in key order and joined by spaces. The map still holds " spaced " with
  // both spaces, yet the expected text ends without its trailing space.
  EXPECT_EQ(v.String(), "a=b=c k= spaced");
  EXPECT_FALSE(v.IsBoolFlag());
}

// Each test builds its own Fixture, so registrations and the usage count start fresh.
struct Fixture {
  FlagParser fs{"prog"};
  bool json = false;
  int64_t samples = 0;
  std::string env;
  Duration timeout = 0s;
  int usage_calls = 0;
  Fixture() {
    fs.BoolVar(&json, "json", false, "JSON");
    fs.IntVar(&samples, "samples", 0, "samples");
    fs.StringVar(&env, "env", "", "env");
    fs.DurationVar(&timeout, "timeout", 15s, "timeout");
    fs.SetUsage([this] { ++usage_calls; });
  }
};

TEST(FlagParserTest, Parse) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::vector<std::string> rest;
    std::string values;  // json samples env timeout
    int usage_calls;
  };
  // Parsing stops at the first non-flag argument, such as "cmd", "-" or whatever follows "--".
  // "-json true" leaves "true" as a positional argument, since a bool flag takes a value only
  // through "=". A flag that needs an argument takes the next one even if it looks like a flag, so
  // "-env -json" sets env to "-json". Every error row calls usage once.
  const Case cases[] = {
      {{}, "", {}, "false 0  15s", 0},
      {{"-json", "-samples", "3", "x"}, "", {"x"}, "true 3  15s", 0},
      {{"--json=false", "--samples=4", "--env=a=b"}, "", {}, "false 4 a=b 15s", 0},
      {{"-json", "true"}, "", {"true"}, "true 0  15s", 0},
      {{"-env", "-json"}, "", {}, "false 0 -json 15s", 0},
      {{"-samples", "1", "-samples", "2"}, "", {}, "false 2  15s", 0},
      {{"cmd", "-json"}, "", {"cmd", "-json"}, "false 0  15s", 0},
      {{"-", "-json"}, "", {"-", "-json"}, "false 0  15s", 0},
      {{"--", "-json"}, "", {"-json"}, "false 0  15s", 0},
      {{"-nosuch"}, "flag provided but not defined: -nosuch", {}, "false 0  15s", 1},
      {{"--nosuch=1"}, "flag provided but not defined: -nosuch", {}, "false 0  15s", 1},
      {{"---json"}, "bad flag syntax: ---json", {"---json"}, "false 0  15s", 1},
      {{"-=x"}, "bad flag syntax: -=x", {"-=x"}, "false 0  15s", 1},
      {{"-samples"}, "flag needs an argument: -samples", {}, "false 0  15s", 1},
      {{"-samples", "x"}, "invalid value \"x\" for flag -samples: strconv.ParseInt: parsing \"x\": invalid syntax",
       {}, "false 0  15s", 1},
      {{"-json=maybe"},
       "invalid boolean value \"maybe\" for -json: strconv.ParseBool: parsing \"maybe\": invalid syntax",
       {}, "false 0  15s", 1},
      {{"-timeout", "15"}, "invalid value \"15\" for flag -timeout: time: missing unit in duration \"15\"", {},
       "false 0  15s", 1},
      {{"-h"}, "flag: help requested", {}, "false 0  15s", 1},
      {{"--help"}, "flag: help requested", {}, "false 0  15s", 1},
  };
  for (const auto& tc : cases) {
    Fixture f;
    std::ostringstream out;
    f.fs.SetOutput(&out);
    Error err = f.fs.Parse(tc.args);
    std::string name = ::testing::PrintToString(tc.args);
    EXPECT_EQ(err.message(), tc.error) << name;
    // A help request shows only through the error and the usage call. Every other error is also
    // printed to the output with a newline.
    if (!tc.error.empty() && tc.error != "flag: help requested") {
      EXPECT_EQ(out.str(), tc.error + "\n") << name;
    } else {
      EXPECT_EQ(out.str(), "") << name;
    }
    // The rest column is compared only when parsing succeeds.
    if (tc.error.empty()) {
      EXPECT_EQ(f.fs.Args(), tc.rest) << name;
    }
    EXPECT_EQ(fmt::format("{} {} {} {}", f.json, f.samples, f.env, FormatDuration(f.timeout)), tc.values) << name;
    EXPECT_EQ(f.usage_calls, tc.usage_calls) << name;
  }
  Fixture f;
  // "-help" yields the kErrHelp value itself, matched with Is rather than by message.
  EXPECT_TRUE(Is(f.fs.Parse({"-help"}), kErrHelp));
}

TEST(FlagParserTest, SetAndVisit) {
  Fixture f;
  ASSERT_TRUE(f.fs.Parse({"-timeout", "1s"}).ok());
  EXPECT_FALSE(f.fs.IsSet("samples"));
  // A value that fails to parse does not mark the flag as set.
  EXPECT_FALSE(f.fs.Set("samples", "x").ok());
  EXPECT_FALSE(f.fs.IsSet("samples"));
  EXPECT_TRUE(f.fs.Set("samples", "9").ok());
  EXPECT_TRUE(f.fs.IsSet("samples"));
  EXPECT_EQ(f.samples, 9);
  EXPECT_EQ(f.fs.Set("nosuch", "1").message(), "no such flag -nosuch");
  std::vector<std::string> set, all;
  // Visit walks only flags set by Parse or Set, while VisitAll walks every registered flag. Both
  // yield names sorted, not in registration order.
  f.fs.Visit([&](const Flag& fl) { set.push_back(fl.name); });
  f.fs.VisitAll([&](const Flag& fl) { all.push_back(fl.name); });
  EXPECT_EQ(set, (std::vector<std::string>{"samples", "timeout"}));
  EXPECT_EQ(all, (std::vector<std::string>{"env", "json", "samples", "timeout"}));
  // def_value is the text form of the default, so the 15s default reads "15s".
  EXPECT_EQ(f.fs.Lookup("timeout")->def_value, "15s");
  EXPECT_EQ(f.fs.Lookup("json")->def_value, "false");
}

TEST(FlagParserTest, RedefinitionIsRefused) {
  Fixture f;
  int64_t other = 0;
  // Var returns false for a name already in use and keeps the first registration, so the usage
  // text stays "samples".
  EXPECT_FALSE(f.fs.Var(std::make_shared<IntValue>(&other), "samples", "again"));
  EXPECT_EQ(f.fs.Lookup("samples")->usage, "samples");
}

TEST(FlagParserTest, ErrorsGoToErrorWriterByDefault) {
  // Without SetOutput, the error message goes to the error stream this capture reads.
  testing::ErrorCapture capture;
  Fixture f;
  EXPECT_FALSE(f.fs.Parse({"-nosuch"}).ok());
  EXPECT_EQ(capture.str(), "flag provided but not defined: -nosuch\n");
}

}  // namespace
}  // namespace moonquill::agent::app
