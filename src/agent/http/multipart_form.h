// A multipart/form-data body built in memory, parts in the order written.
//
// The whole form is kept in one buffer so that its exact length is known
// before anything is sent; file contents are compressed straight into that
// buffer.
//
// Thread safety: a MultipartForm is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace moonquill::agent::http {

// 30 random bytes in hexadecimal, as common multipart writers choose them.
std::string RandomBoundary();

class MultipartForm {
 public:
  explicit MultipartForm(std::string boundary = RandomBoundary());

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=" followed by the boundary.
  std::string ContentType() const;

  // Room for `n` more bytes, so that later appends never move the buffer.
  void Reserve(size_t n) { buf_.reserve(buf_.size() + n); }

  // A plain field, written even when the value is empty.
  void AddField(std::string_view name, std::string_view value);

  // A file part (content type application/octet-stream) holding the gzip
  // stream of `data`; `*compressed` receives the compressed size.
  Error AddGzipFile(std::string_view name, std::string_view filename, std::string_view data,
                    int level, size_t* compressed = nullptr);

  // Writes the closing boundary and hands the body over.
  std::string Finish();

 private:
  void BeginPart();

  std::string boundary_;
  std::string buf_;
  bool any_part_ = false;
};

}  // namespace moonquill::agent::http
