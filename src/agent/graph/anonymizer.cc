#include "agent/graph/anonymizer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "agent/graph/call_name.h"
#include "agent/graph/native_format.h"
#include "agent/graph/profile.h"
#include "agent/graph/pruner.h"
#include "agent/graph/sqlparser/anonymizing_printer.h"
#include "agent/graph/sqlparser/parser.h"
#include "agent/graph/threshold_headers.h"
#include "base/text.h"

namespace moonquill::agent::graph {
namespace {

constexpr std::string_view kMarkerFunction = "MoonquillProbe::addMarker";

bool IsWordChar(unsigned char c) {
  return ('0' <= c && c <= '9') || ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || c == '_';
}

bool IsDigit(unsigned char c) { return '0' <= c && c <= '9'; }

bool IsQuote(char c) { return c == '\'' || c == '"'; }

// The white space that the fallback collapses (the class \s of the regular
// expression syntax the rules were written in).
bool IsCollapsedSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The end of the quoted text that opens at `open`: after the closing quote,
// or the end of the text when it is never closed. A backslash escapes the
// byte after it and a doubled quote stands for one quote, so neither ends
// the text; any byte may stand inside.
size_t QuotedEnd(std::string_view s, size_t open) {
  const char quote = s[open];
  size_t i = open + 1;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      i += 2;
    } else if (c == quote) {
      if (i + 1 < s.size() && s[i + 1] == quote) {
        i += 2;
      } else {
        return i + 1;
      }
    } else {
      ++i;
    }
  }
  return s.size();
}

// Whether the quoted text [open, end) is closed and holds nothing.
bool IsEmptyQuoted(std::string_view s, size_t open, size_t end) {
  return end == open + 2 && s[open + 1] == s[open];
}

size_t DigitsFrom(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && IsDigit(static_cast<unsigned char>(s[j]))) ++j;
  return j - i;
}

// A number that starts at `j` and ends at a word boundary, optionally with a
// fractional part: [digits] "." digits, or digits. Returns its end or npos.
// Like the pattern it stands for, "1.5x" yields "1" (the boundary after the
// fraction is missing, the one before "." is not).
size_t NumberEnd(std::string_view s, size_t j) {
  const size_t whole = DigitsFrom(s, j);
  const size_t dot = j + whole;
  if (dot < s.size() && s[dot] == '.') {
    const size_t fraction = DigitsFrom(s, dot + 1);
    const size_t end = dot + 1 + fraction;
    if (fraction > 0 && (end == s.size() || !IsWordChar(static_cast<unsigned char>(s[end])))) {
      return end;
    }
  }
  if (whole > 0 && (dot == s.size() || !IsWordChar(static_cast<unsigned char>(s[dot])))) return dot;
  return std::string_view::npos;
}

// A number that stands as a whole word right after the byte at `i`, which
// is kept; "$" before a number marks a placeholder ("$1") that stays.
size_t NumberAfter(std::string_view s, size_t i) {
  const size_t j = i + 1;
  if (s[i] == '$' || j >= s.size()) return std::string_view::npos;
  // Most bytes are followed by no number at all.
  if (!IsDigit(static_cast<unsigned char>(s[j])) && s[j] != '.') return std::string_view::npos;
  if (IsWordChar(static_cast<unsigned char>(s[i])) == IsWordChar(static_cast<unsigned char>(s[j]))) {
    return std::string_view::npos;
  }
  return NumberEnd(s, j);
}

// Carriage returns removed, line feeds turned into blanks.
std::string ReplaceLineBreaks(std::string_view text) {
  if (std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r') continue;
    out.push_back(c == '\n' ? ' ' : c);
  }
  return out;
}

// "#" and "--" comment out the rest of the text, "/*" everything up to the
// last "*/"; only outside quoted texts.
void RemoveComments(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  // Every comment runs to the last "*/" of the whole text, quoted or not, so
  // that end is found once rather than for each "/*". A "/*" that the last
  // "*/" does not follow stays text, and so does every "/*" after it.
  const size_t last_close = s.rfind("*/");
  size_t plain = 0;  // start of the kept bytes not copied yet
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (IsQuote(c)) {
      i = QuotedEnd(s, i);
      continue;
    }
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == '#' || (c == '-' && next == '-')) break;
    if (c == '/' && next == '*') {
      if (last_close != std::string_view::npos && last_close >= i + 2) {
        out.append(s.substr(plain, i - plain));
        i = last_close + 2;
        plain = i;
        continue;
      }
    }
    ++i;
  }
  out.append(s.substr(plain, i - plain));
}

// Every run of white space becomes its first character; the ends are
// trimmed. In place.
void CollapseSpace(std::string& s) {
  size_t n = 0;
  bool in_run = false;
  for (char c : s) {
    const bool space = IsCollapsedSpace(c);
    if (!space || !in_run) s[n++] = c;
    in_run = space;
  }
  s.resize(n);
  const std::string_view trimmed = TrimSpace(s);
  const size_t start = static_cast<size_t>(trimmed.data() - s.data());
  const size_t length = trimmed.size();
  s.erase(0, start);
  s.resize(length);
}

// Quoted texts and whole-word numbers become "?".
void ReplaceLiterals(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  size_t plain = 0;  // start of the kept bytes not copied yet
  // The kept bytes up to `to`, then "?" for what follows them up to `resume`.
  auto replace = [&](size_t to, size_t resume) {
    out.append(s.substr(plain, to - plain));
    out.push_back('?');
    plain = resume;
  };
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (IsQuote(c)) {
      const size_t end = QuotedEnd(s, i);
      if (IsEmptyQuoted(s, i, end)) {
        // Nothing to hide in ''; a number right after it still goes.
        i = end;
        if (const size_t number = NumberAfter(s, end - 1); number != std::string_view::npos) {
          replace(end, number);
          i = number;
        }
        continue;
      }
      replace(i, end);
      i = end;
      continue;
    }
    if (const size_t end = NumberAfter(s, i); end != std::string_view::npos) {
      replace(i + 1, end);
      i = end;
      continue;
    }
    ++i;
  }
  out.append(s.substr(plain));
}

bool IsSchemeStart(char c) { return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z'); }

bool IsSchemeChar(char c) {
  return IsSchemeStart(c) || ('0' <= c && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of "scheme:" at the start of `s`, or 0.
size_t SchemeLength(std::string_view s) {
  if (s.empty() || !IsSchemeStart(s[0])) return 0;
  size_t i = 1;
  while (i < s.size() && IsSchemeChar(s[i])) ++i;
  return i < s.size() && s[i] == ':' ? i + 1 : 0;
}

// Each value of a query text, from the first "=" of its pair to the next
// "&" or ";", replaced by "?"; for a query that does not decode.
std::string MaskQueryValues(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  size_t i = 0;
  while (i <= query.size()) {
    size_t sep = query.find_first_of("&;", i);
    if (sep == std::string_view::npos) sep = query.size();
    const std::string_view pair = query.substr(i, sep - i);
    if (const size_t eq = pair.find('='); eq != std::string_view::npos) {
      out.append(pair.substr(0, eq + 1));
      out.push_back('?');
    } else {
      out.append(pair);
    }
    if (sep == query.size()) break;
    out.push_back(query[sep]);
    i = sep + 1;
  }
  return out;
}

// A text shaped like a URL ("scheme://..." or a path) that the URL parser
// refused (a blank, a bad port or escape) still loses its user information
// and its query values before the fallback sees it.
std::string MaskRefusedUrl(std::string_view text) {
  const size_t scheme = SchemeLength(text);
  const bool authority = scheme > 0 && text.substr(scheme, 2) == "//";
  const bool path = scheme == 0 && text.size() >= 1 && text[0] == '/' &&
                    (text.size() == 1 || (text[1] != '*' && text[1] != '/'));
  if (!authority && !path) return std::string(text);

  const size_t query = text.find('?', scheme);
  const std::string_view head = text.substr(0, query);
  std::string out;
  out.reserve(text.size());
  const size_t at = authority ? head.rfind('@') : std::string_view::npos;
  if (at != std::string_view::npos && at >= scheme + 2) {
    const std::string_view userinfo = head.substr(scheme + 2, at - scheme - 2);
    out.append(head.substr(0, scheme + 2));
    out.append(userinfo.find(':') != std::string_view::npos ? "?:?" : "?");
    out.append(head.substr(at));
  } else {
    out.append(head);
  }
  if (query != std::string_view::npos) {
    out.push_back('?');
    out.append(MaskQueryValues(text.substr(query + 1)));
  }
  return out;
}

// What the URL parser refuses before it looks further: a blank or a
// control byte, and anything that is neither "*", nor a path, nor begins
// with a scheme. Most SQL and free text is told apart here without
// building a parse error.
bool CouldBeUrl(std::string_view text) {
  if (text.empty() || (text != "*" && text[0] != '/' && SchemeLength(text) == 0)) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= ' ' || b == 0x7f;
  });
}

class AnonymizerTransformer final : public Transformer {
 public:
  Error TransformProfile(Profile& profile) const override {
    CallLine line;
    for (auto& [key, value] : profile.header) {
      if (!key.starts_with("event-") && !key.starts_with("threshold-")) continue;
      if (Error err = decodeCallLine(value, line)) return Wrap("Error while decoding header", err);
      std::string caller;
      std::string callee;
      if (!key.ends_with("-start")) {
        caller = anonymizeCall(line.caller);
        callee = anonymizeCall(line.callee);
      }
      std::string encoded;
      if (Error err = encodeCallLine(encoded, caller, callee, line.values)) {
        return Wrap("Error while re-encoding header", err);
      }
      value = std::move(encoded);
    }
    return {};
  }

  Error TransformGraph(Graph& graph) const override {
    // Names are pure functions of names: each distinct one is anonymised
    // once per pass, however many edges name it. Most names do not change;
    // only the changed ones are kept, by node position.
    constexpr uint32_t kUnknown = 0;
    constexpr uint32_t kSame = 1;
    std::vector<uint32_t> memo(graph.NodeCount(), kUnknown);
    std::deque<std::string> renamed_to;  // views of its texts stay valid
    auto anonymized = [&](const Node& node) -> std::string_view {
      if (node.id() >= memo.size()) memo.resize(graph.NodeCount(), kUnknown);
      uint32_t& state = memo[node.id()];
      if (state == kUnknown) {
        std::string name = anonymizeCall(node.name);
        if (name == node.name) {
          state = kSame;
        } else {
          renamed_to.push_back(std::move(name));
          state = static_cast<uint32_t>(renamed_to.size() + kSame);
        }
      }
      return state == kSame ? std::string_view(node.name) : std::string_view(renamed_to[state - kSame - 1]);
    };

    struct Change {
      Node* callee;
      std::string new_callee;
      Cost cost;
    };
    std::vector<Change> changes;
    // Nodes made during the pass carry anonymised names already.
    const size_t count = graph.NodeCount();
    for (size_t i = 0; i < count; ++i) {
      Node& node = graph.NodeAt(i);
      const std::string new_name(anonymized(node));
      const bool renamed = new_name != node.name;
      changes.clear();
      for (const auto& edge : node.callees) {
        const std::string_view new_callee = anonymized(*edge.callee);
        if (renamed || new_callee != edge.callee->name) {
          // Copied now: removing the edge zeroes the stored vector.
          changes.push_back({edge.callee, std::string(new_callee), edge.cost.Copy()});
        }
      }
      for (Change& change : changes) {
        graph.RemoveCall(node, change.callee->name, change.cost);
        node.callees.Erase(*change.callee);
        graph.AddCall(new_name, change.new_callee, change.cost, false);
      }
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<const Transformer> NewAnonymizerTransformer() {
  static const std::shared_ptr<const Transformer> kInstance =
      std::make_shared<const AnonymizerTransformer>();
  return kInstance;
}

std::shared_ptr<const Transformer> NewStandardTransformer(int max_events_per_metric, double ratio,
                                                          std::vector<std::string> keep) {
  return NewMultiTransformer({NewAnonymizerTransformer(),
                              NewThresholdHeadersTransformer(max_events_per_metric),
                              NewThresholdTransformer(ratio, std::move(keep))});
}

namespace {

// unespaceArgValue into `out`, which is replaced.
void UnescapeInto(std::string_view value, std::string& out) {
  out.clear();
  size_t i = value.find('%');
  if (i == std::string_view::npos) {
    out.append(value);
    return;
  }
  out.reserve(value.size());
  size_t plain = 0;  // start of the bytes not copied yet
  for (; i != std::string_view::npos; i = value.find('%', i + 1)) {
    if (i + 2 >= value.size()) break;
    const std::string_view code = value.substr(i + 1, 2);
    char decoded = '\0';
    if (code == "3D") {
      decoded = '=';
    } else if (code == "40") {
      decoded = '@';
    } else if (code == "26") {
      decoded = '&';
    } else if (code == "0D") {
      decoded = '\r';
    } else if (code == "0A") {
      decoded = '\n';
    }
    if (decoded == '\0') continue;
    out.append(value.substr(plain, i - plain));
    out.push_back(decoded);
    i += 2;
    plain = i + 1;
  }
  out.append(value.substr(plain));
}

// The bytes written escaped in argument values, by byte: the index of their
// escape in kEscapes, 0 for the others.
constexpr std::string_view kEscapes[] = {"", "%3D", "%40", "%26", "%0D", "%0A"};
constexpr auto kEscapeOf = [] {
  std::array<uint8_t, 256> of{};
  of['='] = 1;
  of['@'] = 2;
  of['&'] = 3;
  of['\r'] = 4;
  of['\n'] = 5;
  return of;
}();

uint8_t EscapeOf(char c) { return kEscapeOf[static_cast<unsigned char>(c)]; }

#if defined(__SSE2__)
// Bit k set when byte k of the 16 at `p` is escaped.
unsigned EscapedMask(const char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hits = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('=')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('@'))),
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('&')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r'))),
                   _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#endif

// The position of the first escaped byte at or after `from`, or the size:
// sixteen bytes at a time where the machine compares that many at once,
// since most values hold long runs with nothing to escape.
size_t NextEscaped(std::string_view value, size_t from) {
  size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= value.size(); i += 16) {
    if (const unsigned mask = EscapedMask(value.data() + i)) return i + static_cast<size_t>(std::countr_zero(mask));
  }
#endif
  while (i < value.size() && EscapeOf(value[i]) == 0) ++i;
  return i;
}

size_t CountEscaped(std::string_view value) {
  size_t n = 0;
  for (size_t i = NextEscaped(value, 0); i < value.size(); i = NextEscaped(value, i + 1)) ++n;
  return n;
}

// espaceArgValue written to `out`, which holds exactly its length: the runs
// between escaped bytes go in whole.
void WriteEscaped(std::string_view value, char* out) {
  size_t plain = 0;
  for (size_t i = NextEscaped(value, 0); i < value.size(); i = NextEscaped(value, i + 1)) {
    std::memcpy(out, value.data() + plain, i - plain);
    out += i - plain;
    std::memcpy(out, kEscapes[EscapeOf(value[i])].data(), 3);
    out += 3;
    plain = i + 1;
  }
  std::memcpy(out, value.data() + plain, value.size() - plain);
}

// espaceArgValue appended to `out`, `special` being CountEscaped(value).
void AppendEscaped(std::string_view value, size_t special, std::string& out) {
  if (value.empty()) return;
  const size_t at = out.size();
  out.resize(at + value.size() + special * 2);
  WriteEscaped(value, out.data() + at);
}

// The last two steps of every argument: cut, then escaped, in one copy.
std::string CutAndEscape(std::string_view result) {
  if (result.size() > kMaxAnonymizedArgument) result = result.substr(0, kMaxAnonymizedArgument);
  std::string out;
  AppendEscaped(result, CountEscaped(result), out);
  return out;
}

// The same for a text of its own, kept when nothing needs escaping.
std::string CutAndEscape(std::string&& result) {
  if (result.size() > kMaxAnonymizedArgument) result.resize(kMaxAnonymizedArgument);
  const size_t special = CountEscaped(result);
  if (special == 0) return std::move(result);
  std::string out;
  AppendEscaped(result, special, out);
  return out;
}

// What anonymizeArgument keeps from one value to the next on a thread: the
// decoded text, the parser's memory and the printer's buffers.
struct ArgumentScratch {
  std::string text;
  sqlparser::StatementParser parser;
  sqlparser::AnonymousPrinter printer{"?", "..."};
};

}  // namespace

std::string unespaceArgValue(std::string_view value) {
  std::string out;
  UnescapeInto(value, out);
  return out;
}

std::string espaceArgValue(std::string_view value) {
  std::string out;
  AppendEscaped(value, CountEscaped(value), out);
  return out;
}

std::string anonymizeValues(std::string_view text) {
  // Two buffers, each pass writing into the other.
  std::string a = ReplaceLineBreaks(text);
  std::string b;
  RemoveComments(a, b);
  CollapseSpace(b);
  ReplaceLiterals(b, a);
  return a;
}

std::string anonymizeHttp(url::URL u) {
  if (!u.raw_query.empty()) {
    auto query = url::ParseQuery(u.raw_query);
    if (query.error) {
      u.raw_query = MaskQueryValues(u.raw_query);
    } else {
      std::string masked;
      for (const auto& [key, values] : query.values) {
        for (size_t n = 0; n < values.size(); ++n) {
          if (!masked.empty()) masked += "%26";
          masked += key;
          masked += "%3D?";
        }
      }
      u.raw_query = std::move(masked);
    }
  }
  std::string text = u.String();
  if (u.user) {
    const std::string written = "//" + u.user->String() + "@";
    if (const size_t at = text.find(written); at != std::string::npos) {
      text.replace(at, written.size(), u.user->password_set ? "//?:?@" : "//?@");
    }
  }
  return text;
}

std::string anonymizeArgument(std::string_view value) {
  thread_local ArgumentScratch scratch;
  std::string& text = scratch.text;
  UnescapeInto(value, text);
  if (CouldBeUrl(text)) {
    if (auto u = url::ParseRequestURI(text); u.ok()) return CutAndEscape(anonymizeHttp(std::move(*u)));
  }
  if (const sqlparser::Statement* statement = scratch.parser.TryParse(text)) {
    return CutAndEscape(scratch.printer.Print(*statement));
  }
  return CutAndEscape(anonymizeValues(MaskRefusedUrl(text)));
}

std::string anonymizeCall(std::string_view name) {
  if (name.find('?') == std::string_view::npos) return std::string(name);
  const auto [base, level] = splitNameAndRecursionLevel(name);
  const std::vector<ArgPosition> markers = extractArgsPositions(base);
  if (markers.empty()) return std::string(name);
  const std::string_view function = base.substr(0, markers.front().start);
  if (function == kMarkerFunction) return std::string(name);

  std::string out(function);
  for (size_t k = 0; k < markers.size(); ++k) {
    const size_t value_end = k + 1 < markers.size() ? markers[k + 1].start : base.size();
    out.append(base.substr(markers[k].start, markers[k].end - markers[k].start));
    out.append(anonymizeArgument(base.substr(markers[k].end, value_end - markers[k].end)));
  }
  if (level >= 1) {
    out.push_back('@');
    out.append(std::to_string(level));
  }
  return out;
}

}  // namespace moonquill::agent::graph
