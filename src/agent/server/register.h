// The registration assistant (moonquill-agent -register): asks for the
// server id and token, checks them against the service and writes them
// into the configuration file; and the reading of one-word answers.
//
// Thread safety: runs on the start-up task alone; it reads StdinReader and
// writes OutputWriter and ErrorWriter.
#pragma once

#include <istream>
#include <string>

#include "base/error.h"

namespace moonquill::agent::server {

class Config;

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

// Runs the assistant on a Config validated under -register; the exit code.
int cmdRegister(Config& config);

}  // namespace moonquill::agent::server
