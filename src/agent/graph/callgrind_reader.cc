#include "agent/graph/callgrind_reader.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "agent/graph/cost.h"
#include "agent/graph/foreign_name.h"
#include "agent/graph/native_format.h"
#include "base/text.h"
#include "url/url.h"

namespace moonquill::agent::graph {

namespace {

const Error kErrMalformedHeader("Malformed header");
const Error kErrMalformedPositions("Malformed header positions");
const Error kErrUnknown("Unknown error");
const Error kErrNeverEndingCompression("Never ending compression");
const Error kErrAssociation("Failed to capture association specification");

}  // namespace

const Error kErrNamesTooLarge("Names too large");
const Error kErrCutShort("File cut short");

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// What TrimSpace takes away.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Lines up to each line feed; the last line counts without one too.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in), buf_(kChunk + kPeek) {}

  // The next line without its line feed: false after the last, or with
  // `err` set on a read error or an overlong line. A bool rather than an
  // error per line: lines are short and many.
  bool Next(std::string_view& line, Error& err) {
#if defined(__SSE2__)
    // Lines average seven bytes: the line feed is looked for in the next
    // kPeek bytes at once before a search is called. The buffer has kPeek
    // bytes beyond its chunk, so the look never reads past it; what it sees
    // beyond the bytes read is not taken.
    if (start_ < end_) {
      const char* from = buf_.data() + start_;
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      const unsigned feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
      if (feeds != 0) {
        const size_t n = static_cast<size_t>(std::countr_zero(feeds));
        if (n < end_ - start_) {
          start_ += n + 1;
          line = std::string_view(from, n);
          return true;
        }
      }
    }
#endif
    return Search(line, err);
  }

  // Whether the input begins with `text` (at most a chunk), looked at
  // before the first line is taken.
  bool BeginsWith(std::string_view text) {
    if (start_ == 0 && end_ == 0 && !eof_) {
      // A read error is left for the first line to report.
      if (!Fill()) return false;
    }
    return end_ - start_ >= text.size() && std::memcmp(buf_.data() + start_, text.data(), text.size()) == 0;
  }

  // Whether the last line came without its line feed.
  bool unterminated() const { return unterminated_; }
  // From now on such a last line is not given but ends the lines with
  // kErrCutShort: looked at only there, never for each line.
  void RefuseUnterminated() { refuse_unterminated_ = true; }

 private:
  static constexpr size_t kChunk = size_t{1} << 16;
  static constexpr size_t kPeek = 16;

  bool Search(std::string_view& line, Error& err) {
    carry_.clear();
    for (;;) {
      if (start_ < end_) {
        const char* from = buf_.data() + start_;
        const void* lf = std::memchr(from, '\n', end_ - start_);
        if (lf != nullptr) {
          size_t n = static_cast<const char*>(lf) - from;
          start_ += n + 1;
          if (carry_.empty()) {
            line = std::string_view(from, n);
          } else {
            if ((err = Carry(from, n))) return false;
            line = carry_;
          }
          return true;
        }
        if ((err = Carry(from, end_ - start_))) return false;
        start_ = end_;
      }
      if (eof_) {
        if (carry_.empty()) return false;
        unterminated_ = true;
        if (refuse_unterminated_) {
          err = kErrCutShort;
          return false;
        }
        line = carry_;
        return true;
      }
      if (!Fill()) {
        err = kErrRead;
        return false;
      }
    }
  }

  // The next chunk; false on a read error.
  bool Fill() {
    in_.read(buf_.data(), static_cast<std::streamsize>(kChunk));
    if (in_.bad()) return false;
    start_ = 0;
    end_ = static_cast<size_t>(in_.gcount());
    if (end_ == 0) eof_ = true;
    return true;
  }

  Error Carry(const char* from, size_t n) {
    if (carry_.size() + n > kMaxCallgrindLineBytes) {
      return Error(fmt::format("Line too long: more than {} bytes", kMaxCallgrindLineBytes), kErrLineTooLong);
    }
    carry_.append(from, n);
    return {};
  }

  std::istream& in_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool unterminated_ = false;
  bool refuse_unterminated_ = false;
  std::string carry_;
};

// "key: value" with the blank: the only form whose value is read.
bool KeyForm(std::string_view line, std::string_view key, std::string_view& value) {
  if (line.size() < key.size() + 2 || line.compare(0, key.size(), key) != 0 || line[key.size()] != ':' ||
      line[key.size() + 1] != ' ') {
    return false;
  }
  value = TrimSpace(line.substr(key.size() + 2));
  return true;
}

// Runs of "\d+", "+\d+", "-\d+" and "*" next to each other form one number;
// any other byte separates numbers.
void CostNumbers(std::string_view s, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0;
  const size_t n = s.size();
  auto token = [&](size_t at) -> size_t {  // length of the token at `at`, 0 for none
    if (at >= n) return 0;
    char c = s[at];
    if (c == '*') return 1;
    size_t j = at;
    if (c == '+' || c == '-') ++j;
    size_t digits = j;
    while (digits < n && IsDigit(s[digits])) ++digits;
    return digits > j ? digits - at : 0;
  };
  while (i < n) {
    size_t len = token(i);
    if (len == 0) {
      ++i;
      continue;
    }
    size_t start = i;
    while (len != 0) {
      i += len;
      len = token(i);
    }
    out.push_back(s.substr(start, i - start));
  }
}

// Runs of digits, and (with `stars`) each "*" on its own.
void DigitRuns(std::string_view s, bool stars, std::vector<std::string_view>& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    if (stars && s[i] == '*') {
      out.push_back(s.substr(i, 1));
      ++i;
    } else if (IsDigit(s[i])) {
      size_t start = i;
      while (i < s.size() && IsDigit(s[i])) ++i;
      out.push_back(s.substr(start, i - start));
    } else {
      ++i;
    }
  }
}

// The positions a cost line starts with ("positions: instr line" names two:
// an instruction address and a source line).
inline constexpr size_t kMaxPositionColumns = 3;  // instr, bb, line

enum class PositionStatus { kOk, kSyntax, kRange };

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The position at s[i]: a decimal or "0x" hexadecimal number, or relative
// to `last` (the same column of the cost line before): "+N", "-N", "*" for
// the same. `i` moves past what was read, which ends at the first byte that
// cannot continue it. Positions are unsigned 64-bit values (instruction
// addresses are); a number or a result outside that range is kRange.
PositionStatus ScanPosition(std::string_view s, size_t& i, uint64_t last, uint64_t& out) {
  const size_t n = s.size();
  if (i >= n) return PositionStatus::kSyntax;
  const char sign = s[i];
  if (sign == '*') {
    ++i;
    out = last;
    return PositionStatus::kOk;
  }
  if (sign == '+' || sign == '-') ++i;
  uint64_t v = 0;
  bool range = false;
  const size_t from = i;
  if (i + 1 < n && s[i] == '0' && s[i + 1] == 'x') {
    i += 2;
    const size_t digits = i;
    for (int d; i < n && (d = HexDigit(s[i])) >= 0; ++i) {
      range |= (v >> 60) != 0;
      v = v << 4 | static_cast<uint64_t>(d);
    }
    if (i == digits) return PositionStatus::kSyntax;
  } else {
    for (; i < n && IsDigit(s[i]); ++i) {
      const auto d = static_cast<uint64_t>(s[i] - '0');
      range |= v > (UINT64_MAX - d) / 10;
      v = v * 10 + d;
    }
    if (i == from) return PositionStatus::kSyntax;
  }
  if (range) return PositionStatus::kRange;
  if (sign == '+') {
    if (v > UINT64_MAX - last) return PositionStatus::kRange;
    out = last + v;
  } else if (sign == '-') {
    if (v > last) return PositionStatus::kRange;
    out = last - v;
  } else {
    out = v;
  }
  return PositionStatus::kOk;
}

// kNone for a key that names no position.
enum class PosKey { kOb, kFl, kFi, kFe, kFn, kCob, kCfi, kCfl, kCfn, kJfi, kJfn, kNone };

// "ob" "fl" "fi" "fe" "fn" "cob" "cfi" "cfl" "cfn", and "jfi" "jfn" (the
// file and function a jump goes to): the letters looked at directly, as
// this runs for every position line. A plain value rather than an optional
// one: returned in a register, not pieced together in memory.
PosKey PositionKey(std::string_view key) {
  // The called-side keys: "c" and a key of the calling side, "fe" aside.
  const bool called = key.size() == 3;
  if (called) {
    if (key[0] == 'j' && key[1] == 'f') {
      if (key[2] == 'i') return PosKey::kJfi;
      if (key[2] == 'n') return PosKey::kJfn;
      return PosKey::kNone;
    }
    if (key[0] != 'c') return PosKey::kNone;
    key.remove_prefix(1);
  } else if (key.size() != 2) {
    return PosKey::kNone;
  }
  if (key[0] == 'o') {
    if (key[1] != 'b') return PosKey::kNone;
    return called ? PosKey::kCob : PosKey::kOb;
  }
  if (key[0] != 'f') return PosKey::kNone;
  switch (key[1]) {
    case 'l':
      return called ? PosKey::kCfl : PosKey::kFl;
    case 'i':
      return called ? PosKey::kCfi : PosKey::kFi;
    case 'e':
      if (called) return PosKey::kNone;
      return PosKey::kFe;
    case 'n':
      return called ? PosKey::kCfn : PosKey::kFn;
    default:
      return PosKey::kNone;
  }
}

// Names are interned: every distinct file or function text is stored once
// and positions hold pointers to it, so the per-line work compares and
// hashes pointers rather than texts.
using Name = const std::string*;

struct Position {
  Name file;
  Name function;
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

struct PositionHash {
  size_t operator()(const std::pair<Name, Name>& p) const {
    // Names are heap addresses: their low bits are alike, so they are mixed.
    const auto a = reinterpret_cast<uintptr_t>(p.first);
    const auto b = reinterpret_cast<uintptr_t>(p.second);
    return static_cast<size_t>(((a * 0x9e3779b97f4a7c15ULL) ^ b) * 0xff51afd7ed558ccdULL >> 20);
  }
};

// One compression table ("(12) name" defines id 12): numeric ids, as the
// tools write them, by number; any other id text by text.
class CompressionTable {
 public:
  void Set(std::string_view id, Name name) {
    uint64_t n;
    if (Numeric(id, n)) {
      SetNumber(n, name);
    } else {
      other_.insert_or_assign(std::string(id), name);
    }
  }
  // Null for an id never defined.
  Name Get(std::string_view id) const {
    uint64_t n;
    if (Numeric(id, n)) return GetNumber(n);
    auto it = other_.find(id);
    return it == other_.end() ? nullptr : it->second;
  }

  // Digits only, few enough to fit; "007" and "7" are different ids.
  static bool Numeric(std::string_view id, uint64_t& n) {
    if (id.empty() || id.size() > 18 || (id.size() > 1 && id[0] == '0')) return false;
    n = 0;
    for (char c : id) {
      if (!IsDigit(c)) return false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  }

  // The ids that Numeric reads, by their number.
  void SetNumber(uint64_t n, Name name) {
    // The tools number their ids from 1 up: those go into a plain table,
    // which grows only a little ahead of the ids defined so far, so no
    // number in the file sizes it.
    if (n < dense_.size()) {
      dense_[n] = name;
    } else if (n < dense_.size() * 2 + kDenseStep) {
      dense_.resize(static_cast<size_t>(n) + 1, nullptr);
      dense_[n] = name;
    } else {
      numeric_.insert_or_assign(n, name);
    }
  }
  Name GetNumber(uint64_t n) const {
    if (n < dense_.size() && dense_[n] != nullptr) return dense_[n];
    auto it = numeric_.find(n);
    return it == numeric_.end() ? nullptr : it->second;
  }

 private:
  static constexpr uint64_t kDenseStep = 4096;
  std::vector<Name> dense_;
  std::unordered_map<uint64_t, Name> numeric_;
  std::unordered_map<std::string, Name, TextHash, std::equal_to<>> other_;
};

class ValgrindDecoder {
 public:
  explicit ValgrindDecoder(Profile& profile) : profile_(profile), graph_(profile.graph) {}

  Error Decode(std::istream& in) {
    graph_.set_root_id("");
    LineReader lines(in);
    lines_ = &lines;
    // valgrind's first line, which format guessing goes by too.
    valgrind_mark_ = lines.BeginsWith("# callgrind format\n") || lines.BeginsWith("# callgrind format\r\n");
    std::string_view raw;
    for (Error err;;) {
      if (!lines.Next(raw, err)) {
        if (err) return ReadError(err);
        break;
      }
      ++line_number_;
      bytes_read_ += raw.size() + 1;
      // Lines rarely have blanks around them: trimmed only when they do.
      std::string_view line = raw;
      if (!line.empty() && (IsBlank(line.front()) || IsBlank(line.back()))) line = TrimSpace(line);
      if (line.empty() || line[0] == '#') continue;
      // Every error of a line names it.
      if (Error e = Line(line)) return AtLine(line_number_, e);
      if (node_name_bytes_ + call_name_bytes_ > name_budget_) {
        if (Error e = CheckNames()) return AtLine(line_number_, e);
      }
    }
    return Finish(lines.unterminated());
  }

 private:
  // Out of the read loop, which they would only make longer.
  [[gnu::cold, gnu::noinline]] static Error AtLine(size_t number, const Error& err) {
    return Wrap(fmt::format("Line {}", number), err);
  }
  [[gnu::cold, gnu::noinline]] Error ReadError(const Error& err) const {
    if (Is(err, kErrCutShort)) return CutShort();
    // An overlong line is the next one's fault.
    if (Is(err, kErrLineTooLong)) return AtLine(line_number_ + 1, err);
    return err;
  }

  // Inlined into the read loop, which runs for every line: a call of its
  // own costs as much as reading a short cost line.
  [[gnu::always_inline]] Error Line(std::string_view line) {
    // The kinds of nearly every line, told by their first bytes: a cost
    // line of numbers and single blanks, a position line ("fn=", "cfl=" ...:
    // letters before the first "=", so no colon can come earlier) and a
    // call line. The rest takes the general look below.
    const char first = line[0];
    if (IsDigit(first) || first == '+' || first == '-' || first == '*') {
      if (Error err; PlainCostLine(line, err)) return err;
    } else if (first >= 'a' && first <= 'z') {
      const size_t eq = line.size() > 3 && line[2] == '=' ? 2 : line.size() > 4 && line[3] == '=' ? 3 : 0;
      if (eq != 0) {
        if (const PosKey key = PositionKey(line.substr(0, eq)); key != PosKey::kNone) {
          return PositionLine(key, line, eq);
        }
      }
      if (line.starts_with("calls=")) return Association(line);
    }
    return OtherLine(line);
  }

  Error OtherLine(std::string_view line) {
    // One look at every byte tells the kinds apart; the searches for the
    // association words run only on lines that can hold them.
    size_t colon = std::string_view::npos;
    size_t eq = std::string_view::npos;
    bool j = false;
    bool number = false;
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (c == ':') {
        if (colon == std::string_view::npos) colon = i;
      } else if (c == '=') {
        if (eq == std::string_view::npos) eq = i;
      } else if (c == 'j') {
        j = true;
      } else if (IsDigit(c) || c == '*') {
        number = true;
      }
    }
    if (colon != std::string_view::npos && (eq == std::string_view::npos || colon < eq)) return Header(line);
    if (eq != std::string_view::npos) {
      if (const PosKey key = PositionKey(line.substr(0, eq)); key != PosKey::kNone) return PositionLine(key, line, eq);
      if (line.starts_with("jump=")) return Jump(line.substr(5), 1);
      if (line.starts_with("jcnd=")) return Jump(line.substr(5), 2);
      if (line.find("calls=") != std::string_view::npos || (j && line.find("jmp=") != std::string_view::npos)) {
        return Association(line);
      }
    }
    if (j && line.find("jcnd") != std::string_view::npos) return Association(line);
    if (number) return CostLine(line);
    return {};
  }

  Error Header(std::string_view line) {
    std::string_view value;
    auto starts = [&](std::string_view p) { return line.substr(0, p.size()) == p; };
    if (starts("cmd:") || starts("pid:") || starts("thread:") || starts("part:") || starts("version:") ||
        starts("creator:")) {
      // The lines that open a part: one after a part's body starts the next
      // (valgrind's --combine-dumps=yes, Xdebug's profiler_append=1).
      if (part_body_) {
        if (Error err = NewPart()) return err;
      }
      if (KeyForm(line, "cmd", value)) cmd_ = std::string(value);
      if (KeyForm(line, "creator", value)) {
        if (value.starts_with("callgrind-")) {
          // valgrind ends every line with a line feed: the last line of a
          // file it wrote without one was cut, and what is left is no line.
          valgrind_ = true;
          lines_->RefuseUnterminated();
        }
        // A last line without its line feed may be a creator line cut.
        if (!lines_->unterminated()) creator_read_ = true;
      }
      return {};
    }
    if (starts("desc")) {
      if (KeyForm(line, "desc", value) && value.find(':') == std::string_view::npos) return kErrMalformedHeader;
      return {};
    }
    if (starts("event:")) {
      if (!KeyForm(line, "event", value) || value.find(':') == std::string_view::npos) return kErrMalformedHeader;
      return {};
    }
    if (starts("events:") || starts("positions:")) {
      if (KeyForm(line, "events", value)) return Events(value);
      if (KeyForm(line, "positions", value)) {
        if (!value.empty() && value.substr(0, 5) != "instr" && value.substr(0, 2) != "bb" &&
            value.substr(0, 4) != "line") {
          return kErrMalformedPositions;
        }
        Positions(value);
        return {};
      }
      return kErrUnknown;
    }
    if (starts("summary:")) {
      if (!KeyForm(line, "summary", value)) value = {};
      DigitRuns(value, false, numbers_);
      numbers_.insert(numbers_.begin(), "1");
      static const DimensionList kNoEvents = NewDimensionList({});
      auto summary = NewCostDimensionsValues(events_ ? events_ : kNoEvents, numbers_);
      if (!summary.ok()) return summary.error();
      part_summary_ = summary->Copy();
      if (part_body_ && (source_ || target_)) {
        current_summary_ = std::move(*summary);
      } else {
        file_summary_ = std::move(*summary);
      }
      return {};
    }
    if (starts("totals:")) {
      // valgrind ends every part with one: the part's total. One that does
      // not match the events is only a sign that the part is whole.
      part_totals_seen_ = true;
      if (KeyForm(line, "totals", value) && events_) {
        DigitRuns(value, false, numbers_);
        numbers_.insert(numbers_.begin(), "1");
        if (auto totals = NewCostDimensionsValues(events_, numbers_); totals.ok()) part_totals_ = std::move(*totals);
      }
    }
    return {};
  }

  Error Events(std::string_view value) {
    std::vector<std::string> names{"ct"};
    std::string text(value);
    for (char& c : text) {
      if (c == '\t') c = ' ';
    }
    for (std::string_view rest = text; !rest.empty();) {
      size_t blank = rest.find(' ');
      std::string_view piece = TrimSpace(rest.substr(0, blank));
      rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
      piece = piece.substr(0, piece.find('('));
      if (!piece.empty()) names.emplace_back(piece);
    }
    if (names.size() - 1 > kMaxCostDimensions) {
      return Error(fmt::format("the events line names {} events, more than {}", names.size() - 1, kMaxCostDimensions),
                   kErrTooManyDimensions);
    }
    // "ct" is the call count, which the list has first: an event of that
    // name, or one named twice, would be written in a form read back as
    // another list.
    if (Error err = CheckWrittenDimensions(names, "the events line")) return err;
    if (events_) {
      // Parts of one file repeat their events line; other events would not
      // line up with the vectors already made.
      if (*events_ != names) return Error("Events line differs from the first one");
      return {};
    }
    events_ = NewDimensionList(std::move(names));
    graph_.set_dimensions(events_);
    return {};
  }

  // The columns the cost lines start with: each of "instr", "bb" and
  // "line" the value names, in its order; none (or only other words) is
  // "line", the default.
  void Positions(std::string_view value) {
    std::array<std::string_view, kMaxPositionColumns> names;
    size_t columns = 0;
    for (size_t i = 0; i < value.size();) {
      while (i < value.size() && IsSpaceOrTab(value[i])) ++i;
      const size_t from = i;
      while (i < value.size() && !IsSpaceOrTab(value[i])) ++i;
      const std::string_view word = value.substr(from, i - from);
      if ((word == "instr" || word == "bb" || word == "line") &&
          std::find(names.begin(), names.begin() + columns, word) == names.begin() + columns) {
        // The name kept for messages outlives the line.
        names[columns++] = word == "instr" ? "instr" : word == "bb" ? "bb" : "line";
      }
    }
    if (columns == 0) names[columns++] = "line";
    if (columns != position_columns_ || !std::equal(names.begin(), names.begin() + columns, column_names_.begin())) {
      position_columns_ = columns;
      column_names_ = names;
      last_positions_.fill(0);
    }
  }

  // Why a position of the line being read cannot be read.
  Error PositionError(size_t column, std::string_view text, PositionStatus status) const {
    return NumError(fmt::format("{} position", column_names_[column]), text,
                    status == PositionStatus::kRange ? kErrRange : kErrSyntax);
  }

  // The positions that start `s` (a cost line, or the target of a call or
  // jump after its counts), each a word of its own, into `out`; `s` is left
  // with the rest. Relative ones count from the last cost line's.
  Error ReadPositions(std::string_view& s, std::array<uint64_t, kMaxPositionColumns>& out) const {
    size_t i = 0;
    for (size_t c = 0; c < position_columns_; ++c) {
      while (i < s.size() && IsSpaceOrTab(s[i])) ++i;
      if (i == s.size()) {
        return Error(fmt::format("no {} position where the positions line names one", column_names_[c]));
      }
      size_t end = i;
      while (end < s.size() && !IsBlank(s[end])) ++end;
      const std::string_view word = s.substr(i, end - i);
      size_t read = 0;
      PositionStatus status = ScanPosition(word, read, last_positions_[c], out[c]);
      if (status == PositionStatus::kOk && read != word.size()) status = PositionStatus::kSyntax;
      if (status != PositionStatus::kOk) return PositionError(c, word, status);
      i = end;
    }
    s.remove_prefix(i);
    return {};
  }

  // Whether `s` starts with the positions as the tools mostly write them:
  // a blank and a decimal number (which always fits) for each column.
  bool PlainPositions(std::string_view s) const {
    size_t i = 0;
    for (size_t c = 0; c < position_columns_; ++c) {
      if (i == s.size() || s[i++] != ' ') return false;
      const size_t from = i;
      while (i < s.size() && IsDigit(s[i])) ++i;
      if (i == from || i - from > 19 || (i < s.size() && s[i] != ' ')) return false;
    }
    return true;
  }

  // "jump=count target" and "jcnd=count/jumps target" (or with the two
  // counts apart): where control went, which costs nothing and calls
  // nothing. The line after it is the jump's source position, no cost.
  Error Jump(std::string_view spec, size_t counts) {
    spec = TrimSpace(spec);
    for (size_t k = 0; k < counts && !spec.empty(); ++k) {
      size_t i = 0;
      while (i < spec.size() && IsDigit(spec[i])) ++i;
      if (i == 0) return kErrAssociation;
      if (counts == 2 && k == 0 && i < spec.size() && spec[i] == '/') {
        ++k;
        const size_t from = ++i;
        while (i < spec.size() && IsDigit(spec[i])) ++i;
        if (i == from) return kErrAssociation;
      }
      if (i < spec.size() && !IsSpaceOrTab(spec[i])) return kErrAssociation;
      spec.remove_prefix(i);
      spec = TrimSpace(spec);
    }
    std::array<uint64_t, kMaxPositionColumns> target;
    if (spec.empty()) return kErrAssociation;
    if (Error err = ReadPositions(spec, target)) return err;
    jump_source_line_ = line_number_ + 1;
    return {};
  }

  Error NeedEvents() {
    if (!events_) return Error("Cost data before the events line");
    return {};
  }

  // The names of the nodes and of the calls made so far against what the
  // input allows them together after bytes_read_; the allowance is worked
  // out again only when the names pass the last one.
  Error CheckNames() {
    name_budget_ = kCallgrindNameAllowance + kCallgrindNameBytesPerByte * bytes_read_;
    const size_t bytes = node_name_bytes_ + call_name_bytes_;
    if (bytes <= name_budget_) return {};
    const std::string_view what = call_name_bytes_ == 0
                                      ? "functions with their files"
                                      : "functions with their files and of the calls (caller and callee each)";
    return Error(fmt::format("the names of {} take {} bytes after {} bytes read, more than the {} allowed "
                             "({} per byte read and {} more)",
                             what, bytes, bytes_read_, name_budget_, kCallgrindNameBytesPerByte,
                             kCallgrindNameAllowance),
                 kErrNamesTooLarge);
  }

  Error PositionLine(PosKey key, std::string_view line, size_t eq) {
    std::string_view name;
    std::string_view id;
    // "(12)" right after the "=", as the tools write it: that is the first
    // "(" and the first ")" of the line, and the id is numeric unless it
    // has a leading zero or too many digits.
    if (eq + 1 < line.size() && line[eq + 1] == '(') {
      size_t close = eq + 2;
      uint64_t n = 0;
      while (close < line.size() && IsDigit(line[close])) n = n * 10 + static_cast<uint64_t>(line[close++] - '0');
      const size_t digits = close - (eq + 2);
      if (close < line.size() && line[close] == ')' && digits != 0 && digits <= 18 &&
          (digits == 1 || line[eq + 2] != '0')) {
        name = line.substr(close + 1);
        if (!name.empty() && (IsBlank(name.front()) || IsBlank(name.back()))) name = TrimSpace(name);
        CompressionTable& table = Table(key);
        Name resolved = &empty_;
        if (!name.empty()) {
          resolved = Intern(name);
          table.SetNumber(n, resolved);
        } else if (Name known = table.GetNumber(n)) {
          resolved = known;
        }
        return SetPosition(key, resolved);
      }
    }
    const size_t open = line.find('(');
    bool compressed = false;
    if (open != std::string_view::npos) {
      const size_t close = line.find(')');
      if (close == std::string_view::npos) return kErrNeverEndingCompression;
      if (close > open + 1 && IsDigit(line[open + 1])) {
        compressed = true;
        id = line.substr(open + 1, close - open - 1);
        name = TrimSpace(line.substr(close + 1));
      }
    }
    if (!compressed) name = TrimSpace(line.substr(eq + 1));
    Name resolved = &empty_;
    if (compressed) {
      CompressionTable& table = Table(key);
      if (!name.empty()) {
        resolved = Intern(name);
        table.Set(id, resolved);
      } else if (Name known = table.Get(id)) {
        resolved = known;
      }
    } else {
      resolved = Intern(name);
    }
    return SetPosition(key, resolved);
  }

  CompressionTable& Table(PosKey key) {
    // One test of a bit per table rather than a compare per key.
    constexpr auto bit = [](PosKey k) { return 1u << static_cast<unsigned>(k); };
    const unsigned b = bit(key);
    if ((b & (bit(PosKey::kFn) | bit(PosKey::kCfn) | bit(PosKey::kJfn))) != 0) return functions_;
    if ((b & (bit(PosKey::kOb) | bit(PosKey::kCob))) != 0) return objects_;
    return files_;
  }

  // The position line's name, resolved, to the side it names.
  Error SetPosition(PosKey key, Name resolved) {
    part_body_ = true;
    switch (key) {
      case PosKey::kFi:
      case PosKey::kFe:
        // Inlined code from another file: the cost lines that follow still
        // belong to the current function; only the file of the code, which
        // a call without its own "cfi=" refers to, changes.
        if (source_) {
          current_file_ = resolved;
          return {};
        }
        [[fallthrough]];
      case PosKey::kFl:
        if (source_) {
          if (Error err = CommitCall()) return err;
          AssignSummary();
          ClearTarget();
        }
        source_ = Position{resolved, &empty_};
        current_file_ = resolved;
        source_node_ = nullptr;
        return {};
      case PosKey::kFn:
        if (!source_) return Error("Function position before any file position");
        if (!source_->function->empty()) {
          if (Error err = CommitCall()) return err;
          ClearTarget();
          AssignSummary();
        }
        source_->function = resolved;
        source_node_ = nullptr;
        return {};
      case PosKey::kCfl:
      case PosKey::kCfi:
        if (Error err = NeedEvents()) return err;
        if (Error err = CommitCall()) return err;
        target_ = Position{resolved, &empty_};
        ZeroTargetCost();
        call_seen_ = false;
        return {};
      case PosKey::kCfn:
        if (Error err = NeedEvents()) return err;
        if (!source_) return Error("Called function position before any function position");
        if (!target_) {
          target_ = Position{current_file_, &empty_};
        } else if (!target_->function->empty()) {
          if (Error err = CommitCall()) return err;
          if (!target_) target_ = Position{current_file_, &empty_};
        }
        target_->function = resolved;
        ZeroTargetCost();
        call_seen_ = false;
        return {};
      case PosKey::kOb:
      case PosKey::kCob:
      case PosKey::kJfi:
      case PosKey::kJfn:
      case PosKey::kNone:
        return {};
    }
    return {};
  }

  Error Association(std::string_view line) {
    std::string_view spec = line.size() > 6 ? TrimSpace(line.substr(6)) : std::string_view();
    // A count of digits, as the tools write it, read in place; then the
    // position of the call's target, as many columns as a cost line has.
    size_t count_digits = 0;
    int64_t calls = 0;
    while (count_digits < spec.size() && IsDigit(spec[count_digits])) {
      if (count_digits < 18) calls = calls * 10 + (spec[count_digits] - '0');
      ++count_digits;
    }
    std::string_view target = spec.substr(count_digits);
    if (count_digits != 0 && count_digits <= 18 && !target.empty() && IsSpaceOrTab(target[0])) {
      if (!PlainPositions(target)) {
        std::array<uint64_t, kMaxPositionColumns> position;
        if (Error err = ReadPositions(target, position)) return err;
      }
      if (Error err = NeedEvents()) return err;
      if (!target_) return Error("Call line without a called function");
      // "0" counts as one call; "00" is another text and stays 0. The
      // target's values are over the events list, whose first name is "ct".
      target_values_[0] = calls == 0 && count_digits == 1 ? 1 : calls;
      target_written_ = true;
      call_seen_ = true;
      return {};
    }
    DigitRuns(spec, true, numbers_);
    if (numbers_.size() < 2) return kErrAssociation;
    if (Error err = NeedEvents()) return err;
    if (!target_) return Error("Call line without a called function");
    std::string_view count = numbers_[0] == "0" ? std::string_view("1") : numbers_[0];
    auto parsed = parseInt(count);
    if (!parsed.ok()) return parsed.error();
    target_values_[0] = *parsed;
    target_written_ = true;
    call_seen_ = true;
    return {};
  }

  // A cost line of its positions and digit runs, split by single blanks
  // (what the tools write), read in one pass: true when it was one, with
  // the outcome in `err`; false, having changed nothing, for any other line.
  bool PlainCostLine(std::string_view line, Error& err) {
    if (!events_) return false;
    std::array<uint64_t, kMaxPositionColumns> position;
    size_t i = 0;
    for (size_t c = 0; c < position_columns_; ++c) {
      if (c != 0 && (i == line.size() || line[i++] != ' ')) return false;
      // Decimal and relative positions of up to 19 digits (which always
      // fit) read in place; hexadecimal ones, and any that does not fit,
      // take the general way.
      const uint64_t last = last_positions_[c];
      const char sign = i < line.size() ? line[i] : '\0';
      if (sign == '*') {
        position[c] = last;
        ++i;
      } else {
        if (sign == '+' || sign == '-') ++i;
        const size_t from = i;
        uint64_t v = 0;
        while (i < line.size() && IsDigit(line[i])) v = v * 10 + static_cast<uint64_t>(line[i++] - '0');
        if (i == from || i - from > 19) return false;
        if (sign == '+') {
          if (v > UINT64_MAX - last) return false;
          v += last;
        } else if (sign == '-') {
          if (v > last) return false;
          v = last - v;
        }
        position[c] = v;
      }
      if (i != line.size() && line[i] != ' ') return false;
    }
    // Every value is written once, by the line or as 0 after it, rather than
    // the vector cleared first: a call per line for three values. The
    // events list has at least "ct", which stays 0.
    const size_t n = events_->size();
    values_.resize(n);
    values_[0] = 0;
    size_t field = 1;
    if (i != line.size()) {
      if (line[i++] != ' ') return false;
      for (;;) {
        const size_t from = i;
        // Unsigned, so that a long run wraps harmlessly before it is refused.
        uint64_t v = 0;
        while (i < line.size() && IsDigit(line[i])) v = v * 10 + static_cast<uint64_t>(line[i++] - '0');
        // Runs that could overflow take the general way, with its errors.
        if (i == from || i - from > 18) return false;
        if (field < n) values_[field] = static_cast<int64_t>(v);
        ++field;
        if (i == line.size()) break;
        if (line[i] != ' ' || ++i == line.size()) return false;
      }
    }
    for (size_t k = field; k < n; ++k) values_[k] = 0;
    std::copy_n(position.begin(), position_columns_, last_positions_.begin());
    err = AddCostValues();
    return true;
  }

  Error CostLine(std::string_view line) {
    if (Error err = NeedEvents()) return err;
    std::array<uint64_t, kMaxPositionColumns> position;
    std::string_view costs = line;
    if (Error err = ReadPositions(costs, position)) return err;
    CostNumbers(costs, numbers_);
    values_.assign(events_->size(), 0);
    // "ct" stays 0.
    for (size_t i = 0; i < numbers_.size() && i + 1 < values_.size(); ++i) {
      if (!parseIntFast(numbers_[i], values_[i + 1])) {
        return parseInt(numbers_[i]).error();
      }
    }
    std::copy_n(position.begin(), position_columns_, last_positions_.begin());
    return AddCostValues();
  }

  // The values of a cost line (values_) to the call it ends or to the
  // current function.
  Error AddCostValues() {
    // The jump's source position: what the line counts is the jump's.
    if (line_number_ == jump_source_line_) return {};
    if (target_ && call_seen_) {
      // A call's cost is this one line; the lines after it are the caller's
      // own cost again.
      for (size_t i = 0, n = std::min(values_.size(), target_values_.size()); i < n; ++i) {
        target_values_[i] = WrapAdd(target_values_[i], values_[i]);
      }
      target_written_ = true;
      return CommitCall();
    }
    if (!source_) return Error("Cost line before any function position");
    SourceNode().inclusive_cost.AddRaw(values_);
    return {};
  }

  Name Intern(std::string_view text) {
    auto it = names_.find(text);
    if (it == names_.end()) it = names_.emplace(text).first;
    return &*it;
  }

  Node& PositionNode(const Position& pos) {
    // A few recent positions at hand: a file names the same functions
    // block after block.
    NodeCacheSlot& slot = node_cache_[PositionHash()({pos.file, pos.function}) % node_cache_.size()];
    if (slot.node != nullptr && slot.file == pos.file && slot.function == pos.function) return *slot.node;
    auto [it, fresh] = nodes_.try_emplace({pos.file, pos.function}, nullptr);
    if (fresh) {
      it->second = &graph_.GetNode(ForeignPositionName(*pos.function, *pos.file));
      node_name_bytes_ += it->second->name.size();
    }
    slot = NodeCacheSlot{pos.file, pos.function, it->second};
    return *it->second;
  }

  Node& SourceNode() {
    if (source_node_ == nullptr) source_node_ = &PositionNode(*source_);
    return *source_node_;
  }

  // Reused between calls: a call line costs no allocation, and values
  // that are zero already are not cleared again (a call's "cfl=" and
  // "cfn=" lines both start it anew).
  void ZeroTargetCost() {
    if (target_dims_ != events_) {
      target_dims_ = events_;
      target_values_.assign(events_->size(), 0);
    } else if (target_written_) {
      std::fill(target_values_.begin(), target_values_.end(), 0);
    }
    target_written_ = false;
  }

  // A target that never got its "calls=" line was no call and adds nothing.
  Error CommitCall() {
    if (!target_ || !call_seen_) return {};
    if (!source_) return Error("Call line before any function position");
    Node& caller = SourceNode();
    Node& callee = PositionNode(*target_);
    // Graph::AddCall(caller, callee, cost, add-to-caller) on nodes already
    // at hand, without looking both up by name again.
    if (Cost* edge = caller.callees.Find(callee)) {
      edge->AddRaw(target_values_);
    } else {
      caller.callees.Insert(callee, Cost(target_dims_, target_values_));
      // Each call is written with both names: a long name called from many
      // functions, or calling many, would be written many times.
      call_name_bytes_ += caller.name.size() + callee.name.size();
    }
    caller.inclusive_cost.AddRaw(target_values_);
    ++callee.called;
    ClearTarget();
    return {};
  }

  void ClearTarget() {
    target_.reset();
    call_seen_ = false;
  }

  void AssignSummary() {
    if (!current_summary_.IsInit() || !source_) return;
    SourceNode().inclusive_cost = current_summary_.Copy();
    current_summary_ = Cost();
  }

  // Which nodes CostliestNode weighs: those with callees, uncalled or
  // not (but the one with the empty name, which an undefined file and
  // function make and which cannot be a root), or the uncalled ones, with
  // callees or not.
  enum class Among { kUncalledCallers, kCallers, kUncalled };

  // The node that costs most among `among`, ties keeping the first.
  const Node* CostliestNode(Among among) const {
    const Node* best = nullptr;
    for (const Node& node : graph_.nodes()) {
      if (among != Among::kCallers && node.called >= 1) continue;
      if (among != Among::kUncalled && node.callees.empty()) continue;
      if (among == Among::kCallers && node.name.empty()) continue;
      if (best == nullptr || best->inclusive_cost.LessThan(node.inclusive_cost)) best = &node;
    }
    return best;
  }

  std::string ChooseRoot() {
    if (const Node* best = CostliestNode(Among::kUncalledCallers)) return best->name;
    std::string root;
    if (Name first = functions_.Get("0")) {
      for (const Node& node : graph_.nodes()) {
        if (node.name.starts_with(*first)) root = node.name;
      }
    }
    if (!root.empty()) return root;
    // Where calls were made but every caller is called (the calls all form
    // cycles), the root is the caller that costs most, so that the cycles'
    // costs stay under it rather than under some unrelated uncalled node.
    if (const Node* best = CostliestNode(Among::kCallers)) return best->name;
    // A program that called no function (a script of plain statements) has
    // no node with callees; its costs would go unwritten without a root.
    if (const Node* best = CostliestNode(Among::kUncalled)) root = best->name;
    return root;
  }

  // The lines that open a part came after a part's body: that part ends.
  // Its calls are committed; a summary after its body is its total, not
  // the cost of the function before it.
  Error NewPart() {
    if (source_) {
      if (Error err = CommitCall()) return err;
    }
    ClearTarget();
    EndPart();
    current_summary_ = Cost();
    ++parts_;
    part_body_ = false;
    return {};
  }

  // Adds the part's total (its "totals:" line, else its "summary:" line)
  // to the file's.
  void EndPart() {
    const Cost* total = part_totals_.IsInit() ? &part_totals_ : part_summary_.IsInit() ? &part_summary_ : nullptr;
    if (total != nullptr) {
      if (parts_total_.size() < total->size()) parts_total_.resize(total->size(), 0);
      for (size_t i = 1; i < total->size(); ++i) parts_total_[i] = WrapAdd(parts_total_[i], total->GetByIndex(i));
    }
    part_totals_ = Cost();
    part_summary_ = Cost();
    part_totals_seen_ = false;
  }

  // The most values (events and "ct") that TopLevelFunctions sums in a
  // table of every node by every event: as many as a cost vector keeps in
  // place.
  static constexpr size_t kRowWidth = 5;

  // A function the program ran without calling it, and what it cost so.
  struct TopLevel {
    Node* node;
    Cost cost;
  };

  // The functions the program ran without a call, with callees or costs of
  // their own: those no other function calls (the program's entry, Xdebug's
  // shutdown functions and destructors run after the script), each costing
  // its inclusive cost, and in valgrind's files those entered more than
  // called (a thread starts inside clone, which its parent called once),
  // each costing what the calls into it do not carry; ct 1.
  [[gnu::noinline]] std::vector<TopLevel> TopLevelFunctions() {
    // The nodes called from other nodes (one that only calls itself was
    // entered without a call all the same) and, where costs add up along
    // the calls, what the calls into each node carry. By node position:
    // this runs over every edge of the file.
    const size_t nodes = graph_.NodeCount();
    const size_t width = valgrind_ && events_ ? events_->size() : 0;
    std::vector<uint8_t> called(nodes, 0);
    // With as few events as a cost vector keeps in place, a row of sums
    // per node is a few words, small beside the node itself, and the
    // quickest. With more, a table of every node by every event would take
    // more than the graph (a long chain of calls over many events, most of
    // them zero): a node with one caller has that call's cost for its sum,
    // and only a node called from several places gets a vector of its own,
    // which keeps no room for zeros.
    const bool rows = width <= kRowWidth;
    std::vector<int64_t> table(rows ? nodes * width : 0, 0);
    struct Into {
      const Cost* edge = nullptr;  // the first call's
      size_t sum = 0;              // 1 + its place in sums, from the second call on
    };
    std::vector<Into> into(rows ? 0 : nodes);
    std::vector<Cost> sums;
    if (rows) {
      for (const Node& node : graph_.nodes()) {
        for (const auto& e : node.callees) {
          const size_t at = e.callee->id();
          if (e.callee != &node) called[at] = 1;
          int64_t* sum = table.data() + at * width;
          for (size_t i = 1; i < width && i < e.cost.size(); ++i) sum[i] = WrapAdd(sum[i], e.cost.GetByIndex(i));
        }
      }
    } else {
      for (const Node& node : graph_.nodes()) {
        for (const auto& e : node.callees) {
          const size_t at = e.callee->id();
          if (e.callee != &node) called[at] = 1;
          Into& in = into[at];
          if (in.edge == nullptr) {
            in.edge = &e.cost;
            continue;
          }
          if (in.sum == 0) {
            sums.push_back(in.edge->Copy());
            in.sum = sums.size();
          }
          sums[in.sum - 1].Add(e.cost);
        }
      }
    }
    std::vector<TopLevel> tops;
    std::vector<int64_t> excess;
    for (Node& node : graph_.nodes()) {
      if (node.name.empty()) continue;
      if (called[node.id()] == 0) {
        if (!node.callees.empty() || !EventsZero(node.inclusive_cost)) {
          tops.push_back({&node, node.inclusive_cost.Copy()});
          tops.back().cost.Set("ct", 1);
        }
        continue;
      }
      if (width == 0) continue;
      const Cost& own = node.inclusive_cost;
      const int64_t* row = nullptr;
      const Cost* sum = nullptr;
      bool more = false;
      if (rows) {
        row = table.data() + node.id() * width;
        for (size_t i = 1; i < width && i < own.size(); ++i) more |= own.GetByIndex(i) > row[i];
      } else {
        const Into& in = into[node.id()];
        sum = in.sum != 0 ? &sums[in.sum - 1] : in.edge;
        more = own.AnyGreater(*sum, 1);
      }
      if (!more) continue;
      // Built from its values rather than changed in place, which would
      // widen it to a value per event.
      excess.resize(own.size());
      excess[0] = 1;
      for (size_t i = 1; i < excess.size(); ++i) {
        const int64_t carried = i >= width ? 0 : rows ? row[i] : sum->GetByIndex(i);
        excess[i] = own.GetByIndex(i) > carried ? WrapSub(own.GetByIndex(i), carried) : 0;
      }
      tops.push_back({&node, Cost(own.dimensions(), excess)});
    }
    return tops;
  }

  static bool EventsZero(const Cost& cost) {
    for (size_t i = 1; i < cost.size(); ++i) {
      if (cost.GetByIndex(i) != 0) return false;
    }
    return true;
  }

  // Each event of `cost` at least what the parts' totals say.
  void AtLeastThePartsTotal(Cost& cost) const {
    auto values = cost.mutable_values();
    for (size_t i = 1; i < values.size() && i < parts_total_.size(); ++i) {
      values[i] = std::max(values[i], parts_total_[i]);
    }
  }

  [[gnu::cold, gnu::noinline]] Error CutShort() const {
    return Error(fmt::format("File cut short: valgrind ends every part with a \"totals:\" line and every line with "
                             "a line feed, and the file ends at line {} without them",
                             line_number_),
                 kErrCutShort);
  }

  // Once per read: kept out of the read loop.
  [[gnu::noinline]] Error Finish(bool unterminated) {
    if (source_ && target_) {
      if (Error err = CommitCall()) return err;
    }
    // valgrind ends every part with a "totals:" line and every line with a
    // line feed: a file it wrote that lacks them was cut short, and its
    // costs are a part of the program's.
    if (valgrind_ && (!part_totals_seen_ || unterminated)) return CutShort();
    // valgrind writes its creator line third, and then its events line:
    // a file that begins with valgrind's first line and ends before both
    // was cut in its header. Other writers that begin so name themselves
    // there, or give events, before any cost.
    if (valgrind_mark_ && !creator_read_ && !events_) return CutShort();
    std::vector<TopLevel> tops = TopLevelFunctions();
    std::string root;
    if (parts_ == 1 && tops.size() <= 1) {
      if (source_) AssignSummary();
      root = ChooseRoot();
      if (!root.empty()) {
        Node& node = graph_.GetNode(root);
        const Cost* summary = current_summary_.IsInit() ? &current_summary_
                              : file_summary_.IsInit()  ? &file_summary_
                                                        : nullptr;
        auto values = node.inclusive_cost.mutable_values();
        if (summary != nullptr) {
          for (size_t i = 1; i < values.size() && i < summary->size(); ++i) values[i] = summary->GetByIndex(i);
        }
        node.inclusive_cost.Set("ct", 1);
        Cost total = node.inclusive_cost.Copy();
        if (Error err = graph_.AddCall("", root, total, true)) return err;
      }
    } else {
      // Several parts add up, and several top-level functions hang from one
      // node that stands for the whole program. Every function keeps its
      // own cost; what the parts' totals hold beyond the functions' is the
      // root's own.
      EndPart();
      if (tops.size() <= 1) {
        root = ChooseRoot();
      } else {
        root = std::string(kProgramNode);
        for (TopLevel& top : tops) {
          if (Error err = graph_.AddCall(root, top.node->name, top.cost, true)) return err;
          top.cost = Cost();  // the edge holds its copy
        }
      }
      if (!root.empty()) {
        Node& node = graph_.GetNode(root);
        AtLeastThePartsTotal(node.inclusive_cost);
        node.inclusive_cost.Set("ct", 1);
        Cost total = node.inclusive_cost.Copy();
        if (Error err = graph_.AddCall("", root, total, true)) return err;
      }
    }
    graph_.set_root_id(root);
    if (cmd_) {
      auto it = profile_.header.find("_server");
      if (it == profile_.header.end() || it->second.empty()) {
        profile_.header["_server"] = "argv[0]=" + url::QueryEscape(*cmd_);
      }
    }
    std::string dims;
    if (events_) {
      for (const std::string& name : *events_) {
        if (!dims.empty()) dims += ' ';
        dims += name;
      }
    }
    profile_.header["cost-dimensions"] = std::move(dims);
    profile_.header["graph-root-id"] = std::move(root);
    return {};
  }

  Profile& profile_;
  Graph& graph_;
  LineReader* lines_ = nullptr;
  DimensionList events_;
  // Of the line being read, from 1, for messages.
  size_t line_number_ = 0;
  size_t bytes_read_ = 0;
  // The bytes of the names of the nodes this read made, those of the names
  // of the calls made so far as the writer puts them down (the caller's and
  // the callee's of each), and the most they may take together before
  // CheckNames looks again.
  size_t node_name_bytes_ = 0;
  size_t call_name_bytes_ = 0;
  size_t name_budget_ = kCallgrindNameAllowance;

  const std::string empty_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> names_;
  std::unordered_map<std::pair<Name, Name>, Node*, PositionHash> nodes_;
  struct NodeCacheSlot {
    Name file = nullptr;
    Name function = nullptr;
    Node* node = nullptr;
  };
  std::array<NodeCacheSlot, 1024> node_cache_{};

  std::optional<Position> source_;
  // The file of the code that the cost lines describe: the function's own
  // file, or an inlined one after "fi="/"fe=".
  Name current_file_ = &empty_;
  Node* source_node_ = nullptr;

  std::optional<Position> target_;
  // The pending call's cost over target_dims_, the events when its target
  // was named: plain numbers, as nearly every call is one cost line.
  DimensionList target_dims_;
  std::vector<int64_t> target_values_;
  // Whether target_values_ may hold values other than zero.
  bool target_written_ = false;
  bool call_seen_ = false;

  Cost current_summary_;
  Cost file_summary_;
  // The parts read so far, whether the current one has had a position line,
  // its "summary:" and "totals:" lines (the latter read or not), and the
  // totals of the parts before it, by event.
  size_t parts_ = 1;
  bool part_body_ = false;
  Cost part_summary_;
  Cost part_totals_;
  bool part_totals_seen_ = false;
  std::vector<int64_t> parts_total_;
  // The file's "creator:" line names valgrind's callgrind; its first line
  // is valgrind's "# callgrind format"; a whole "creator:" line was read.
  bool valgrind_ = false;
  bool valgrind_mark_ = false;
  bool creator_read_ = false;
  std::optional<std::string> cmd_;

  CompressionTable files_;
  CompressionTable functions_;
  CompressionTable objects_;

  // The columns of the "positions:" line, and the positions of the last
  // cost line, which relative positions count from.
  size_t position_columns_ = 1;
  std::array<std::string_view, kMaxPositionColumns> column_names_{"line"};
  std::array<uint64_t, kMaxPositionColumns> last_positions_{};
  // The line right after the last jump line, its source position (valgrind
  // writes nothing between them); 0, no line, before any jump.
  size_t jump_source_line_ = 0;

  std::vector<std::string_view> numbers_;
  std::vector<int64_t> values_;
};

}  // namespace

Error DecodeValgrindReader(std::istream& in, Profile& profile) {
  ValgrindDecoder decoder(profile);
  return decoder.Decode(in);
}

}  // namespace moonquill::agent::graph
