// Gzip compression of a whole byte string, appended to a growing buffer.
//
// The upload form is built in memory; compressing straight into the form's
// buffer keeps the peak to the profile plus one compressed copy.
//
// Thread safety: the functions keep no state and may run concurrently on
// different buffers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace moonquill::agent::http {

// zlib's levels: the default (6) and best compression.
inline constexpr int kGzipDefaultLevel = -1;
inline constexpr int kGzipBestCompression = 9;

// Appends the gzip stream of `data` at `level` to `*out` and adds the number
// of compressed bytes to `*written` when given. On failure `*out` keeps what
// it held before.
Error GzipAppend(std::string_view data, int level, std::string* out,
                 size_t* written = nullptr);

// Decompresses a whole gzip stream; refuses output beyond `limit` bytes.
Result<std::string> Gunzip(std::string_view data, size_t limit);

}  // namespace moonquill::agent::http
