// The one reader of the client's prompts: one line at a time from the
// program's standard input (app::StdinReader()). On the process's own
// standard input it reads the descriptor byte by byte, so that nothing past
// the line is taken from a child that inherits the descriptor later.
//
// Thread safety: the prompts run on the command's main flow only.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace moonquill::agent::cli {

// A longer answer is an error, never a cut one.
inline constexpr size_t kMaxInputLine = 64 * 1024;

// The next line with its "\n". End of input before a line end is kEOF
// (also after a part of a line); a read failure is its error.
Result<std::string> ReadStdinLine();

}  // namespace moonquill::agent::cli
