#include "agent/app/streams.h"

#include <atomic>
#include <iostream>

namespace moonquill::agent::app {

namespace {
std::atomic<std::istream*> stdin_reader{&std::cin};
std::atomic<std::ostream*> output_writer{&std::cout};
std::atomic<std::ostream*> raw_output_writer{&std::cout};
std::atomic<std::ostream*> error_writer{&std::cerr};
}  // namespace

std::istream& StdinReader() { return *stdin_reader.load(); }
std::ostream& OutputWriter() { return *output_writer.load(); }
std::ostream& RawOutputWriter() { return *raw_output_writer.load(); }
std::ostream& ErrorWriter() { return *error_writer.load(); }

void SetStdinReader(std::istream* in) { stdin_reader.store(in); }
void SetOutputWriter(std::ostream* out) { output_writer.store(out); }
void SetRawOutputWriter(std::ostream* out) { raw_output_writer.store(out); }
void SetErrorWriter(std::ostream* out) { error_writer.store(out); }

}  // namespace moonquill::agent::app
