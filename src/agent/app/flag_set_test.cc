/*
 * Tests for the settings flag set, built on two fixtures: Settings, a client-like set with one
 * flag of each value kind, two hidden flags and two aliases, and Written, a daemon-like set for
 * the configuration-file writer. They cover the usage listing, alias lookup, mirroring, home
 * expansion, the precedence of command line, file and environment under both orders, warnings for
 * refused values, file reading, and the written file's bytes, masking, refusals and round trip.
 */
#include "agent/app/flag_set.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "agent/app/test_util.h"
#include "testing/temp_dir.h"

namespace moonquill::agent::app {
namespace {

// Sets the variable, or unsets it for std::nullopt.
void SetOrUnset(moonquill::testing::EnvGuard& env, const std::string& name, const std::optional<std::string>& v) {
  if (v) {
    env.Set(name, *v);
  } else {
    env.Unset(name);
  }
}

using namespace std::chrono_literals;
using moonquill::testing::EnvGuard;
using app::testing::ErrorCapture;
using app::testing::LogCapture;

// A small client-like set.
struct Settings {
  FlagSet set;
  std::string endpoint, config, token, ca;
  Duration timeout{};
  int64_t v = 0;
  bool json = false, interactive = false;
  double ratio = 0;
  std::map<std::string, std::string> metadata;
  // ca-cert and ratio are among the names PrintDefaults hides; both still parse.
  Settings() {
    auto& fs = set.Fs();
    fs.StringVar(&config, "config", "", "Sets the path to the configuration file");
    fs.StringVar(&endpoint, "endpoint", "https://service.invalid", "Sets the API endpoint");
    fs.StringVar(&ca, "ca-cert", "", "Sets the PEM encoded certificates to use");
    fs.DurationVar(&timeout, "timeout", 15s, "Sets the Moonquill API connection timeout");
    fs.BoolVar(&interactive, "interactive", false, "Use interactive mode");
    fs.Var(std::make_shared<StringMultiVar>(&metadata), "metadata", "Adds metadata");
    fs.StringVar(&token, "client-token", "", "Sets the Client Token");
    fs.IntVar(&v, "v", 3, "log verbosity level");
    fs.BoolVar(&json, "json", false, "Returns JSON");
    fs.FloatVar(&ratio, "ratio", 1, "Sets the pruner ratio");
    // Two aliases for one flag, to check that they keep the order added.
    set.AddShortcut("interactive", "i");
    set.AddShortcut("interactive", "I");
  }
};

TEST(FlagSetUsageTest, Listing) {
  Settings s;
  ErrorCapture capture;
  s.set.Fs().Usage();
  // Name order with ca-cert and ratio missing; interactive and json show no default because theirs
  // is "false"; v gets one dash; metadata's default is "" because its map was empty.
  EXPECT_EQ(capture.str(),
            "  --client-token=\"\": Sets the Client Token\n"
            "  --config=\"\": Sets the path to the configuration file\n"
            "  --endpoint=\"https://service.invalid\": Sets the API endpoint\n"
            "  --interactive|-i|-I: Use interactive mode\n"
            "  --json: Returns JSON\n"
            "  --metadata=\"\": Adds metadata\n"
            "  --timeout=\"15s\": Sets the Moonquill API connection timeout\n"
            "  -v=\"3\": log verbosity level\n");
}

TEST(FlagSetUsageTest, HelpPrintsTheUsageAndHiddenFlagsStillParse) {
  Settings s;
  ErrorCapture capture;
  // No flag named h is defined here, so the parser runs the usage printer and returns kErrHelp.
  EXPECT_TRUE(Is(ParseArgs(s.set, {"-h"}), kErrHelp));
  EXPECT_NE(capture.str().find("  --json: Returns JSON\n"), std::string::npos);
  EXPECT_EQ(capture.str().find("--ratio"), std::string::npos);
  EXPECT_EQ(capture.str().find("ca-cert"), std::string::npos);
  // A fresh set shows that the hidden flags are only left out of the listing.
  Settings t;
  EXPECT_TRUE(ParseArgs(t.set, {"-ratio", "2.5", "--ca-cert=x"}).ok());
  EXPECT_EQ(t.ratio, 2.5);
  EXPECT_EQ(t.ca, "x");
}

TEST(FlagSetUsageTest, ReplaceableUsagePrinter) {
  Settings s;
  ErrorCapture capture;
  std::ostringstream parser_out;
  s.set.Fs().SetOutput(&parser_out);
  bool called = false;
  // Replacing the usage printer keeps the flag list off ErrorWriter, and SetOutput sends the error
  // line to parser_out instead.
  s.set.Fs().SetUsage([&] { called = true; });
  EXPECT_FALSE(ParseArgs(s.set, {"-nosuch"}).ok());
  EXPECT_TRUE(called);
  EXPECT_EQ(capture.str(), "");
  EXPECT_EQ(parser_out.str(), "flag provided but not defined: -nosuch\n");
}

TEST(FlagSetTest, Shortcuts) {
  Settings s;
  EXPECT_EQ(s.set.GetShortcuts("interactive"), (std::vector<std::string>{"i", "I"}));
  EXPECT_TRUE(s.set.GetShortcuts("json").empty());
  EXPECT_EQ(s.set.ExpandShortcut("i"), "interactive");
  EXPECT_EQ(s.set.ExpandShortcut("json"), "json");
}

TEST(FlagSetTest, MirrorSharesTheValues) {
  Settings s;
  FlagSet mirror;
  int64_t samples = 0;
  mirror.Fs().IntVar(&samples, "samples", 0, "Sets the number of samples");
  // mirror already defines samples; Mirror adds the others over shared storage, so parsing mirror
  // fills s's variables.
  mirror.Mirror(s.set);
  EXPECT_EQ(mirror.GetShortcuts("interactive"), (std::vector<std::string>{"i", "I"}));
  ASSERT_TRUE(ParseArgs(mirror, {"-json", "-timeout", "2s", "-samples", "4"}).ok());
  EXPECT_TRUE(s.json);
  EXPECT_EQ(s.timeout, 2s);
  EXPECT_EQ(samples, 4);
  EXPECT_EQ(s.set.Fs().Lookup("samples"), nullptr);
  // def_value is the value's text at Mirror time, here still the default.
  EXPECT_EQ(mirror.Fs().Lookup("timeout")->def_value, "15s");
}

TEST(FlagSetTest, ParseArgsExpandsHome) {
  EnvGuard env;
  env.Set("HOME", "/home/u");
  struct Case {
    std::vector<std::string> args;
    std::string config;
  };
  // "~other/x.ini" and "a/~/x" are not home-relative and pass through.
  const Case cases[] = {
      {{"-config", "~/x.ini"}, "/home/u/x.ini"},
      {{"-config=~"}, "/home/u"},
      {{"-config", "~other/x.ini"}, "~other/x.ini"},
      {{"-config", "a/~/x"}, "a/~/x"},
  };
  for (const auto& tc : cases) {
    Settings s;
    ASSERT_TRUE(ParseArgs(s.set, tc.args).ok());
    EXPECT_EQ(s.config, tc.config);
  }
  Settings s;
  // metadata is a StringMultiVar, which ParseArgs never expands.
  ASSERT_TRUE(ParseArgs(s.set, {"-metadata", "k=~/x"}).ok());
  EXPECT_EQ(s.metadata.at("k"), "~/x");
}

TEST(ExpandHomeTest, Cases) {
  struct Case {
    std::optional<std::string> home, drive, hpath, profile;
    std::string path, want;
  };
  // Each row sets or unsets the four variables. "~//x" with HOME "/h/" gives "/h////x", cleaned to
  // "/h/x"; with no HOME, HOMEDRIVE "C:" and HOMEPATH "/Users/u" join to "C:/Users/u"; HOMEDRIVE
  // alone is ignored and USERPROFILE is used; with none set the path comes back unchanged.
  const Case cases[] = {
      {"/h", {}, {}, {}, "", ""},
      {"/h", {}, {}, {}, "x/~", "x/~"},
      {"/h", {}, {}, {}, "~", "/h"},
      {"/h", {}, {}, {}, "~/a/../b/./c/", "/h/b/c"},
      {"/h/", {}, {}, {}, "~//x", "/h/x"},
      {"/h", {}, {}, {}, "~user/x", "~user/x"},
      {{}, "C:", "/Users/u", {}, "~/x", "C:/Users/u/x"},
      {{}, "C:", {}, "/profile", "~/x", "/profile/x"},
      {{}, {}, {}, {}, "~/x", "~/x"},
  };
  for (const auto& tc : cases) {
    EnvGuard env;
    SetOrUnset(env, "HOME", tc.home);
    SetOrUnset(env, "HOMEDRIVE", tc.drive);
    SetOrUnset(env, "HOMEPATH", tc.hpath);
    SetOrUnset(env, "USERPROFILE", tc.profile);
    EXPECT_EQ(ExpandHome(tc.path), tc.want) << tc.path;
  }
}

// Which source wins, for the two orders the programs use.
TEST(FlagSetPrecedenceTest, Table) {
  // kDefaultFile applies the environment before the file, kNamedFile the file before the
  // environment; the command line always comes first.
  enum Order { kDefaultFile, kNamedFile };
  struct Case {
    Order order;
    std::optional<std::string> cli, env, file;
    std::string want;
  };
  // With env "abc" the refused value leaves timeout unset so the file's 3s wins; with file "15"
  // refused for lacking a unit, env 2s fills it; when both are refused timeout keeps its 15s
  // default.
  const Case cases[] = {
      {kDefaultFile, "1s", "2s", "3s", "1s"},
      {kDefaultFile, {}, "2s", "3s", "2s"},
      {kDefaultFile, {}, {}, "3s", "3s"},
      {kDefaultFile, {}, {}, {}, "15s"},
      {kDefaultFile, {}, "", "3s", "3s"},  // an empty variable counts as unset
      {kNamedFile, "1s", "2s", "3s", "1s"},
      {kNamedFile, {}, "2s", "3s", "3s"},
      {kNamedFile, {}, "2s", {}, "2s"},
      {kNamedFile, {}, {}, {}, "15s"},
      // A refused value falls through to the next source.
      {kDefaultFile, {}, "abc", "3s", "3s"},
      {kNamedFile, {}, "2s", "15", "2s"},
      {kNamedFile, {}, "abc", "15", "15s"},
  };
  for (const auto& tc : cases) {
    EnvGuard env;
    SetOrUnset(env, "MOONQUILL_TIMEOUT", tc.env);
    Settings s;
    std::vector<std::string> args;
    if (tc.cli) args = {"-timeout", *tc.cli};
    // With no -timeout the flag stays unset for the later sources.
    ASSERT_TRUE(ParseArgs(s.set, args).ok());
    std::string file = "[moonquill]\n";
    if (tc.file) file += "timeout=" + *tc.file + "\n";
    // The error is dropped because some rows give a refused environment value.
    if (tc.order == kDefaultFile) {
      (void)s.set.ParseEnv();
      ASSERT_TRUE(s.set.ReadFromText(file, "default file").ok());
    } else {
      ASSERT_TRUE(s.set.ReadFromText(file, "named file").ok());
      (void)s.set.ParseEnv();
    }
    EXPECT_EQ(FormatDuration(s.timeout), tc.want)
        << tc.order << " cli=" << tc.cli.value_or("-") << " env=" << tc.env.value_or("-")
        << " file=" << tc.file.value_or("-");
  }
}

TEST(FlagSetEnvTest, RefusedValueIsWarnedAboutAndTheOthersAreStillRead) {
  EnvGuard env;
  // An empty variable is skipped, so client-token stays unset.
  env.Set("MOONQUILL_CLIENT_TOKEN", "");
  env.Set("MOONQUILL_ENDPOINT", "https://e.invalid");
  env.Set("MOONQUILL_TIMEOUT", "abc");
  env.Set("MOONQUILL_V", "5");
  env.Set("MOONQUILL_JSON", "maybe");
  env.Set("MOONQUILL_CA_CERT", "/ca.pem");
  Settings s;
  // Assigned directly rather than through Set, so timeout counts as unset while holding 7s,
  // showing that a refused value keeps the previous one.
  s.timeout = 7s;
  LogCapture log;
  Error err = s.set.ParseEnv();
  // json comes before timeout in name order, so its refusal is the one returned; both are logged,
  // in that order.
  EXPECT_EQ(err.message(), "Failed to set flag json with value maybe");
  EXPECT_EQ(s.endpoint, "https://e.invalid");
  EXPECT_EQ(s.ca, "/ca.pem");
  EXPECT_EQ(s.v, 5);  // after "timeout" in name order: still read
  EXPECT_EQ(s.timeout, 7s);
  EXPECT_FALSE(s.json);
  EXPECT_FALSE(s.set.Fs().IsSet("timeout"));
  EXPECT_FALSE(s.set.Fs().IsSet("client-token"));
  EXPECT_EQ(log.str(),
            "WARNING: Ignoring MOONQUILL_JSON for 'json' configuration entry: strconv.ParseBool: parsing \"maybe\": "
            "invalid syntax\n"
            "WARNING: Ignoring MOONQUILL_TIMEOUT for 'timeout' configuration entry: time: invalid duration \"abc\"\n");
}

TEST(FlagSetFileTest, Reading) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Blanks inside the brackets mean no [moonquill] section is found; a section line without its
  // closing bracket is an INI syntax error, returned as the reader gives it.
  const Case cases[] = {
      {"[moonquill]\nendpoint = https://f.invalid\n", ""},
      {"[ moonquill ]\nendpoint=x\n", "No [moonquill] section found"},
      {"endpoint=x\n", "No [moonquill] section found"},
      {"[moonquill\n", "While reading a section, got newline. <input>:1:11"},
  };
  for (const auto& tc : cases) {
    Settings s;
    EXPECT_EQ(s.set.ReadFromText(tc.text, "f").message(), tc.error) << tc.text;
  }
}

TEST(FlagSetFileTest, OnlyUnsetFlagsAndOnlyTheSection) {
  Settings s;
  ASSERT_TRUE(ParseArgs(s.set, {"-endpoint", "cli"}).ok());
  // The [other] section's json and the unknown nosuch are ignored, endpoint was already set on the
  // command line, and metadata=a=1 splits at its first '=' into key a and value 1.
  ASSERT_TRUE(s.set
                  .ReadFromText("[other]\njson=true\n[moonquill]\nendpoint=file\nnosuch=1\nv=4\n"
                                "metadata=a=1\n",
                                "f")
                  .ok());
  EXPECT_EQ(s.endpoint, "cli");
  EXPECT_FALSE(s.json);
  EXPECT_EQ(s.v, 4);
  EXPECT_EQ(s.metadata.at("a"), "1");
  EXPECT_TRUE(s.set.Fs().IsSet("v"));
}

TEST(FlagSetFileTest, RefusedValueKeepsThePreviousValueAndStaysUnset) {
  Settings s;
  LogCapture log;
  // timeout=15 lacks a unit and v=x is not a number; both are warned about while json=true in the
  // same section is still applied.
  ASSERT_TRUE(s.set.ReadFromText("[moonquill]\ntimeout=15\nv=x\njson=true\n", "config file /etc/a.ini").ok());
  EXPECT_EQ(s.timeout, 15s);
  EXPECT_EQ(s.v, 3);
  EXPECT_TRUE(s.json);
  EXPECT_FALSE(s.set.Fs().IsSet("timeout"));
  EXPECT_EQ(log.str(),
            "WARNING: Ignoring 'timeout' configuration entry of config file /etc/a.ini: time: missing unit in "
            "duration \"15\"\n"
            "WARNING: Ignoring 'v' configuration entry of config file /etc/a.ini: strconv.ParseInt: parsing \"x\": "
            "invalid syntax\n");
  // timeout stayed unset after the refusal, so the environment can still fill it.
  EnvGuard env;
  env.Set("MOONQUILL_TIMEOUT", "20s");
  EXPECT_TRUE(s.set.ParseEnv().ok());
  EXPECT_EQ(s.timeout, 20s);
}

TEST(FlagSetFileTest, DebugLines) {
  Settings s;
  // Each source logs a debug line for every value it uses; DebugFn only runs at debug severity.
  LogCapture log(log::lib::kDebug);
  auto handler = log::CurrentHandler();
  handler->SetSeverity(log::lib::kDebug);  // turns DebugFn on
  EnvGuard env;
  env.Set("MOONQUILL_JSON", "1");
  ASSERT_TRUE(s.set.ReadFromText("[moonquill]\nv=4\n", "the file").ok());
  ASSERT_TRUE(s.set.ParseEnv().ok());
  log::GlobalLogger().SetFlags(false, false);  // back to the start-up state
  EXPECT_EQ(log.str(),
            "DEBUG: Using the file for 'v' configuration entry.\n"
            "DEBUG: Using MOONQUILL_JSON from ENV for 'json' configuration entry.\n");
}

// Two daemon-like flags; `timeout` always written, `server-token` on demand.
struct Written {
  FlagSet set;
  std::string token;
  Duration timeout{};
  explicit Written(bool with_token = false) {
    set.Fs().DurationVar(&timeout, "timeout", 15s, "Sets the Moonquill connection timeout");
    set.Fs().StringVar(&token, "server-token", "", "Sets the server token");
    // Only write-included flags appear in the file.
    set.AddWriteInclude("timeout");
    if (with_token) set.AddWriteInclude("server-token");
  }
};

TEST(FlagSetWriteTest, Bytes) {
  Written w;
  auto& set = w.set;
  std::ostringstream out;
  auto [n, err] = set.WriteTo(out);
  EXPECT_TRUE(err.ok());
  // The daemon header, then one template block per included flag; server-token is defined but not
  // included, so it is absent.
  const std::string want =
      "[moonquill]\r\n;\r\n; This is a configuration file for Moonquill's Agent.\r\n;\r\n\r\n"
      ";\r\n; setting: timeout\r\n; desc   : Sets the Moonquill connection timeout\r\n; default: 15s\r\n"
      "timeout=15s\r\n\r\n";
  EXPECT_EQ(out.str(), want);
  // The count covers every byte written, header included.
  EXPECT_EQ(n, static_cast<int64_t>(want.size()));
}

TEST(FlagSetWriteTest, NameOrderMaskAndCurrentValues) {
  Written w(true);
  auto& set = w.set;
  // Set through the parser so the current values differ from the defaults.
  ASSERT_TRUE(set.Fs().Set("timeout", "1m").ok());
  ASSERT_TRUE(set.Fs().Set("server-token", "secret-value").ok());
  std::ostringstream out;
  EXPECT_TRUE(set.WriteTo(out, {"server-token"}).second.ok());
  std::string text = out.str();
  EXPECT_EQ(text.find("secret-value"), std::string::npos);
  EXPECT_NE(text.find("server-token=********\r\n"), std::string::npos);
  // "server-token" sorts before "timeout", so its block comes first; a duration of 1m is shown as
  // "1m0s" while the default line keeps the defined "15s".
  EXPECT_LT(text.find("server-token="), text.find("timeout=1m0s\r\n"));
  EXPECT_NE(text.find("; default: 15s\r\n"), std::string::npos);
  std::ostringstream plain;
  // Without a mask the same set writes the token raw.
  EXPECT_TRUE(set.WriteTo(plain).second.ok());
  EXPECT_NE(plain.str().find("server-token=secret-value\r\n"), std::string::npos);
}

TEST(FlagSetWriteTest, ClientHeaderKeepsLineFeeds) {
  std::string old = ConfigFileHeader();
  // The header is global; the old one is restored before the assertion so a failure cannot carry
  // it into later tests.
  SetConfigFileHeader("[moonquill]\n;\n; This is a configuration file for Moonquill.\n;\n\n");
  Written w;
  auto& set = w.set;
  std::ostringstream out;
  set.WriteTo(out);
  SetConfigFileHeader(old);
  // The replaced header keeps its LF ends while the value blocks after it still use CR LF.
  EXPECT_TRUE(out.str().starts_with("[moonquill]\n;\n; This is a configuration file for Moonquill.\n;\n\n;\r\n"));
}

TEST(FlagSetWriteTest, RefusesValuesThatWouldNotReadBack) {
  struct Case {
    std::string value;
    std::string why;
  };
  const Case cases[] = {
      {"a\nb", "holds a line end"},
      {"a\rb", "holds a line end"},
      {"a\tb", "holds a TAB"},
      {"say \"x\"", "holds a double quote"},
      {" lead", "begins with a blank"},
      {"${HOME}/x", "holds \"${\""},
  };
  for (const auto& tc : cases) {
    Written w(true);
    // Assigned directly; WriteTo reads the current value through String.
    w.token = tc.value;
    std::ostringstream out;
    auto [n, err] = w.set.WriteTo(out);
    EXPECT_EQ(err.message(), "Cannot write server-token to the configuration file: its value " + tc.why);
    EXPECT_EQ(out.str(), "") << "nothing written";
    EXPECT_EQ(n, 0);
  }
}

TEST(FlagSetWriteTest, WrittenFileReadsBack) {
  Written w(true);
  auto& set = w.set;
  auto& token = w.token;
  auto& timeout = w.timeout;
  // An equals sign, a semicolon, a hash and a trailing blank all pass WhyUnreadable, and this
  // checks that the INI reader returns them unchanged.
  token = "tok=en;#with trailing ";
  timeout = 90s;
  std::ostringstream out;
  ASSERT_TRUE(set.WriteTo(out).second.ok());

  Written back;
  ASSERT_TRUE(back.set.ReadFromText(out.str(), "f").ok());
  EXPECT_EQ(back.token, token);
  EXPECT_EQ(back.timeout, 90s);
}

TEST(FlagSetWriteTest, HeaderWriteFailure) {
  FlagSet set;
  std::ostringstream out;
  // A stream already failed makes the header write fail, giving 0 bytes and an error.
  out.setstate(std::ios::badbit);
  auto [n, err] = set.WriteTo(out);
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(err.ok());
}

}  // namespace
}  // namespace moonquill::agent::app
