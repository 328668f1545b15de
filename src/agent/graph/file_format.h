// The kinds of profile files the client reads, and `GuessFormat`, which tells
// them apart from a file's first bytes without losing any: the reader it
// hands back gives the whole stream again from its first byte.
//
// Thread safety: GuessFormat and String are pure; the replay reader is used
// by one thread at a time, like the stream under it.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace moonquill::agent::graph {

enum FileFormat : int {
  FileFormatUnknown = 0,
  FileFormatMoonquill = 1,  // the native text format
  FileFormatCallgrind = 2,
  FileFormatXHProf = 3,
  FileFormatChromeCPUProfile = 4,
};

// "FileFormatCallgrind" ...; "FileFormat(7)" for a value without a name.
std::string String(FileFormat format);

// How much of the start of a file the guess looks at.
inline constexpr size_t kGuessBytes = 2048;

struct GuessedFormat {
  FileFormat format = FileFormatUnknown;
  // The whole stream from its first byte: the bytes the guess read, then
  // the rest of `in`. Always set; reads from `in`, which must outlive it.
  std::unique_ptr<std::istream> reader;
  // kErrRead (native_format.h) after a read error, kEOF for an empty
  // stream; the kind is then unknown.
  Error error;
};

// Reads at most kGuessBytes once and names the kind, in this order: the
// native format line "file-format: MoonquillProbe\n" at the very start;
// valgrind's first line "# callgrind format" (callgrind); a PHP-serialized
// array whose first key is a non-empty string (XHProf); a
// "callUID" key (V8 CPU profile); an "events: " line (callgrind); else
// unknown.
GuessedFormat GuessFormat(std::istream& in);

// The largest profile read whole into memory (XHProf, V8 CPU profiles).
inline constexpr size_t kMaxWholeProfileBytes = size_t{1} << 30;

// Every byte of the stream, refused past `limit`.
Result<std::string> ReadWhole(std::istream& in, size_t limit = kMaxWholeProfileBytes);

// The bytes of a whole stream in pages of their own, for readers that parse
// a profile in place. Fresh memory costs a fault per page on first touch,
// which for a file of many megabytes takes longer than reading it: the pages
// are mapped in huge pages where the system offers them, the stream is read
// straight into them, and they go back to the system as soon as the text is
// dropped. Move-only; used by one thread at a time.
class WholeText {
 public:
  WholeText() = default;
  WholeText(WholeText&& other) noexcept;
  WholeText& operator=(WholeText&& other) noexcept;
  WholeText(const WholeText&) = delete;
  WholeText& operator=(const WholeText&) = delete;
  ~WholeText() { Reset(); }

  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }
  // Gives the pages back; the text is empty afterwards.
  void Reset();

 private:
  friend Result<WholeText> ReadWholeText(std::istream& in, size_t limit);
  // Room for at least `n` bytes, keeping the ones held; false when the
  // system has no memory to give.
  bool Reserve(size_t n);

  void* map_ = nullptr;  // the mapping as made, and its length
  size_t map_size_ = 0;
  char* data_ = nullptr;  // where the text starts within it
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// ReadWhole into a WholeText: the same bytes and the same refusals.
Result<WholeText> ReadWholeText(std::istream& in, size_t limit = kMaxWholeProfileBytes);

}  // namespace moonquill::agent::graph
