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
// native format line "file-format: MoonquillProbe\n" at the very start; a
// PHP-serialized array whose first key is a non-empty string (XHProf); a
// "callUID" key (V8 CPU profile); an "events: " line (callgrind); else
// unknown.
GuessedFormat GuessFormat(std::istream& in);

// The largest profile read whole into memory (XHProf, V8 CPU profiles).
inline constexpr size_t kMaxWholeProfileBytes = size_t{1} << 30;

// Every byte of the stream, refused past `limit`.
Result<std::string> ReadWhole(std::istream& in, size_t limit = kMaxWholeProfileBytes);

}  // namespace moonquill::agent::graph
