#include "agent/graph/chrome_cpu_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/graph/bulk_memory.h"
#include "agent/graph/cost.h"
#include "agent/graph/file_format.h"
#include "agent/graph/foreign_name.h"
#include "base/json.h"
#include "base/text.h"
#include "url/url.h"

namespace moonquill::agent::graph {

namespace {

constexpr uint32_t kNoParent = UINT32_MAX;
constexpr size_t kBytesPerCallAtLeast = 64;

// Every distinct text of the file once: a profile names the same functions
// and scripts over and over, and the calls hold numbers instead.
class Texts {
 public:
  Texts() { Intern(""); }
  Texts(const Texts&) = delete;
  Texts& operator=(const Texts&) = delete;

  uint32_t Intern(std::string_view text) {
    auto it = ids_.find(text);
    if (it == ids_.end()) {
      it = ids_.emplace(std::string(text), static_cast<uint32_t>(texts_.size())).first;
      texts_.push_back(it->first);
    }
    return it->second;
  }
  std::string_view operator[](uint32_t id) const { return texts_[id]; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids_;
  std::vector<std::string_view> texts_;
};

// One call of the tree (chromeCPUCall): what the graph needs of it.
struct Call {
  int64_t call_uid = 0;
  int64_t hit_count = 0;
  int64_t line_number = 0;
  uint32_t function_name = 0;  // ids of Texts
  uint32_t url = 0;
  uint32_t parent = kNoParent;
};

// The profile as read: the calls depth first, parents before children (no
// calls: no head call).
struct CallTree {
  double start_time = 0;
  double end_time = 0;
  std::vector<Call, BulkAllocator<Call>> calls;
  Texts texts;
};

// The deepest nesting the readers that build no document take; deeper
// documents are refused whatever they hold.
constexpr int kMaxStreamedDepth = kMaxJsonDepth - 2;

// Reading the document as it is parsed, without building it: the calls go
// straight into the tree. Whatever this does not take as it stands (a value
// of another kind, a key given twice in one object, nesting near the limit,
// any syntax error) stops it, and the document reader below reads the text
// again and gives the exact refusal, or its own reading of the unusual
// document.
class ProfileEvents {
 public:
  explicit ProfileEvents(CallTree& tree) : tree_(tree) {}

  bool null() { return Scalar(Kind::kNull); }
  bool boolean(bool) { return Scalar(Kind::kOther); }
  bool number_integer(int64_t v) {
    int_ = v;
    float_ = static_cast<double>(v);
    return Scalar(Kind::kInt);
  }
  bool number_unsigned(uint64_t v) {
    float_ = static_cast<double>(v);
    if (v > static_cast<uint64_t>(INT64_MAX)) return Scalar(Kind::kNumber);
    int_ = static_cast<int64_t>(v);
    return Scalar(Kind::kInt);
  }
  bool number_float(double v, const std::string&) {
    float_ = v;
    return Scalar(Kind::kNumber);
  }
  // Views, so that the scanner below hands out text in place.
  bool string(std::string_view v) {
    text_ = v;
    return Scalar(Kind::kString);
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(size_t) { return Open(false); }
  bool start_array(size_t) { return Open(true); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(std::string_view k) {
    if (skip_ > 0) return true;
    Frame& f = stack_.back();
    f.field = Match(k, f.kind == Where::kTop ? kTopFields : f.kind == Where::kCall ? kCallFields : kTickFields);
    if (f.field < 0) return true;
    const uint16_t bit = static_cast<uint16_t>(1u << f.field);
    if (f.seen & bit) return false;
    f.seen |= bit;
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Kind { kNull, kInt, kNumber, kString, kOther };
  enum class Where : uint8_t { kTop, kCall, kChildren, kTicks, kTick, kIntList };
  enum TopField { kStartTime, kEndTime, kHead, kSamples, kTimestamps };
  enum CallField {
    kCallUID,
    kChildren,
    kColumnNumber,
    kDeoptReason,
    kFunctionName,
    kHitCount,
    kId,
    kLineNumber,
    kPositionTicks,
    kUrl
  };
  static constexpr std::array<std::string_view, 5> kTopFieldNames{"startTime", "endTime", "head", "samples",
                                                                   "timestamps"};
  static constexpr std::array<std::string_view, 10> kCallFieldNames{
      "callUID", "children", "columnNumber", "deoptReason", "functionName",
      "hitCount", "id", "lineNumber", "positionTicks", "url"};
  static constexpr std::array<std::string_view, 2> kTickFieldNames{"line", "ticks"};
  static constexpr std::span<const std::string_view> kTopFields{kTopFieldNames};
  static constexpr std::span<const std::string_view> kCallFields{kCallFieldNames};
  static constexpr std::span<const std::string_view> kTickFields{kTickFieldNames};

  struct Frame {
    Where kind;
    int8_t field = -1;  // of the value that follows the last key; -1 unknown
    uint16_t seen = 0;  // fields met so far in this object
    uint32_t call = 0;  // the call of a call object or of its children
  };

  // EqualFold against each name, in place: the names are ASCII letters
  // only, and a byte matches a lower-case letter in any case exactly when
  // it equals the letter with bit 0x20 set.
  static int8_t Match(std::string_view key, std::span<const std::string_view> names) {
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string_view name = names[i];
      if (key.size() != name.size()) continue;
      size_t k = 0;
      while (k < key.size() && (key[k] | 0x20) == (name[k] | 0x20)) ++k;
      if (k == key.size()) return static_cast<int8_t>(i);
    }
    return -1;
  }

  uint32_t NewCall(uint32_t parent) {
    tree_.calls.push_back(Call{});
    tree_.calls.back().parent = parent;
    return static_cast<uint32_t>(tree_.calls.size() - 1);
  }

  bool Open(bool array) {
    // Refused well before the document reader's own limit, so that it
    // gives the refusal.
    if (++depth_ > kMaxStreamedDepth) return false;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (stack_.empty()) {
      if (array) return false;
      stack_.push_back({Where::kTop});
      return true;
    }
    const Frame f = stack_.back();
    switch (f.kind) {
      case Where::kTop:
        if (f.field < 0) break;
        if (!array && f.field == kHead) {
          stack_.push_back({Where::kCall, -1, 0, NewCall(kNoParent)});
          return true;
        }
        if (array && (f.field == kSamples || f.field == kTimestamps)) {
          stack_.push_back({Where::kIntList});
          return true;
        }
        return false;
      case Where::kCall:
        if (f.field < 0) break;
        if (array && f.field == kChildren) {
          stack_.push_back({Where::kChildren, -1, 0, f.call});
          return true;
        }
        if (array && f.field == kPositionTicks) {
          stack_.push_back({Where::kTicks});
          return true;
        }
        return false;
      case Where::kTick:
        if (f.field < 0) break;
        return false;
      case Where::kChildren:
        if (array) return false;
        stack_.push_back({Where::kCall, -1, 0, NewCall(f.call)});
        return true;
      case Where::kTicks:
        if (array) return false;
        stack_.push_back({Where::kTick});
        return true;
      case Where::kIntList:
        return false;
    }
    // The value of a key no field reads: passed over.
    skip_ = 1;
    return true;
  }

  bool Close() {
    --depth_;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  bool Scalar(Kind kind) {
    if (skip_ > 0) return true;
    if (stack_.empty()) return false;
    const Frame& f = stack_.back();
    if (kind == Kind::kNull) {
      // Null leaves every field as it was; a null child is a call with
      // nothing set.
      if (f.kind == Where::kChildren) NewCall(f.call);
      return true;
    }
    switch (f.kind) {
      case Where::kTop:
        if (f.field < 0) return true;
        if (f.field == kStartTime || f.field == kEndTime) {
          if (kind != Kind::kInt && kind != Kind::kNumber) return false;
          (f.field == kStartTime ? tree_.start_time : tree_.end_time) = float_;
          return true;
        }
        return false;
      case Where::kCall: {
        if (f.field < 0) return true;
        Call& call = tree_.calls[f.call];
        switch (f.field) {
          case kCallUID:
          case kColumnNumber:
          case kHitCount:
          case kId:
          case kLineNumber:
            if (kind != Kind::kInt) return false;
            if (f.field == kCallUID) call.call_uid = int_;
            if (f.field == kHitCount) call.hit_count = int_;
            if (f.field == kLineNumber) call.line_number = int_;
            return true;
          case kDeoptReason:
          case kFunctionName:
          case kUrl:
            if (kind != Kind::kString) return false;
            if (f.field == kFunctionName) call.function_name = tree_.texts.Intern(text_);
            if (f.field == kUrl) call.url = tree_.texts.Intern(text_);
            return true;
          default:
            return false;
        }
      }
      case Where::kTick:
        return f.field < 0 || kind == Kind::kInt;
      case Where::kIntList:
        return kind == Kind::kInt;
      case Where::kChildren:
      case Where::kTicks:
        return false;
    }
    return false;
  }

  CallTree& tree_;
  std::vector<Frame> stack_;
  int skip_ = 0;  // containers open inside a passed-over value
  int depth_ = 0;
  int64_t int_ = 0;
  double float_ = 0;
  std::string_view text_;
};

// A JSON reader for the documents profilers write, at several times the
// speed of the general one: it gives the handler the very events nlohmann's
// SAX parser gives for the same text, but takes only the plain forms (no
// \u escapes, integers of at most 18 digits, no byte order mark) and stops,
// returning false, at anything else or at any error; the general parser
// then reads the text. Without recursion: the handler bounds the nesting.
class PlainJson {
 public:
  explicit PlainJson(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  template <typename Handler>
  bool Read(Handler& h) {
    std::vector<char> open;  // '{' or '[' of each container around the value
    for (;;) {
      // A value is due.
      SkipBlanks();
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          if (!h.start_object(kUnknownSize)) return false;
          SkipBlanks();
          if (p_ < end_ && *p_ == '}') {
            ++p_;
            if (!h.end_object()) return false;
          } else {
            open.push_back('{');
            if (!Key(h)) return false;
            continue;
          }
          break;
        case '[':
          ++p_;
          if (!h.start_array(kUnknownSize)) return false;
          SkipBlanks();
          if (p_ < end_ && *p_ == ']') {
            ++p_;
            if (!h.end_array()) return false;
          } else {
            open.push_back('[');
            continue;
          }
          break;
        case '"':
          if (!String() || !h.string(text_)) return false;
          break;
        case 't':
          if (!Word("true") || !h.boolean(true)) return false;
          break;
        case 'f':
          if (!Word("false") || !h.boolean(false)) return false;
          break;
        case 'n':
          if (!Word("null") || !h.null()) return false;
          break;
        default:
          if (!Number(h)) return false;
          break;
      }
      // After a value: a comma, the end of the containers it closes, or
      // the end of the text.
      for (;;) {
        SkipBlanks();
        if (open.empty()) return p_ == end_;
        if (p_ == end_) return false;
        const char c = *p_++;
        if (c == ',') {
          if (open.back() == '{' && !Key(h)) return false;
          break;
        }
        if (c == '}' && open.back() == '{') {
          open.pop_back();
          if (!h.end_object()) return false;
        } else if (c == ']' && open.back() == '[') {
          open.pop_back();
          if (!h.end_array()) return false;
        } else {
          return false;
        }
      }
    }
  }

 private:
  static constexpr size_t kUnknownSize = static_cast<size_t>(-1);

  void SkipBlanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // `"key" :` of an object member.
  template <typename Handler>
  bool Key(Handler& h) {
    SkipBlanks();
    if (p_ == end_ || *p_ != '"' || !String() || !h.key(text_)) return false;
    SkipBlanks();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool Word(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // The text of a string, from its opening quote, into text_: a view of
  // the document when the string has no escapes, else of escaped_. Bytes
  // from 0x80 must form UTF-8 as RFC 3629 has it, as for the general
  // parser.
  bool String() {
    ++p_;
    const char* from = p_;
    // Eight bytes at a time while none is a quote, a backslash, a control
    // byte or from 0x80.
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    const auto zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    while (end_ - p_ >= 8) {
      uint64_t v;
      std::memcpy(&v, p_, sizeof v);
      if ((zero_byte(v ^ (kOnes * '"')) | zero_byte(v ^ (kOnes * '\\')) | ((v - kOnes * 0x20) & ~v & kHigh) |
           (v & kHigh)) != 0) {
        break;
      }
      p_ += 8;
    }
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        text_ = std::string_view(from, static_cast<size_t>(p_ - from));
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    escaped_.assign(from, p_);
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        text_ = escaped_;
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++p_ == end_) return false;
        switch (*p_) {
          case '"':
          case '\\':
          case '/':
            escaped_ += *p_;
            break;
          case 'b':
            escaped_ += '\b';
            break;
          case 'f':
            escaped_ += '\f';
            break;
          case 'n':
            escaped_ += '\n';
            break;
          case 'r':
            escaped_ += '\r';
            break;
          case 't':
            escaped_ += '\t';
            break;
          default:
            return false;  // \u and anything unknown
        }
        ++p_;
        continue;
      }
      if (c < 0x80) {
        escaped_ += static_cast<char>(c);
        ++p_;
        continue;
      }
      const size_t n = Utf8Length();
      if (n == 0) return false;
      escaped_.append(p_, n);
      p_ += n;
    }
    return false;
  }

  // The length of the well-formed UTF-8 sequence at p_, 0 for none.
  size_t Utf8Length() const {
    const auto at = [&](size_t i) -> unsigned {
      return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : 0u;
    };
    const auto in = [](unsigned c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
    const unsigned c = at(0);
    if (in(c, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    size_t n = 0;
    if (c == 0xE0) {
      lo = 0xA0, n = 3;
    } else if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) {
      n = 3;
    } else if (c == 0xED) {
      hi = 0x9F, n = 3;
    } else if (c == 0xF0) {
      lo = 0x90, n = 4;
    } else if (in(c, 0xF1, 0xF3)) {
      n = 4;
    } else if (c == 0xF4) {
      hi = 0x8F, n = 4;
    } else {
      return 0;
    }
    if (!in(at(1), lo, hi)) return 0;
    for (size_t i = 2; i < n; ++i) {
      if (!in(at(i), 0x80, 0xBF)) return 0;
    }
    return n;
  }

  bool Digit() const { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  template <typename Handler>
  bool Number(Handler& h) {
    const char* from = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (!Digit()) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (Digit()) ++p_;
    }
    const char* digits_end = p_;
    bool fraction = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!Digit()) return false;
      while (Digit()) ++p_;
      fraction = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!Digit()) return false;
      while (Digit()) ++p_;
      fraction = true;
    }
    if (fraction) {
      double d = 0;
      auto [end, ec] = std::from_chars(from, p_, d);
      if (ec != std::errc() || end != p_ || !std::isfinite(d)) return false;
      return h.number_float(d, kNoText);
    }
    const char* first = from + (negative ? 1 : 0);
    if (digits_end - first > 18) return false;
    int64_t v = 0;
    for (const char* c = first; c < digits_end; ++c) v = v * 10 + (*c - '0');
    if (negative) return h.number_integer(-v);
    return h.number_unsigned(static_cast<uint64_t>(v));
  }

  static inline const std::string kNoText;
  const char* p_;
  const char* end_;
  std::string_view text_;
  std::string escaped_;
};

// The document reader keeps the whole document, and copying a value (as
// nlohmann does when an object's members move to a larger array) recurses
// once per level of it; so it takes documents no deeper than this. Real
// profiles are far inside: V8 samples at most 255 frames, a call and its
// children list are two levels, and the fast readers above take those.
constexpr int kMaxDocumentDepth = 1024;

// The deepest nesting of objects and arrays in the text, strings skipped:
// a look at the bytes before any value is built. Counting stops past
// `limit`.
int NestingDepth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  for (size_t i = 0; i < text.size() && deepest <= limit; ++i) {
    switch (text[i]) {
      case '{':
      case '[':
        deepest = std::max(deepest, ++depth);
        break;
      case '}':
      case ']':
        --depth;
        break;
      case '"':
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      default:
        break;
    }
  }
  return deepest;
}

// The document reader: the whole document first, then the fields as
// records. It explains every refusal, with the first error in the order of
// the document's members and calls.
class CallTreeReader {
 public:
  explicit CallTreeReader(CallTree& tree) : tree_(tree) {
    ticks_.Field("line", [this](const Json& v, const std::string& p) { return DecodeInt(v, &unused_, p); })
        .Field("ticks", [this](const Json& v, const std::string& p) { return DecodeInt(v, &unused_, p); });
    call_.Field("callUID", [this](const Json& v, const std::string& p) { return DecodeInt(v, &cur_.call_uid, p); })
        .Field("children",
               [this](const Json& v, const std::string& p) {
                 if (v.is_null()) {
                   children_ = nullptr;
                   return Error();
                 }
                 if (!v.is_array()) return JsonTypeError(v, p, "list");
                 children_ = &v;
                 return Error();
               })
        .Field("columnNumber", [this](const Json& v, const std::string& p) { return DecodeInt(v, &unused_, p); })
        .Field("deoptReason", [this](const Json& v, const std::string& p) { return DecodeText(v, &unused_text_, p); })
        .Field("functionName",
               [this](const Json& v, const std::string& p) { return DecodeText(v, &function_name_, p); })
        .Field("hitCount", [this](const Json& v, const std::string& p) { return DecodeInt(v, &cur_.hit_count, p); })
        .Field("id", [this](const Json& v, const std::string& p) { return DecodeInt(v, &unused_, p); })
        .Field("lineNumber",
               [this](const Json& v, const std::string& p) { return DecodeInt(v, &cur_.line_number, p); })
        .Field("positionTicks",
               [this](const Json& v, const std::string& p) {
                 if (v.is_null()) return Error();
                 if (!v.is_array()) return JsonTypeError(v, p, "list");
                 for (const Json& t : v) {
                   if (Error err = ticks_.Decode(t, p)) return err;
                 }
                 return Error();
               })
        .Field("url", [this](const Json& v, const std::string& p) { return DecodeText(v, &url_, p); });
  }

  Error Read(std::string_view text) {
    // The refusal names the bound that was passed: the one of every reader
    // for a document too deep for the fast ones, else this reader's own.
    const int depth = NestingDepth(text, kMaxStreamedDepth);
    for (int bound : {kMaxStreamedDepth, kMaxDocumentDepth}) {
      if (depth > bound) return Error(fmt::format("V8 CPU profile nested more than {} levels deep", bound));
    }
    // The look above and the parser agree on what a level is; the parser's
    // own limit stays as a second guard.
    auto doc = ParseJson(text, kMaxDocumentDepth + 1);
    if (!doc.ok()) return doc.error();
    const Json* head = nullptr;
    JsonRecord record;
    record
        .Field("startTime", [&](const Json& v, const std::string& p) { return DecodeFloat(v, &tree_.start_time, p); })
        .Field("endTime", [&](const Json& v, const std::string& p) { return DecodeFloat(v, &tree_.end_time, p); })
        .Field("head",
               [&](const Json& v, const std::string& p) {
                 if (!v.is_null() && !v.is_object()) return JsonTypeError(v, p, "object");
                 head = v.is_null() ? nullptr : &v;
                 return Error();
               })
        .Field("samples", CheckIntList)
        .Field("timestamps", CheckIntList);
    if (Error err = record.Decode(*doc)) return err;
    if (head == nullptr) return {};
    return ReadCalls(*head);
  }

 private:
  // Lists of integers that are read and not used: only their kinds count.
  static Error CheckIntList(const Json& v, const std::string& path) {
    if (v.is_null()) return {};
    if (!v.is_array()) return JsonTypeError(v, path, "list");
    int64_t unused = 0;
    for (const Json& e : v) {
      if (Error err = DecodeInt(e, &unused, path)) return err;
    }
    return {};
  }

  // Without recursion, so that a deep tree cannot exhaust the stack.
  Error ReadCalls(const Json& head) {
    struct Pending {
      const Json* json;
      uint32_t parent;
      const char* path;
    };
    std::vector<Pending> stack{{&head, kNoParent, "head"}};
    while (!stack.empty()) {
      Pending p = stack.back();
      stack.pop_back();
      const uint32_t index = static_cast<uint32_t>(tree_.calls.size());
      cur_ = Call{};
      cur_.parent = p.parent;
      function_name_.clear();
      url_.clear();
      children_ = nullptr;
      Error err = call_.Decode(*p.json, p.path);
      cur_.function_name = tree_.texts.Intern(function_name_);
      cur_.url = tree_.texts.Intern(url_);
      tree_.calls.push_back(cur_);
      if (err) return err;
      if (children_ == nullptr) continue;
      for (auto it = children_->rbegin(); it != children_->rend(); ++it) {
        if (!it->is_null() && !it->is_object()) return JsonTypeError(*it, "children", "object");
        stack.push_back({&*it, index, "children"});
      }
    }
    return {};
  }

  CallTree& tree_;
  JsonRecord call_;
  JsonRecord ticks_;
  Call cur_;
  std::string function_name_;
  std::string url_;
  std::string unused_text_;
  int64_t unused_ = 0;
  const Json* children_ = nullptr;
};

// The last element of a slash-separated path ("" when it ends in "/").
std::string_view LastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The file name of a path as the "_server" header shows it.
std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  return LastElement(path);
}

std::string Position(std::string_view function_name, std::string_view url_text, int64_t line) {
  std::string_view name = function_name.empty() ? std::string_view("(anonymous function)") : function_name;
  if (url_text.empty()) return EscapeLineEnds(name);
  std::string_view file = url_text;
  // Script URLs may hold raw blanks, which the URL parser refuses anywhere;
  // read as "%20" they give the file name they stand for.
  std::string spaced;
  if (url_text.find(' ') != std::string_view::npos) {
    for (char c : url_text) {
      if (c == ' ') {
        spaced += "%20";
      } else {
        spaced += c;
      }
    }
  }
  auto parsed = url::Parse(spaced.empty() ? url_text : std::string_view(spaced));
  std::string path;
  if (parsed.ok()) {
    path = std::move(parsed->path);
    file = LastElement(path);
  }
  if (file.empty()) return EscapeLineEnds(name);
  return ForeignPositionName(name, file, line);
}

// The node names of the calls, each made once per function, script and
// line however often the tree holds it (URL parsing is the costly part).
class Positions {
 public:
  explicit Positions(const Texts& texts) : texts_(texts) {}

  uint32_t Of(const Call& c) {
    auto [it, fresh] = ids_.try_emplace(Key{c.function_name, c.url, c.line_number}, names_.size());
    if (fresh) names_.push_back(Position(texts_[c.function_name], texts_[c.url], c.line_number));
    return it->second;
  }
  const std::string& operator[](uint32_t id) const { return names_[id]; }

 private:
  struct Key {
    uint32_t function_name;
    uint32_t url;
    int64_t line;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<uint64_t>()((uint64_t{k.function_name} << 32 | k.url) ^
                                   static_cast<uint64_t>(k.line) * 0x9e3779b97f4a7c15ULL);
    }
  };
  const Texts& texts_;
  std::unordered_map<Key, uint32_t, KeyHash> ids_;
  std::vector<std::string> names_;
};

// The calls of one call id merged (chromeNode), and the callees they reached.
struct ChildEntry {
  uint32_t position;
  int64_t total_hit_count = 0;
  int64_t total_time = 0;
};

struct MergedNode {
  uint32_t position;
  std::vector<ChildEntry> children{};
};

struct CallTimes {
  int64_t total_hit_count = 0;
  int64_t total_time = 0;
};

using CallTimesList = std::vector<CallTimes, BulkAllocator<CallTimes>>;

CallTimesList ComputeTimes(const CallTree& tree) {
  const auto& calls = tree.calls;
  int64_t hits = 0;
  for (const Call& c : calls) hits = WrapAdd(hits, c.hit_count);
  const int64_t total_ms = ClampToInt64(1000 * (tree.end_time - tree.start_time));
  const double per_hit = hits == 0 ? 0 : static_cast<double>(total_ms) / static_cast<double>(hits);
  CallTimesList times(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) times[i].total_hit_count = calls[i].hit_count;
  // Children come after their parents, so backwards every call has all its
  // descendants' hits before it passes its own total up.
  for (size_t i = calls.size(); i-- > 0;) {
    CallTimes& t = times[i];
    t.total_time = ClampToInt64(per_hit * static_cast<double>(t.total_hit_count));
    if (calls[i].parent != kNoParent) {
      int64_t& up = times[calls[i].parent].total_hit_count;
      up = WrapAdd(up, t.total_hit_count);
    }
  }
  return times;
}

// Merged nodes in the order their ids are first met, each with its children
// in the order they are first met under it.
std::vector<MergedNode> Merge(const CallTree& tree, const CallTimesList& times, Positions& positions) {
  const auto& calls = tree.calls;
  // Where each call's subtree ends: its children are the calls from i + 1
  // on, each followed by its own subtree.
  std::vector<uint32_t, BulkAllocator<uint32_t>> end(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) end[i] = static_cast<uint32_t>(i + 1);
  for (size_t i = calls.size(); i-- > 1;) {
    uint32_t parent = calls[i].parent;
    if (parent != kNoParent) end[parent] = std::max(end[parent], end[i]);
  }
  std::vector<MergedNode> nodes;
  std::unordered_map<int64_t, uint32_t> index;
  struct EntryKey {
    uint32_t node;
    int64_t call_uid;
    bool operator==(const EntryKey&) const = default;
  };
  struct EntryHash {
    size_t operator()(const EntryKey& k) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(k.call_uid) * 0x9e3779b97f4a7c15ULL ^ k.node);
    }
  };
  std::unordered_map<EntryKey, uint32_t, EntryHash> entries;
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    auto [it, fresh] = index.try_emplace(c.call_uid, static_cast<uint32_t>(nodes.size()));
    if (fresh) nodes.push_back({positions.Of(c)});
    const uint32_t node = it->second;
    for (uint32_t k = static_cast<uint32_t>(i + 1); k < end[i]; k = end[k]) {
      const Call& child = calls[k];
      auto [eit, efresh] = entries.try_emplace({node, child.call_uid}, 0);
      if (efresh) {
        eit->second = static_cast<uint32_t>(nodes[node].children.size());
        nodes[node].children.push_back({positions.Of(child)});
      }
      ChildEntry& entry = nodes[node].children[eit->second];
      entry.total_hit_count = WrapAdd(entry.total_hit_count, times[k].total_hit_count);
      entry.total_time = WrapAdd(entry.total_time, times[k].total_time);
    }
  }
  return nodes;
}

Error AddToProfile(const CallTree& tree, Profile& profile, std::string_view path) {
  if (tree.calls.empty()) return Error("V8 CPU profile without a head call");
  Positions positions(tree.texts);
  const std::vector<MergedNode> nodes = Merge(tree, ComputeTimes(tree), positions);
  const std::string root = positions[positions.Of(tree.calls[0])];

  Graph& graph = profile.graph;
  static const DimensionList kDimensions = NewDimensionList({"ct", "cpu"});
  graph.set_dimensions(kDimensions);
  graph.set_root_id(root);
  profile.header["cost-dimensions"] = "ct cpu";
  profile.header["graph-root-id"] = root;
  profile.header["probed-language"] = "js";
  profile.header["probed-runtime"] = "V8 CPU profile";
  profile.header["_server"] = "argv[0]=" + url::QueryEscape(BaseName(path));

  // An edge carries the callee's whole time under that caller, as an edge
  // of the native format does, so it counts into the callee's inclusive
  // cost: a leaf's cost is what its callers spent in it, and the pruner
  // judges it as it judges the same graph read back in the native format.
  // The total is what the root's calls took, with the root called once.
  Cost total = Cost::Zero(kDimensions);
  for (const MergedNode& node : nodes) {
    const std::string& caller = positions[node.position];
    for (const ChildEntry& child : node.children) {
      const std::string& callee = positions[child.position];
      if (callee == "(idle)") continue;
      Cost cost(kDimensions, {child.total_hit_count, WrapMul(child.total_time, 1000)});
      if (caller == root) total.Add(cost);
      if (Error err = graph.AddCall(caller, callee, cost, false)) return err;
    }
  }
  total.Set("ct", 1);
  return graph.AddCall("", root, total, false);
}

// The tree of the text: as it is parsed when it can, from the document
// otherwise.
Error ReadTree(std::string_view text, CallTree& tree) {
  // Room for the calls of a file written with the usual keys (each call
  // takes well over this many bytes): address space only, touched as
  // calls come, and no copies as the list grows.
  tree.calls.reserve(text.size() / kBytesPerCallAtLeast);
  {
    ProfileEvents events(tree);
    if (PlainJson(text).Read(events)) return {};
  }
  tree.calls.clear();
  tree.start_time = 0;
  tree.end_time = 0;
  bool streamed = false;
  try {
    ProfileEvents events(tree);
    streamed = Json::sax_parse(text.data(), text.data() + text.size(), &events);
  } catch (const std::exception&) {
    streamed = false;
  }
  if (streamed) return {};
  tree.calls.clear();
  tree.start_time = 0;
  tree.end_time = 0;
  CallTreeReader reader(tree);
  return reader.Read(text);
}

}  // namespace

Error DecodeChromeCPU(std::istream& in, Profile& profile, std::string_view path) {
  auto text = ReadWholeText(in);
  if (!text.ok()) return text.error();
  CallTree tree;
  if (Error err = ReadTree(text->view(), tree)) return err;
  text->Reset();
  return AddToProfile(tree, profile, path);
}

}  // namespace moonquill::agent::graph
