#include "agent/cli/progress.h"

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/cli/colour.h"

namespace moonquill::agent::cli {
namespace {

std::string Bar(int filled, int cells = 40) {
  return std::string(filled, '#') + std::string(cells - filled, '-');
}

TEST(Progress, Counts) {
  struct Case {
    int64_t p, t;
    std::string want;
  };
  auto render = drawProgressFunc("Profiling: ", false);
  for (const Case& tc : {
           Case{1, 3, "Profiling: [" + Bar(13) + "] 1/3"},
           Case{2, 3, "Profiling: [" + Bar(26) + "] 2/3"},
           Case{3, 3, "Profiling: [" + Bar(40) + "] 3/3"},
           Case{0, 1, "Profiling: [" + Bar(0) + "] 0/1"},
           Case{1, 1, "Profiling: [" + Bar(40) + "] 1/1"},
           Case{7, 10, "Profiling: [" + Bar(28) + "] 7/10"},
           Case{0, 0, "Profiling: [" + Bar(40) + "] 0/0"},
           Case{5, 3, "Profiling: [" + Bar(40) + "] 5/3"},
           Case{-1, 3, "Profiling: [" + Bar(0) + "] -1/3"},
       }) {
    EXPECT_EQ(render(tc.p, tc.t, 0), tc.want) << tc.p << "/" << tc.t;
  }
}

TEST(Progress, HumanSizes) {
  auto render = drawProgressFunc("Reading: ", true);
  EXPECT_EQ(render(1536, 10485760, 0), "Reading: [" + Bar(0) + "] 1.5 KiB/10 MiB");
  EXPECT_EQ(render(10485760, 10485760, 0), "Reading: [" + Bar(40) + "] 10 MiB/10 MiB");
  struct Case {
    int64_t n;
    std::string want;
  };
  for (const Case& tc : {
           Case{0, "0 B"},
           Case{9, "9 B"},
           Case{10, "10 B"},
           Case{1023, "1023 B"},
           Case{1024, "1.0 KiB"},
           Case{10188, "9.9 KiB"},
           Case{10230, "10 KiB"},
           Case{1536, "1.5 KiB"},
           Case{int64_t{3} << 30, "3.0 GiB"},
           Case{int64_t{1} << 62, "4.0 EiB"},
           Case{-5, "-5 B"},
       }) {
    EXPECT_EQ(HumanBytes(tc.n), tc.want) << tc.n;
  }
}

// In a narrow room the bar gives way: the prefix and the count stay whole,
// and the bar keeps the length it has at the end of the run; then the
// count goes, whole.
TEST(Progress, NarrowRoomsShortenTheBar) {
  struct Case {
    std::string prefix;
    bool human;
    int64_t p, t;
    size_t room;
    std::string want;
  };
  for (const Case& tc : {
           // Room enough: byte for byte as without a limit.
           Case{"Profiling: ", false, 3, 20, 0, "Profiling: [" + Bar(6) + "] 3/20"},
           Case{"Profiling: ", false, 3, 20, 79, "Profiling: [" + Bar(6) + "] 3/20"},
           Case{"Profiling: ", false, 3, 20, 59, "Profiling: [" + Bar(6) + "] 3/20"},
           // A terminal of 40 columns: 39 to draw in. A count that is wider
           // than the one at the end shortens the bar by what it takes more.
           Case{"Profiling: ", false, 3, 20, 39, "Profiling: [" + Bar(3, 20) + "] 3/20"},
           Case{"Profiling: ", false, 20, 20, 39, "Profiling: [" + Bar(20, 20) + "] 20/20"},
           Case{"Profiling: ", false, 1, 3, 39, "Profiling: [" + Bar(7, 22) + "] 1/3"},
           Case{"Profiling: ", false, 1, 3, 57, "Profiling: [" + Bar(13, 40) + "] 1/3"},
           Case{"Profiling: ", false, 1, 3, 56, "Profiling: [" + Bar(13, 39) + "] 1/3"},
           Case{"Preflight: ", false, 0, 1, 39, "Preflight: [" + Bar(0, 22) + "] 0/1"},
           Case{"Reading: ", true, 1536, 10485760, 39, "Reading: [" + Bar(0, 13) + "] 1.5 KiB/10 MiB"},
           Case{"Reading: ", true, 10485760, 10485760, 39, "Reading: [" + Bar(14, 14) + "] 10 MiB/10 MiB"},
           // One cell left, then none: the prefix and the count alone.
           Case{"Profiling: ", false, 3, 20, 20, "Profiling: [" + Bar(0, 1) + "] 3/20"},
           Case{"Profiling: ", false, 20, 20, 20, "Profiling: [" + Bar(1, 1) + "] 20/20"},
           Case{"Profiling: ", false, 3, 20, 19, "Profiling: 3/20"},
           // Where the prefix and the count do not fit, the count is left
           // out, never cut: a cut count reads as another one ("180/1000" of
           // 10000). So is the index in a prefix such as "Processing 1/2: ":
           // the prefix keeps its whole words that fit.
           Case{"Profiling: ", false, 3, 20, 10, "Profiling:"},
           // Room for the prefix and the count, no cell: both.
           Case{"Profiling: ", false, 12, 20, 16, "Profiling: 12/20"},
           Case{"Profiling: ", false, 9, 20, 15, "Profiling: 9/20"},
           Case{"Profiling: ", false, 180, 10000, 20, "Profiling: 180/10000"},
           Case{"Processing 1/2: ", true, 11264, 11264, 29, "Processing 1/2: 11 KiB/11 KiB"},
           // One column short: the prefix alone, its blank dropped.
           Case{"Profiling: ", false, 12, 20, 15, "Profiling:"},
           Case{"Profiling: ", false, 180, 10000, 19, "Profiling:"},
           Case{"Profiling: ", false, 180, 10000, 10, "Profiling:"},
           Case{"Preflight: ", false, 0, 1, 14, "Preflight: 0/1"},
           Case{"Preflight: ", false, 0, 1, 13, "Preflight:"},
           Case{"Processing 1/2: ", true, 11264, 11264, 28, "Processing 1/2:"},
           Case{"Processing 1/2: ", true, 1536, 10485760, 18, "Processing 1/2:"},
           Case{"Processing 1/2: ", true, 0, 11264, 15, "Processing 1/2:"},
           // The prefix's index whole or not at all.
           Case{"Processing 1/2: ", true, 0, 11264, 14, "Processing"},
           Case{"Processing 12/15: ", true, 0, 11264, 16, "Processing"},
           Case{"Processing 1/2: ", true, 0, 11264, 10, "Processing"},
           // Where not even the first word fits: its first letters.
           Case{"Profiling: ", false, 12, 20, 9, "Profiling"},
           Case{"Processing 1/2: ", true, 0, 11264, 4, "Proc"},
           Case{"Profiling: ", false, 12, 20, 1, "P"},
           // Undefined progress in a narrow room still gives a text.
           Case{"Profiling: ", false, 5, 3, 20, "Profiling: [" + Bar(3, 3) + "] 5/3"},
           Case{"Profiling: ", false, 0, 0, 19, "Profiling: [" + Bar(2, 2) + "] 0/0"},
       }) {
    EXPECT_EQ(drawProgressFunc(tc.prefix, tc.human)(tc.p, tc.t, tc.room), tc.want) << tc.p << "/" << tc.t << " in "
                                                                                     << tc.room;
  }
}

// Every line form, every room from none to more than enough, over the
// counts of a run: the text fits its room, and holds the count whole or no
// part of it.
TEST(Progress, NoRoomCutsACount) {
  struct Form {
    std::string prefix;
    bool human;
    std::vector<std::pair<int64_t, int64_t>> counts;
  };
  const std::vector<Form> forms = {
      {"Profiling: ", false, {{1, 3}, {3, 3}, {9, 20}, {12, 20}, {20, 20}, {180, 10000}, {10000, 10000}}},
      {"Preflight: ", false, {{0, 1}, {1, 1}}},
      {"Processing 1/2: ", true, {{0, 11264}, {5632, 11264}, {11264, 11264}, {1536, 10485760}, {9, 10485760}}},
      {"Processing 12/15: ", true, {{0, int64_t{3} << 30}, {int64_t{1023} << 20, int64_t{3} << 30}}},
  };
  for (const Form& form : forms) {
    auto render = drawProgressFunc(form.prefix, form.human);
    std::string label = form.prefix.substr(0, form.prefix.size() - 1);
    for (auto [p, t] : form.counts) {
      const std::string count = form.human ? HumanBytes(p) + "/" + HumanBytes(t) : fmt::format("{}/{}", p, t);
      for (size_t room = 1; room <= 80; ++room) {
        const std::string text = render(p, t, room);
        SCOPED_TRACE(form.prefix + count + " in " + std::to_string(room) + ": \"" + text + "\"");
        EXPECT_LE(text.size(), room);
        if (text.ends_with(" " + count)) {
          EXPECT_TRUE(text.starts_with(form.prefix));
          continue;
        }
        // No count: a start of the prefix that ends at a word's end, or
        // within the first word.
        ASSERT_TRUE(label.starts_with(text));
        const bool whole_words = text.size() == label.size() || label[text.size()] == ' ';
        EXPECT_TRUE(whole_words || text.find(' ') == std::string::npos);
      }
    }
  }
}

// The drawer gives the renderer the room the terminal leaves: at 40
// columns the count is seen.
TEST(ProgressDrawer, DrawsWithinTheTerminalsWidth) {
  struct Case {
    int columns;
    std::string want;
  };
  for (const Case& tc : {
           Case{0, "Profiling: [" + Bar(6) + "] 3/20\r"},
           Case{80, "Profiling: [" + Bar(6) + "] 3/20\r"},
           Case{40, "Profiling: [" + Bar(3, 20) + "] 3/20\r"},
           Case{16, "Profiling: 3/20\r"},
           Case{15, "Profiling:\r"},
           Case{10, "Profiling\r"},
       }) {
    std::ostringstream out;
    ProgressDrawer draw(drawProgressFunc("Profiling: ", false), out, [&] { return tc.columns; });
    draw(3, 20);
    EXPECT_EQ(out.str(), tc.want) << tc.columns;
  }
}

// A terminal that narrowed between two draws has wrapped the old line: the
// new draw clears it from the cursor down first. Any other change leaves
// the output as it was.
TEST(ConsoleLine, ANarrowedTerminalLeavesNoWrappedFragment) {
  struct Step {
    int columns;
    std::string text;  // "END": the line is left
  };
  struct Case {
    std::string name;
    bool may_erase;
    std::vector<Step> steps;
    std::string want;
  };
  const std::string a60(60, 'a');
  const std::string b30(30, 'b');
  for (const Case& tc : {
           Case{"Narrowed", true, {{80, a60}, {40, b30}},
                a60 + "\r\x1b[J" + b30 + std::string(9, ' ') + "\r"},
           Case{"NarrowedTwice", true, {{80, a60}, {40, b30}, {20, b30}},
                a60 + "\r\x1b[J" + b30 + std::string(9, ' ') + "\r\x1b[J" + std::string(19, 'b') + "\r"},
           Case{"NarrowedByOne", true, {{61, a60}, {60, b30}},
                a60 + "\r\x1b[J" + b30 + std::string(29, ' ') + "\r"},
           Case{"NarrowedAndTheOldLineFits", true, {{80, b30}, {40, b30}},
                b30 + "\r" + b30 + "\r"},
           Case{"Widened", true, {{40, a60}, {80, b30}},
                std::string(39, 'a') + "\r" + b30 + std::string(30, ' ') + "\r"},
           Case{"SameWidth", true, {{40, a60}, {40, a60}},
                std::string(39, 'a') + "\r" + std::string(39, 'a') + "\r"},
           Case{"NoLongerATerminal", true, {{80, a60}, {0, b30}},
                a60 + "\r" + b30 + std::string(30, ' ') + "\r"},
           Case{"NarrowedAfterTheLineWasLeft", true, {{80, a60}, {80, "END"}, {40, b30}},
                a60 + "\r\n" + b30 + std::string(9, ' ') + "\r"},
           Case{"ATerminalThatTakesNoControls", false, {{80, a60}, {40, b30}},
                a60 + "\r" + b30 + std::string(9, ' ') + "\r"},
       }) {
    std::ostringstream out;
    int columns = 0;
    ConsoleLine line(out, [&] { return columns; }, tc.may_erase);
    for (const Step& step : tc.steps) {
      columns = step.columns;
      if (step.text == "END") {
        line.End();
      } else {
        line.Draw(step.text);
      }
    }
    EXPECT_EQ(out.str(), tc.want) << tc.name;
  }
}

TEST(ConsoleLine, PadsToTheLongestAndEnds) {
  std::ostringstream out;
  ProgressDrawer draw([](int64_t p, int64_t, size_t) { return std::string(static_cast<size_t>(p), 'x'); }, out);
  draw(4, 0);
  draw(2, 0);
  draw(3, 0);
  draw(-1, -1);
  EXPECT_EQ(out.str(), "xxxx\rxx  \rxxx \r\n");
}

TEST(ConsoleLine, CountsCharactersNotBytes) {
  std::ostringstream out;
  ConsoleLine line(out);
  line.Draw("µµ");
  line.Draw("a");
  EXPECT_EQ(out.str(), "µµ\ra \r");
}

TEST(ConsoleLine, StaysWithinTheTerminalsWidth) {
  struct Case {
    int columns;  // 0: not a terminal
    std::vector<std::string> texts;
    std::string want;
  };
  for (const Case& tc : {
           Case{0, {"abcdefgh", "abc"}, "abcdefgh\rabc     \r"},
           // Wide enough: byte for byte as without a terminal.
           Case{9, {"abcdefgh", "abc"}, "abcdefgh\rabc     \r"},
           Case{80, {"abcdefgh", "abc"}, "abcdefgh\rabc     \r"},
           // One column is kept free: a line that fills the row may wrap.
           Case{8, {"abcdefgh", "abc"}, "abcdefg\rabc    \r"},
           Case{4, {"abcdefgh", "abc"}, "abc\rabc\r"},
           Case{1, {"abc"}, "\r"},
           Case{4, {"\xC2\xB5\xC2\xB5\xC2\xB5\xC2\xB5"}, "\xC2\xB5\xC2\xB5\xC2\xB5\r"},
       }) {
    std::ostringstream out;
    ConsoleLine line(out, [&] { return tc.columns; });
    for (const auto& t : tc.texts) line.Draw(t);
    EXPECT_EQ(out.str(), tc.want) << tc.columns;
  }
}

TEST(ConsoleLine, ARedrawAsksTheWidthAgain) {
  std::ostringstream out;
  int columns = 5;
  ConsoleLine line(out, [&] { return columns; });
  line.Draw("abcdefgh");
  columns = 0;
  line.Draw("abcdefgh");
  EXPECT_EQ(out.str(), "abcd\rabcdefgh\r");
}

TEST(ProgressDrawer, EndsAnOpenLineOnce) {
  std::ostringstream out;
  ProgressDrawer draw([](int64_t, int64_t, size_t) { return std::string("xy"); }, out, [] { return 0; });
  draw.EndOpenLine();
  EXPECT_EQ(out.str(), "") << "nothing drawn, nothing to end";
  draw(1, 2);
  draw.EndOpenLine();
  draw.EndOpenLine();
  EXPECT_EQ(out.str(), "xy\r\n");
  draw(2, 2);
  draw(-1, -1);
  draw.EndOpenLine();
  EXPECT_EQ(out.str(), "xy\r\nxy\r\n");
}

TEST(ConsoleLine, AStreamThatIsNoTerminalHasNoWidth) {
  std::ostringstream out;
  EXPECT_EQ(TerminalColumns(out), 0);
  EXPECT_EQ(TerminalDescriptor(out), -1);
}

}  // namespace
}  // namespace moonquill::agent::cli
