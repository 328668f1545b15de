// Seeded mutations of configuration texts through the reader, and generated
// entries through the writer and back: the reader must end with success or
// an error (never a crash, a hang or a sanitizer report), and what the writer
// writes must read back the same wherever the format can say it.
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "ini/ini.h"
#include "testing/mutation.h"

namespace moonquill::ini {
namespace {

constexpr int kCopiesPerText = 2000;

// Texts as users write them, from the reader's own cases.
const std::vector<std::string> kTexts = {
    "[moonquill]\nendpoint = https://moonquill.example/\nserver-id = abc\nlog-level = 3\n",
    "\xEF\xBB\xBF; comment\n[moonquill]\r\nproxy=\"http://u:p@proxy:3128\"\r\n# x\nspec=${HOME}/spec.json\n",
    "top=1\n[a]\nx=\"quoted \\\"value\\\" \\x41\\u00e9\"\n[[b]\nk=v=w;#\n[ a ]\nlone\nk2=\t v  \n",
    "a=\"x y\" # c\nb=2\n[sec]\nc=\"unterminated\nd=\xff\n",
};

const std::vector<std::string> kTokens = {
    "\n", "\r", "\t", " ", "=", "[", "]", "\"", "\\", "\\x", "\\u12", "\\U0010ffff", "#", ";", "${", "${HOME}",
    "${A", "}", std::string(1, '\0'), "\xff", "\xc3", "\xe2\x82", "\xf4\x90\x80\x80", "\xed\xa0\x80", "\xEF\xBB\xBF"};

std::string Mutate(const std::string& in, std::mt19937& rng) {
  using namespace moonquill::testing;
  static const std::vector<Edit> kEdits = {Truncation(), ByteChange(), RangeDeletion(8), LineRepetitionOrDeletion(),
                                           RunInsertion("x[", 5000), TokenInsertion(kTokens), TokenInsertion(kTokens)};
  return moonquill::testing::Mutate(in, rng, kEdits, 4);
}

TEST(IniFuzzTest, MutatedTextsEndWithSuccessOrError) {
  std::mt19937 rng(103);
  for (const std::string& text : kTexts) {
    for (int i = 0; i < kCopiesPerText; ++i) {
      const std::string data = Mutate(text, rng);
      Ini ini;
      std::string reports;
      ini.set_report_sink([&](std::string_view line) { reports += line; });
      Error err = ini.ReadFrom(std::string_view(data));
      if (err) {
        EXPECT_TRUE(err.message().starts_with("While reading a ")) << Quote(data) << ": " << err.message();
        EXPECT_NE(err.message().find("<input>:"), std::string::npos) << Quote(data);
      }
      // Every report is one whole line with a position.
      std::istringstream lines(reports);
      for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.starts_with("<input>:")) << Quote(data) << ": " << Quote(line);
      }
      // Nothing read is longer than the text it came from (expansion aside).
      if (data.find("${") == std::string::npos) {
        for (const std::string section : {"", "moonquill", "a", "sec"}) {
          for (const auto& [k, v] : ini.Section(section)) {
            EXPECT_LE(k.size() + v.size(), data.size()) << Quote(data);
          }
        }
      }
    }
  }
}

// Texts the format can carry unchanged: keys without blanks, "=", quotes or
// a leading comment or header character; values of printable characters
// without backslash, double quote or "${".
std::string Generate(std::mt19937& rng, const std::string& alphabet, size_t max_len) {
  static const std::vector<std::string> kWide = {"é", "ü", "日本", "€"};
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::string s;
  const size_t len = pick(max_len + 1);
  while (s.size() < len) {
    if (pick(10) == 0) {
      s += kWide[pick(kWide.size())];
    } else {
      s += alphabet[pick(alphabet.size())];
    }
  }
  return s;
}

TEST(IniFuzzTest, WrittenEntriesReadBackTheSame) {
  const std::string key_chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.";
  std::string value_chars;
  for (char c = ' '; c < 0x7f; ++c) {
    if (c != '\\' && c != '"' && c != '$') value_chars += c;
  }
  std::string section_chars = value_chars;
  std::erase(section_chars, '[');
  std::erase(section_chars, ']');
  std::mt19937 rng(1103);
  for (int i = 0; i < 2000; ++i) {
    Ini ini;
    std::map<std::string, std::map<std::string, std::string>> want;
    const int sections = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < sections; ++s) {
      const std::string section = s == 0 ? "" : Generate(rng, section_chars, 12);
      const int keys = 1 + static_cast<int>(rng() % 5);
      for (int k = 0; k < keys; ++k) {
        std::string key = Generate(rng, key_chars, 16);
        if (key.empty()) key = "k";
        std::string value = Generate(rng, value_chars, rng() % 8 == 0 ? 2000 : 40);
        ini.Set(section, key, value);
        want[section][key] = value;
      }
    }
    std::ostringstream out;
    auto [n, err] = ini.WriteTo(out);
    ASSERT_TRUE(err.ok());
    ASSERT_EQ(n, static_cast<int64_t>(out.str().size()));
    Ini back;
    std::string reports;
    back.set_report_sink([&](std::string_view line) { reports += line; });
    ASSERT_TRUE(back.ReadFrom(std::string_view(out.str())).ok()) << Quote(out.str());
    EXPECT_EQ(reports, "") << Quote(out.str());
    for (const auto& [section, entries] : want) {
      EXPECT_EQ(back.Section(section), entries) << Quote(out.str());
    }
  }
}

}  // namespace
}  // namespace moonquill::ini
