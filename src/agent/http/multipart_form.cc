/*
 * Builds a multipart/form-data body part by part in one string. Each Add call starts a part with
 * BeginPart, which writes the delimiter, then writes the part headers and content. Finish closes
 * the form and moves the buffer out. any_part_ records whether a part was already written, so the
 * CRLF that precedes each later delimiter is added only when needed.
 */
#include "agent/http/multipart_form.h"

#include <array>
#include <random>

#include "agent/http/gzip_stream.h"

namespace moonquill::agent::http {

namespace {

// Backslashes and double quotes escaped, as in a quoted header parameter.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // For example, a"b becomes a\"b.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  out.reserve(60);
  for (int i = 0; i < 30; ++i) {
    // Only the low 8 bits of each random_device draw are used. Each byte becomes two hex digits,
    // giving 60 characters.
    const unsigned b = rd() & 0xff;
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

MultipartForm::MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

std::string MultipartForm::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

void MultipartForm::BeginPart() {
  // The CRLF before a delimiter belongs to that delimiter, so it is written only after a previous
  // part.
  if (any_part_) buf_.append("\r\n");
  any_part_ = true;
  buf_.append("--").append(boundary_).append("\r\n");
}

void MultipartForm::AddField(std::string_view name, std::string_view value) {
  BeginPart();
  buf_.append("Content-Disposition: form-data; name=\"")
      .append(EscapeQuotes(name))
      .append("\"\r\n\r\n")
      .append(value);
}

Error MultipartForm::AddGzipFile(std::string_view name, std::string_view filename,
                                 std::string_view data, int level, size_t* compressed) {
  // The buffer length and part flag are saved so that a failed compression can undo the part
  // entirely.
  const size_t mark = buf_.size();
  const bool had_part = any_part_;
  BeginPart();
  buf_.append("Content-Disposition: form-data; name=\"")
      .append(EscapeQuotes(name))
      .append("\"; filename=\"")
      .append(EscapeQuotes(filename))
      .append("\"\r\nContent-Type: application/octet-stream\r\n\r\n");
  size_t n = 0;
  if (Error err = GzipAppend(data, level, &buf_, &n)) {
    // Cutting back to the mark removes the headers and any partial gzip bytes, leaving the form as
    // it was before the call.
    buf_.resize(mark);
    any_part_ = had_part;
    return err;
  }
  if (compressed != nullptr) *compressed = n;
  return {};
}

std::string MultipartForm::Finish() {
  // Same rule as BeginPart. An empty form is just "--boundary--\r\n".
  if (any_part_) buf_.append("\r\n");
  buf_.append("--").append(boundary_).append("--\r\n");
  // The buffer is moved out, so the form's contents are handed to the caller.
  return std::move(buf_);
}

}  // namespace moonquill::agent::http
