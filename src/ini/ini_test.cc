/*
 * Tests the INI reader's rules through a case table, and also tests environment expansion, entries
 * kept after a failure, the stream size limit, header-only sections, the accessors and the
 * writer's output. RunCase reads each text with a capturing report sink. It compares the error
 * message and the reports, checks every wanted entry, and requires the four listed sections
 * together to hold exactly as many entries as wanted, so a stray entry in those sections fails the
 * case.
 */
#include "ini/ini.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

namespace moonquill::ini {
namespace {

struct Entry {
  std::string section, key, value;
};

struct Case {
  std::string name;
  std::string text;
  std::vector<Entry> want;
  std::string error;    // "" for success
  std::string reports;  // what goes to the report sink
};

// Each case gets a fresh Ini, so no entries carry over between cases.
void RunCase(const Case& tc) {
  Ini ini;
  std::string reports;
  ini.set_report_sink([&](std::string_view line) { reports += line; });
  Error err = ini.ReadFrom(std::string_view(tc.text));
  EXPECT_EQ(err.message(), tc.error) << tc.name;
  EXPECT_EQ(reports, tc.reports) << tc.name;
  size_t count = 0;
  for (const auto& e : tc.want) {
    EXPECT_TRUE(ini.Has(e.section, e.key)) << tc.name << ": [" << e.section << "] " << e.key;
    EXPECT_EQ(ini.Get(e.section, e.key), e.value) << tc.name << ": [" << e.section << "] " << e.key;
  }
  // Only these four sections are counted, so a case wanting entries elsewhere would fail the
  // count.
  for (const auto& s : {std::string(""), std::string("moonquill"), std::string("a"), std::string(" a ")}) {
    count += ini.Section(s).size();
  }
  EXPECT_EQ(count, tc.want.size()) << tc.name;
}

TEST(IniReadTest, Cases) {
  // Worked traces from the cases. "a=1\n  " sends the blanks to ReadKey, which skips them and
  // meets the end at 2:3. With a TAB instead, Next skips it, giving 2:2. After the quoted "x y",
  // the text " # c\nb" becomes a key: the blank is dropped and the "#" and line feed are kept,
  // giving "#c\nb".
  const Case cases[] = {
      {"section and entry", "[moonquill]\nendpoint = x\n", {{"moonquill", "endpoint", "x"}}, "", ""},
      {"no final line end", "a=1", {{"", "a", "1"}}, "", ""},
      {"blank last line", "a=1\n  ", {{"", "a", "1"}}, "While reading a key, got EOF. <input>:2:3", ""},
      {"tab last line", "a=1\n\t", {{"", "a", "1"}}, "While reading a key, got EOF. <input>:2:2", ""},
      {"quoted value ends the value",
       "a=\"x y\" # c\nb=2\n",
       {{"", "a", "x y"}, {"", "#c\nb", "2"}},
       "",
       ""},
      {"leading blanks dropped, trailing kept", "a=  b  \n", {{"", "a", "b  "}}, "", ""},
      {"CR LF", "a=b\r\n", {{"", "a", "b"}}, "", ""},
      {"tab vanishes", "a=x\ty\n", {{"", "a", "xy"}}, "", ""},
      {"blank inside key", "a b=1\n", {{"", "ab", "1"}}, "", ""},
      {"key across lines", "lone\nk=v\n", {{"", "lone\nk", "v"}}, "", ""},
      {"section newline", "[sec\n", {}, "While reading a section, got newline. <input>:1:5", ""},
      {"section at end", "[sec", {}, "While reading a section, got EOF. <input>:1:5", ""},
      {"section brackets", "[[a]\nk=v\n", {{"a", "k", "v"}}, "", ""},
      {"section blanks kept", "[ a ]\nk=v\n", {{" a ", "k", "v"}}, "", ""},
      {"section read again continues", "[a]\nx=1\n[moonquill]\ny=2\n[a]\nz=3\nx=4\n",
       {{"a", "x", "4"}, {"a", "z", "3"}, {"moonquill", "y", "2"}}, "", ""},
      {"comment last line", "a=1\n# end", {{"", "a", "1"}}, "", ""},
      {"semicolon comment", "; c\na=1\n", {{"", "a", "1"}}, "", ""},
      {"comment only at line start", "  #k=1\n", {{"", "#k", "1"}}, "", ""},
      {"comment quote swallows the next line",
       "# \"\na=1\nb=2\n",
       {{"", "b", "2"}},
       "",
       "<input>:1:3: literal not terminated\n"},
      {"quoted key", "\"k\"=1\n", {}, "While reading a key, got string. <input>:1:1", ""},
      {"equals in value", "a=b=c;#\n", {{"", "a", "b=c;#"}}, "", ""},
      {"escapes kept as written", "a=\"x\\\"y\\n\"\n", {{"", "a", "x\\\"y\\n"}}, "", ""},
      {"bad escape reported", "a=\"x\\qy\"\n", {{"", "a", "x\\qy"}}, "", "<input>:1:3: illegal char escape\n"},
      {"unterminated value", "a=\"xy\nb=1\n", {{"", "a", "xy\n"}, {"", "b", "1"}}, "",
       "<input>:1:3: literal not terminated\n"},
      {"text before the quote discarded", "a=junk \"v\"\n", {{"", "a", "v"}}, "", ""},
      {"byte order mark", "\xEF\xBB\xBF[moonquill]\na=1\n", {{"moonquill", "a", "1"}}, "", ""},
      {"empty value", "a=\n", {{"", "a", ""}}, "", ""},
      {"invalid UTF-8 goes on", "a=\xff\n", {{"", "a", "\xff"}}, "", "<input>:1:3: illegal UTF-8 encoding\n"},
      {"NUL goes on", std::string("a=x\0y\n", 6), {{"", "a", std::string("x\0y", 3)}}, "",
       "<input>:1:4: illegal character NUL\n"},
      {"columns count characters", "é=1\n[ü\n", {{"", "é", "1"}}, "While reading a section, got newline. <input>:2:3",
       ""},
  };
  for (const auto& tc : cases) RunCase(tc);
}

// setenv changes the whole process environment. MQ_INI_SELF holds reference text to show that
// inserted text is not expanded again.
TEST(IniReadTest, EnvironmentExpansion) {
  setenv("MQ_INI_HOME", "/h", 1);
  unsetenv("MQ_INI_NOPE");
  setenv("MQ_INI_SELF", "${MQ_INI_HOME}", 1);
  Ini ini;
  ASSERT_TRUE(ini.ReadFrom(std::string_view(
                               "p=${MQ_INI_HOME}/x ${MQ_INI_NOPE}\n"
                               "q=\"${MQ_INI_HOME}${MQ_INI_HOME}\"\n"
                               "r=${MQ_INI_SELF} ${1X} ${ } $MQ_INI_HOME ${MQ_INI_HOME\n"))
                  .ok());
  // The unset variable expands to empty, and the trailing blank stays.
  EXPECT_EQ(ini.Get("", "p"), "/h/x ");
  // Quoted values are expanded as well.
  EXPECT_EQ(ini.Get("", "q"), "/h/h");
  // Inserted text is not expanded again.
  EXPECT_EQ(ini.Get("", "r"), "${MQ_INI_HOME} ${1X} ${ } $MQ_INI_HOME ${MQ_INI_HOME");
}

// "a=1" is stored before the unclosed header fails.
TEST(IniReadTest, EntriesBeforeAFailureStay) {
  Ini ini;
  EXPECT_FALSE(ini.ReadFrom(std::string_view("a=1\n[b\n")).ok());
  EXPECT_EQ(ini.Get("", "a"), "1");
}

TEST(IniReadTest, StreamLimit) {
  std::istringstream small("a=1\n");
  Ini ini;
  EXPECT_TRUE(ini.ReadFrom(small).ok());
  // 4 << 20 is 4194304. Each of these bytes would be a valid blank line, so the error can come
  // only from the size check.
  std::istringstream big(std::string(kMaxTextSize + 1, '\n'));
  EXPECT_EQ(ini.ReadFrom(big).message(), "configuration text is larger than 4194304 bytes");
}

TEST(IniReadTest, AHeaderAloneMakesTheSection) {
  Ini ini;
  ASSERT_TRUE(ini.ReadFrom(std::string_view("[moonquill]\n; nothing set yet\n")).ok());
  EXPECT_TRUE(ini.HasSection("moonquill"));
  EXPECT_TRUE(ini.Section("moonquill").empty());
  std::ostringstream out;
  ini.WriteTo(out);
  // The section exists but has no entries, and WriteTo skips empty sections, so it would not
  // survive a write and read back.
  EXPECT_EQ(out.str(), "");
}

TEST(IniTest, GetSetHas) {
  Ini ini;
  EXPECT_EQ(ini.Get("s", "k"), "");
  EXPECT_FALSE(ini.Has("s", "k"));
  EXPECT_FALSE(ini.HasSection("s"));
  ini.Set("s", "k", "v");
  EXPECT_TRUE(ini.HasSection("s"));
  EXPECT_TRUE(ini.Has("s", "k"));
  EXPECT_EQ(ini.Get("s", "k"), "v");
}

TEST(IniWriteTest, Form) {
  Ini ini;
  ini.Set("b", "k", "x \"q\"");
  ini.Set("", "top", "1");
  ini.Set("a", "k", "line\nend");
  std::ostringstream out;
  auto [n, err] = ini.WriteTo(out);
  EXPECT_TRUE(err.ok());
  // The unnamed section comes first, then named sections in sorted order, with every value quoted
  // and escaped.
  EXPECT_EQ(out.str(), "top=\"1\"\n[a]\nk=\"line\\nend\"\n[b]\nk=\"x \\\"q\\\"\"\n");
  EXPECT_EQ(n, static_cast<int64_t>(out.str().size()));
}

// The reader keeps escapes as written, so a value that Quote escaped comes back changed, while a
// plain value survives.
TEST(IniWriteTest, ValuesWithEscapesDoNotReadBackUnchanged) {
  Ini ini;
  ini.Set("s", "k", "a\\b \"c\"");
  ini.Set("s", "plain", "v w");
  std::ostringstream out;
  ini.WriteTo(out);
  Ini back;
  ASSERT_TRUE(back.ReadFrom(std::string_view(out.str())).ok());
  EXPECT_EQ(back.Get("s", "plain"), "v w");
  EXPECT_NE(back.Get("s", "k"), "a\\b \"c\"");
}

TEST(IniWriteTest, WriteErrorStops) {
  Ini ini;
  ini.Set("", "k", "v");
  std::ostringstream out;
  // With badbit set before writing, the first line fails and no bytes are counted.
  out.setstate(std::ios::badbit);
  auto [n, err] = ini.WriteTo(out);
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(err.ok());
}

}  // namespace
}  // namespace moonquill::ini
