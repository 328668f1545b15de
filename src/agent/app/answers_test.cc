/*
 * Checks ReadWord against a table of inputs, that a failed line is consumed whole so the next call
 * starts on the following line, and that ReadSecretWord on a stream other than standard input
 * reads like ReadWord.
 */
#include "agent/app/answers.h"

#include <gtest/gtest.h>

#include <sstream>

namespace moonquill::agent::app {
namespace {

TEST(ReadWordTest, OneWordPerLine) {
  struct Case {
    std::string input;
    std::string want;     // when ok
    // Null marks a case that must succeed and yield want.
    const Error* error;  // else
  };
  for (const auto& c : std::vector<Case>{
           {"abc\n", "abc", nullptr},
           {"  abc \t\n", "abc", nullptr},
           {"abc\r\n", "abc", nullptr},
           {"abc", "abc", nullptr},
           {"\n", "", &kErrUnexpectedNewline},
           {"   \n", "", &kErrUnexpectedNewline},
           {"two words\n", "", &kErrExpectedNewline},
           {"", "", &kEOF},
           {std::string(kMaxAnswerBytes + 1, 'a') + "\n", "", &kErrAnswerTooLong},
       }) {
    std::istringstream in(c.input);
    auto got = ReadWord(in);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.input;
      EXPECT_TRUE(Is(got.error(), *c.error)) << c.input << ": " << got.error().message();
    } else {
      ASSERT_TRUE(got.ok()) << c.input << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ReadWordTest, AFailedLineIsConsumedWhole) {
  // The first line fails with two words and the second with an overlong word; each failure must
  // skip to its newline, leaving "no" for the third call.
  std::istringstream in("yes please\n" + std::string(kMaxAnswerBytes + 10, 'x') + " y\nno\n");
  EXPECT_FALSE(ReadWord(in).ok());
  EXPECT_FALSE(ReadWord(in).ok());
  auto next = ReadWord(in);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, "no");
}

TEST(ReadSecretWordTest, ReadsAnyOtherStreamAsAWord) {
  std::istringstream in("s3cret\n");
  auto got = ReadSecretWord(in);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "s3cret");
}

}  // namespace
}  // namespace moonquill::agent::app
