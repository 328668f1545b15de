/*
 * Checks ForeignPositionName and EscapeLineEnds against literal expected strings.
 */
#include "agent/graph/foreign_name.h"

#include <gtest/gtest.h>

namespace moonquill::agent::graph {
namespace {

// "/" in the file becomes %2F and a space becomes "+". An empty function leaves the name starting
// at "?file=". A line feed in the file also comes out as %0A, through query escaping.
TEST(ForeignNameTest, Positions) {
  struct Case {
    std::string function, file;
    int64_t line;
    std::string want;
  };
  for (const Case& c : {
           Case{"f", "a/b.php", 0, "f?file=a%2Fb.php"},
           Case{"f", "", 0, "f"},
           Case{"f", "", 12, "f"},
           Case{"f", "my app.js", 12, "f?file=my+app.js&line=12"},
           Case{"", "x.c", 0, "?file=x.c"},
           Case{"a\nb\rc", "x\n.c", 3, "a%0Ab%0Dc?file=x%0A.c&line=3"},
       }) {
    EXPECT_EQ(ForeignPositionName(c.function, c.file, c.line), c.want);
  }
}

TEST(ForeignNameTest, EscapeLineEnds) {
  EXPECT_EQ(EscapeLineEnds("plain"), "plain");
  EXPECT_EQ(EscapeLineEnds("\r\nx\n"), "%0D%0Ax%0A");
}

}  // namespace
}  // namespace moonquill::agent::graph
