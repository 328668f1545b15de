// Reading whole files that the user or an installer gives the programs, and
// the texts of failed file operations.
//
// Thread safety: free functions without shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace moonquill {

// The text of a failed file operation in the form users of the platform's
// own tools know: "open /x/y: no such file or directory".
std::string PathErrorText(std::string_view op, std::string_view path, int errnum);

// The whole file, when it holds at most `limit` bytes; a larger file is the
// error "<path> is larger than <limit> bytes", never a cut copy.
Result<std::string> ReadFileAtMost(const std::string& path, size_t limit);

}  // namespace moonquill
