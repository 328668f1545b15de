/*
 * Tests ReadStdinLine in two ways: on an injected string stream for line splitting, end of input
 * and the length cap, and in a forked child on a real pipe for how much of the descriptor it
 * consumes.
 */
#include "agent/cli/stdin_lines.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "agent/app/streams.h"

namespace moonquill::agent::cli {
namespace {

TEST(StdinLinesTest, OneLineAtATime) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;  // then the end of input
  };
  const Case cases[] = {
      {"", {}},
      {"a\n", {"a\n"}},
      {"a\nb\n", {"a\n", "b\n"}},
      {"a\n\nb", {"a\n", "\n"}},  // a last part without line end is no line
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    // Each case installs its own stream and puts std::cin back after its checks, so later tests
    // read the real standard input again.
    app::SetStdinReader(&in);
    for (const auto& want : c.lines) {
      auto line = ReadStdinLine();
      ASSERT_TRUE(line.ok()) << c.input;
      EXPECT_EQ(*line, want);
    }
    auto end = ReadStdinLine();
    EXPECT_TRUE(Is(end.error(), kEOF)) << c.input;
    app::SetStdinReader(&std::cin);
  }
}

TEST(StdinLinesTest, LongLineIsAnError) {
  // The line runs ten bytes past the cap, so the error comes before its '\n' is reached.
  std::istringstream in(std::string(kMaxInputLine + 10, 'x') + "\n");
  app::SetStdinReader(&in);
  EXPECT_FALSE(ReadStdinLine().ok());
  app::SetStdinReader(&std::cin);
}

// On the process's own standard input nothing past the line is taken, so a
// program started afterwards reads the rest.
TEST(StdinLinesTest, LeavesTheRestOfTheDescriptor) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // Both lines go into the pipe and its write end is then closed, so the child's reads end at end
  // of input instead of blocking.
  ASSERT_EQ(::write(in[1], "first\nrest\n", 11), 11);
  ::close(in[1]);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::close(in[0]);
    ::close(out[0]);
    auto line = ReadStdinLine();
    std::string rest;
    char buf[64];
    // This reads back whatever ReadStdinLine left in the descriptor; byte-by-byte reading leaves
    // exactly "rest\n".
    for (ssize_t n; (n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0;) rest.append(buf, static_cast<size_t>(n));
    std::string report = (line.ok() ? *line : "error") + "|" + rest;
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string got;
  char buf[64];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(got, "first\n|rest\n");
}

}  // namespace
}  // namespace moonquill::agent::cli
