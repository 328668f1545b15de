/*
 * Checks TabWriter output for fixed inputs under two option sets, TAB padding with defaults and
 * '.' padding with one column of padding, and checks that Flush empties its buffer.
 */
#include "agent/cli/tab_writer.h"

#include <gtest/gtest.h>

#include <sstream>

namespace moonquill::agent::cli {
namespace {

struct Case {
  const char* name;
  TabWriter::Options options;
  std::string in;
  std::string want;
};

TEST(TabWriterTest, AlignsBlocksOfCells) {
  TabWriter::Options tabs;  // min 0, tab width 8, padding 0, TAB padding
  TabWriter::Options spaces;
  spaces.pad_char = '.';
  spaces.padding = 1;
  // In the second case the block's widest cell is 10 and rounds to 16, so "a" needs two TABs and
  // "abcdefghij" needs one.
  const Case cases[] = {
      {"no cells", tabs, "a\nbc\n", "a\nbc\n"},
      {"one column rounds to the tab stop", tabs, "a\tx\nabcdefghij\ty\n", "a\t\tx\nabcdefghij\ty\n"},
      {"without padding a full cell touches the next", tabs, "abcdefgh\tx\n", "abcdefghx\n"},
      {"empty column takes no width", tabs, "  agent\t\tRun\n  build-trigger\t\tTrigger\n",
       "  agent\t\tRun\n  build-trigger\tTrigger\n"},
      {"a line without cells ends the block", tabs, "a\tx\n\nabcdefghij\ty\n", "a\tx\n\nabcdefghij\ty\n"},
      {"columns of their own blocks", tabs, "a\tb\tc\naaaaaaaaa\tb\n",
       "a\t\tb\tc\naaaaaaaaa\tb\n"},
      {"last line without line feed", tabs, "a\tb", "a\tb"},
      {"code points, not bytes", tabs, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\tx\nabcdefg\ty\n",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\tx\nabcdefg\ty\n"},
      {"padding characters", spaces, "a\tb\nccc\td\n", "a...b\nccc.d\n"},
  };
  // Each case gets a fresh writer and stream, so no buffered text carries over between cases.
  for (const auto& c : cases) {
    std::ostringstream out;
    TabWriter w(out, c.options);
    w << c.in;
    w.Flush();
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

TEST(TabWriterTest, FlushForgetsWhatItWrote) {
  std::ostringstream out;
  TabWriter w(out);
  w << "a\tb\n";
  w.Flush();
  // The second Flush sizes this line alone; had "a\tb\n" still been buffered, "a" would have been
  // padded to the same 16-wide block.
  w << "abcdefghij\tc\n";
  w.Flush();
  EXPECT_EQ(out.str(), "a\tb\nabcdefghij\tc\n");
}

}  // namespace
}  // namespace moonquill::agent::cli
