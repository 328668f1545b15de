#include "agent/cli/progress.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/cli/colour.h"

namespace moonquill::agent::cli {
namespace {

std::string Bar(int filled) { return std::string(filled, '#') + std::string(40 - filled, '-'); }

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
    EXPECT_EQ(render(tc.p, tc.t), tc.want) << tc.p << "/" << tc.t;
  }
}

TEST(Progress, HumanSizes) {
  auto render = drawProgressFunc("Reading: ", true);
  EXPECT_EQ(render(1536, 10485760), "Reading: [" + Bar(0) + "] 1.5 KiB/10 MiB");
  EXPECT_EQ(render(10485760, 10485760), "Reading: [" + Bar(40) + "] 10 MiB/10 MiB");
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

TEST(ConsoleLine, PadsToTheLongestAndEnds) {
  std::ostringstream out;
  ProgressDrawer draw([](int64_t p, int64_t) { return std::string(static_cast<size_t>(p), 'x'); }, out);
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
  ProgressDrawer draw([](int64_t, int64_t) { return std::string("xy"); }, out, [] { return 0; });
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
