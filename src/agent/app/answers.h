// Reading the answers typed into the interactive assistants (the daemon's
// registration, the client's configuration): one word per line, and the
// secret ones without echo on a terminal.
//
// Thread safety: each call reads the stream it is given from the calling
// thread; ReadSecretWord changes the terminal's echo for the length of the
// read and must not run on two threads at once.
#pragma once

#include <istream>
#include <string>

#include "base/error.h"

namespace moonquill::agent::app {

// Longest answer line read.
inline constexpr size_t kMaxAnswerBytes = 4096;

extern const Error kErrUnexpectedNewline;  // "unexpected newline": an empty answer
extern const Error kErrExpectedNewline;    // "expected newline": more than one word
extern const Error kErrAnswerTooLong;      // "answer too long"

// One word up to the end of the line: blanks around it are skipped; an
// empty line, a second word or the end of input before any word is an
// error (kEOF for the last).
Result<std::string> ReadWord(std::istream& in);

// ReadWord without echo when `in` is the process's standard input and that
// is a terminal (only the line end shows). Echo comes back also when a
// signal ends the program during the read.
Result<std::string> ReadSecretWord(std::istream& in);

}  // namespace moonquill::agent::app
