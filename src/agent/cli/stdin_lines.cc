/*
 * Reads one prompt line with its '\n': from the process's own standard input with one read call
 * per byte on the descriptor, from any other stream with get(), and both stop at kMaxInputLine.
 */
#include "agent/cli/stdin_lines.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "agent/app/streams.h"
#include "base/file.h"

namespace moonquill::agent::cli {

namespace {

Error TooLong() { return Error("input line longer than " + std::to_string(kMaxInputLine) + " bytes"); }

}  // namespace

Result<std::string> ReadStdinLine() {
  std::istream& in = app::StdinReader();
  std::string line;
  // The address comparison selects the descriptor path, because buffered reads through std::cin
  // could take bytes past the newline from a descriptor that later readers share.
  if (&in == &std::cin) {
    for (;;) {
      char c;
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error(PathErrorText("read", "/dev/stdin", errno));
      if (n == 0) return kEOF;
      line += c;
      if (c == '\n') return line;
      // The newline test runs first, so 65535 bytes plus '\n' form a line, while 65536 bytes
      // without one are an error.
      if (line.size() >= kMaxInputLine) return TooLong();
    }
  }
  for (;;) {
    int c = in.get();
    if (c == std::char_traits<char>::eof()) return kEOF;
    line += static_cast<char>(c);
    if (c == '\n') return line;
    if (line.size() >= kMaxInputLine) return TooLong();
  }
}

}  // namespace moonquill::agent::cli
