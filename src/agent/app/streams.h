// The program's standard-stream variables.
//
//   StdinReader      standard input (prompts, the child's input)
//   OutputWriter     regular output: standard output, or standard error
//                    once the client's JSON switch moves it there
//   RawOutputWriter  always standard output (the client's JSON results)
//   ErrorWriter      standard error: usage, help, the assistants' errors
//
// Tests point them at string streams.
//
// Thread safety: reading and replacing a variable are atomic; the programs
// replace them only at start-up and during validation. Writing to the same
// stream from several threads needs the caller's own care, as for any
// std::ostream.
#pragma once

#include <istream>
#include <ostream>

namespace moonquill::agent::app {

std::istream& StdinReader();
std::ostream& OutputWriter();
std::ostream& RawOutputWriter();
std::ostream& ErrorWriter();

void SetStdinReader(std::istream* in);
void SetOutputWriter(std::ostream* out);
void SetRawOutputWriter(std::ostream* out);
void SetErrorWriter(std::ostream* out);

}  // namespace moonquill::agent::app
