// The native text profile format: the writer, the reader and the call-line
// codec that header values holding call lines ("threshold-", "event-") share.
//
//   file-format: MoonquillProbe        header section: "key: value" lines
//   Cost-Dimensions: wt cpu mu pmu
//   Graph-Root-Id: main()
//                                      one empty line
//   main()//1 100 80 1000 2000         body: caller==>callee//values, "ct"
//   main()==>foo//2 50 40 500 600      first; no caller for the root of roots
//
// A stream may hold several blocks (header section, empty line, body); an
// empty line in a body starts the next block. Lines end with "\n" or "\r\n".
//
// Thread safety: the functions keep no state; a profile is read or written
// by one thread at a time. The logger, when given, may be shared.
#pragma once

#include <cstddef>
#include <istream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/graph/profile.h"
#include "agent/log/log.h"
#include "base/error.h"

namespace moonquill::agent::graph {

// The longest line the reader accepts; a longer one ends the read with
// kErrLineTooLong instead of growing the buffer without bound.
inline constexpr size_t kMaxLineBytes = size_t{64} << 20;

extern const Error kErrNoDoubleSlash;  // "No double-slash detected."
extern const Error kErrLineTooLong;    // "Line too long"
extern const Error kErrRead;           // "Read error"

// One call line, as views into the decoded text.
struct CallLine {
  std::string_view caller;  // empty for the root of roots
  std::string_view callee;
  std::vector<std::string_view> values;
};

// Splits "caller==>callee//v1 v2 ..." at the LAST "//" (names may hold "//")
// and its left part at the FIRST "==>". `out` is reused, so decoding many
// lines allocates nothing once it has grown.
Error decodeCallLine(std::string_view text, CallLine& out);
// Appends "caller==>callee//v1 v2" ("callee//..." for an empty caller); no
// line end. Never fails.
Error encodeCallLine(std::string& buf, std::string_view caller, std::string_view callee,
                     std::span<const std::string_view> values);

// The profile as text: the header in key order, then every live edge in
// creation order (nodes, then each node's callees). The "cost-dimensions"
// header gives the columns; "ms" values are written in microseconds as "wt".
Result<std::string> Marshall(const Profile& profile);

// Whether a dimension list ("ct" first) reads back as Marshall writes it:
// an error (kErrRepeatedDimension) whose text is `what` followed by the name
// that occurs twice, as given or as written ("ms", "Time" and "Ir" are all
// written "wt"). "ct" counts as repeated anywhere but first. Empty names,
// which a doubled blank gives, are written back as they were and are not
// looked at.
Error CheckWrittenDimensions(std::span<const std::string> dims, std::string_view what);

// Adds the stream to the profile (which may already hold earlier samples).
// Fails on: end of input inside the first header section (kEOF); a header
// that names more than kMaxCostDimensions (kErrTooManyDimensions) or a
// dimension twice (kErrRepeatedDimension, see CheckWrittenDimensions); a block
// whose dimensions differ from the graph's (kErrIncompatibleSettings); a
// format line that is not accepted (kErrInvalidFileFormat); a read error or
// an over-long line. Bad header and body lines are logged at ERROR and
// skipped. `logger` may be null, which makes the reader silent.
Error UnmarshallReader(std::istream& in, Profile& profile, log::Logger* logger);
// The same over bytes already in memory (the agent's sample buffer).
Error Unmarshall(std::string_view data, Profile& profile, log::Logger* logger);

}  // namespace moonquill::agent::graph
