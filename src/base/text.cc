/*
 * Escapes text for quoted output and for terminals, formats and parses numbers and durations, and
 * offers small ASCII string utilities. The escapers and rune counters share DecodeRune, which
 * treats a malformed byte as a one-byte rune of value -1, so every caller still advances. The
 * numeric parsers return Result values whose errors come from NumError, wrapping kErrSyntax or
 * kErrRange so callers can test the cause with Is. ParseInt builds on the unsigned parser and then
 * checks the signed range.
 */
#include "base/text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace moonquill {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length and the code point,
// or length 1 and -1 for an invalid byte.
int DecodeRune(std::string_view s, size_t i, int32_t* out) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  int len;
  int32_t r;
  int32_t min;
  // The lead byte's high bits give the length and its low bits the first payload bits. min is the
  // smallest code point that length may encode, so an overlong form such as C0 80, which decodes
  // to 0, below 0x80, is rejected below.
  if ((c & 0xE0) == 0xC0) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    *out = -1;
    return 1;
  }
  // A sequence cut off by the end of the string counts as one invalid byte, and the bytes after it
  // are then decoded on their own.
  if (i + len > s.size()) {
    *out = -1;
    return 1;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      *out = -1;
      return 1;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  // Code points above the Unicode range or in the surrogate block are invalid even when the bytes
  // are well formed.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    *out = -1;
    return 1;
  }
  *out = r;
  return len;
}

// Counts C0 and C1 controls, DEL, the soft hyphen, the line and paragraph separators, U+FEFF,
// U+FFF9 to U+FFFB and the last two code points of the basic plane as unprintable; every other
// valid rune is printable.
bool IsPrintableRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  return true;
}

const char kHex[] = "0123456789abcdef";

// The embeddings, overrides and isolates of the bidirectional algorithm
// (U+202A to U+202E, U+2066 to U+2069): each changes the order in which
// the text after it is shown.
bool IsBidiControl(int32_t r) { return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069); }

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    int32_t r;
    int n = DecodeRune(s, i, &r);
    // Only the failing byte is escaped and skipped; a valid rune right after it is still decoded.
    if (r < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintableRune(r)) {
      // The original bytes are copied, so a printable multi-byte rune passes through unchanged.
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            out += "\\x";
            out += kHex[(r >> 4) & 15];
            out += kHex[r & 15];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string ForTerminal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [&](unsigned c) {
    out += "\\x";
    out += kHex[(c >> 4) & 15];
    out += kHex[c & 15];
  };
  for (size_t i = 0; i < s.size();) {
    int32_t r;
    int n = DecodeRune(s, i, &r);
    if (r < 0) {
      hex(static_cast<unsigned char>(s[i]));
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x20 || r == 0x7F) {
      hex(static_cast<unsigned>(r));
    } else if ((r >= 0x80 && r <= 0x9F) || IsBidiControl(r)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
    } else {
      out.append(s.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
  return out;
}

// Escapes each line with ForTerminal but keeps its break, LF or CRLF, as raw bytes. Example:
// a\r\nb\rc gives a, a raw CRLF, then b\rc with its lone CR escaped.
std::string ForTerminalLines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const size_t nl = s.find('\n');
    if (nl == std::string_view::npos) {
      out += ForTerminal(s);
      break;
    }
    // cr is 1 when the LF ends a CRLF, so that CR goes out raw with the LF instead of being
    // escaped as \r.
    const size_t cr = nl > 0 && s[nl - 1] == '\r' ? 1 : 0;
    out += ForTerminal(s.substr(0, nl - cr));
    out.append(s.substr(nl - cr, cr + 1));
    s.remove_prefix(nl + 1);
  }
  return out;
}

// Prints the shortest digits that read back as v. Decimal exponents from -4 to 20 use plain
// notation; others use exponent notation with at least two exponent digits. Examples: 1234.5 gives
// 1234.5, 0.001 gives 0.001, 1e21 gives 1e+21 and 0.00001 gives 1e-05.
std::string FormatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Scientific form gives d.ddd followed by e and a signed exponent. digits collects the digits
  // without the point, and exp reads the exponent.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // Steps over a plus sign before the exponent; a minus is left for from_chars to read.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // A negative exponent puts -exp-1 zeros after the point: digits 1 with exp -3 give 0.001.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // exp+1 digits go before the point: digits 12345 with exp 3 give 1234.5, and digits 5 with exp 2
  // are padded to 500.
  size_t intlen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intlen) {
    out += digits;
    out.append(intlen - digits.size(), '0');
  } else {
    out.append(digits, 0, intlen);
    out += '.';
    out.append(digits, intlen);
  }
  return out;
}

namespace {

// Writes the fraction of v/10^prec with trailing zeros dropped (and no point
// when the fraction is zero) in front of *w; returns v/10^prec.
uint64_t FormatFraction(std::string& rev, uint64_t v, int prec) {
  // Digits come out lowest first. print stays false through trailing zeros so they are dropped,
  // and the point is added only when some digit was. Example: v 1500 with prec 3 adds 5 and the
  // point, then returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

// Appends the digits of v lowest first to the reversed buffer, or a single 0 for zero.
void FormatInt(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

// Formats a second or more as hours, minutes and seconds such as 1h2m3.5s. Below a second it uses
// a single smaller unit, dropping trailing fraction zeros. The string is built from its last
// character backwards and reversed at the end.
std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating in unsigned arithmetic also covers the most negative value, whose magnitude has no
  // int64 form.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string rev;  // built backwards
  // Below a second, prec is the number of nanosecond digits behind the unit's point: 1500 ns has
  // prec 3 and reads as 1.5 of the microsecond unit.
  if (u < 1000000000ULL) {
    int prec;
    rev += 's';
    if (u < 1000ULL) {
      prec = 0;
      rev += 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ", reversed bytes
    } else {
      prec = 6;
      rev += 'm';
    }
    u = FormatFraction(rev, u, prec);
    FormatInt(rev, u);
  } else {
    // Example: 90 s is 90000000000 ns. All nine fraction digits are zero, 90 % 60 gives 30s and
    // the remaining 1 gives 1m, so the result is 1m30s.
    rev += 's';
    u = FormatFraction(rev, u, 9);
    FormatInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      FormatInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        FormatInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

// Reads an optional sign, then one or more number-and-unit pairs such as 1h30m or 1.5s, summing
// them in nanoseconds; a bare 0 needs no unit. The units are ns, ms, s, m, h, us and the two other
// spellings checked beside us.
Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Error("time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Magnitudes stay unsigned up to 2^63, which only a negative total may reach; the positive limit
  // is checked at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying so that v*10 cannot wrap.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    bool post = false;
    uint64_t frac = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Once the fraction no longer fits, the remaining digits are still consumed but ignored,
        // losing only precision.
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        frac = y;
        // scale is 10 to the number of fraction digits kept, so frac/scale is the value of the
        // fraction.
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A lone point, or a unit with no number before it, is invalid.
    if (!pre && !post) return invalid();
    size_t k = 0;
    for (; k < s.size() && !(s[k] == '.' || (s[k] >= '0' && s[k] <= '9')); ++k) {
    }
    if (k == 0) return Error("time: missing unit in duration " + Quote(orig));
    std::string_view unit_name = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (unit_name == "ns") {
      unit = 1;
    } else if (unit_name == "us" || unit_name == "\xC2\xB5s" || unit_name == "\xCE\xBCs") {
      unit = 1000;
    } else if (unit_name == "ms") {
      unit = 1000000;
    } else if (unit_name == "s") {
      unit = 1000000000ULL;
    } else if (unit_name == "m") {
      unit = 60ULL * 1000000000ULL;
    } else if (unit_name == "h") {
      unit = 3600ULL * 1000000000ULL;
    } else {
      return Error("time: unknown unit " + Quote(unit_name) + " in duration " + Quote(orig));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (frac > 0) {
      // The fraction is scaled in floating point and truncated: 1.5h adds 5*(3600e9/10) = 1800e9
      // ns to the 3600e9 ns of the whole part.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // A negative total of exactly 2^63 becomes the most negative int64.
  if (neg) return Duration(static_cast<int64_t>(uint64_t{0} - total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

const Error kErrSyntax("invalid syntax");
const Error kErrRange("value out of range");

// Builds the message label: parsing "text": cause and keeps cause inside, so Is can find
// kErrSyntax or kErrRange in the result.
Error NumError(std::string_view label, std::string_view text, const Error& cause) {
  std::string msg(label);
  msg += ": parsing ";
  msg += Quote(text);
  msg += ": ";
  msg += cause.message();
  return Error(std::move(msg), cause);
}

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Checks that each underscore sits between digits, or right after a base prefix, in a number with
// an optional sign. saw holds the class of the last character: ^ at the start, 0 for a digit or
// prefix, _ for an underscore, ! for anything else. Example: 0x_1F and 1_000 pass, while _1, 1__0
// and 1_ fail.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Any other character right after an underscore also fails, as in 1_.5.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Go-compatible unsigned parse; `label` and `num` name the error.
Result<uint64_t> ParseUintImpl(std::string_view s, int base, int bits, std::string_view label,
                               std::string_view num) {
  if (s.empty()) return NumError(label, num, kErrSyntax);
  bool base0 = base == 0;
  std::string_view s0 = s;
  // Base 0 takes the base from a prefix: 0b, 0o and 0x need at least one more character after
  // them, and any other leading 0 means octal, so 0 alone reads as octal zero.
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2, s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8, s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16, s.remove_prefix(2);
      } else {
        base = 8, s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Error(std::string(label) + ": parsing " + Quote(num) + ": invalid base " + std::to_string(base));
  }
  if (bits == 0) bits = 64;
  uint64_t max_val = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  // An n at or above cutoff would overflow when multiplied by base.
  uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    // Underscores are skipped only when the base came from the prefix; UnderscoreOK checks where
    // they sit once at the end, against the text with its prefix.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return NumError(label, num, kErrSyntax);
    }
    if (d >= base) return NumError(label, num, kErrSyntax);
    if (n >= cutoff) return NumError(label, num, kErrRange);
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // n1 < n catches a wrapping add, and max_val enforces bits: 256 with bits 8 is a range error.
    if (n1 < n || n1 > max_val) return NumError(label, num, kErrRange);
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return NumError(label, num, kErrSyntax);
  return n;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  return ParseUintImpl(s, base, bits, "strconv.ParseUint", s);
}

Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
  constexpr std::string_view kLabel = "strconv.ParseInt";
  if (s.empty()) return NumError(kLabel, s, kErrSyntax);
  std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  if (bits == 0) bits = 64;
  // Range errors are rebuilt with the signed text; other errors already carry s0 and come back as
  // they are.
  auto un = ParseUintImpl(s, base, bits, kLabel, s0);
  if (!un.ok()) {
    if (Is(un.error(), kErrRange)) return NumError(kLabel, s0, kErrRange);
    return un.error();
  }
  // cutoff is 2^(bits-1), so with bits 8 the accepted range is -128 to 127.
  uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && *un >= cutoff) return NumError(kLabel, s0, kErrRange);
  if (neg && *un > cutoff) return NumError(kLabel, s0, kErrRange);
  // Unsigned negation turns a magnitude of 2^63 into the most negative int64.
  return neg ? static_cast<int64_t>(uint64_t{0} - *un) : static_cast<int64_t>(*un);
}

// Accepts an optional sign, inf, infinity or nan in any letter case, decimal and hexadecimal
// floats, and underscores placed as UnderscoreOK allows. Underflow returns a zero with the sign of
// the input; overflow returns a range error.
Result<double> ParseFloat(std::string_view s0) {
  constexpr std::string_view kLabel = "strconv.ParseFloat";
  std::string_view s = s0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string lower = ToLower(s);
  if (lower == "inf" || lower == "infinity") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  // After the one sign already taken, the text must start with a digit or a point.
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.')) {
    return NumError(kLabel, s0, kErrSyntax);
  }
  std::string text;
  if (s.find('_') != std::string_view::npos) {
    if (!UnderscoreOK(s)) return NumError(kLabel, s0, kErrSyntax);
    for (char c : s) {
      if (c != '_') text += c;
    }
  } else {
    text.assign(s);
  }
  auto fmt = std::chars_format::general;
  std::string_view body = text;
  if (body.size() >= 2 && body[0] == '0' && Lower(body[1]) == 'x') {
    body.remove_prefix(2);
    // A hexadecimal float needs its binary exponent.
    if (ToLower(body).find('p') == std::string::npos) return NumError(kLabel, s0, kErrSyntax);
    fmt = std::chars_format::hex;
  } else if (ToLower(body).find_first_of("pinx") != std::string::npos) {
    return NumError(kLabel, s0, kErrSyntax);
  }
  // A sign here would be a second one or would follow 0x; from_chars accepts a leading minus, so
  // it is refused first.
  if (body.empty() || body[0] == '-' || body[0] == '+') return NumError(kLabel, s0, kErrSyntax);
  double v = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), v, fmt);
  // The whole body must be read; trailing text is a syntax error.
  if (res.ptr != body.data() + body.size()) return NumError(kLabel, s0, kErrSyntax);
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is a range error.
    std::string lb = ToLower(body);
    size_t e = lb.find(fmt == std::chars_format::hex ? 'p' : 'e');
    // A negative exponent means the value was too small, so 1e-400 gives 0 rather than an error.
    bool tiny = e != std::string::npos && e + 1 < lb.size() && lb[e + 1] == '-';
    if (tiny) return neg ? -0.0 : 0.0;
    return Error(NumError(kLabel, s0, kErrRange));
  }
  if (res.ec != std::errc()) return NumError(kLabel, s0, kErrSyntax);
  return neg ? -v : v;
}

// Only the twelve listed spellings are accepted; anything else, including a surrounding space, is
// a syntax error.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return NumError("strconv.ParseBool", s, kErrSyntax);
}

// Each invalid byte counts as one rune, since DecodeRune steps over it alone.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    int32_t r;
    i += static_cast<size_t>(DecodeRune(s, i, &r));
    ++n;
  }
  return n;
}

// Returns the prefix holding the first n runes without splitting a valid multi-byte sequence; an n
// beyond the count gives the whole string.
std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    int32_t r;
    i += static_cast<size_t>(DecodeRune(s, i, &r));
  }
  return s.substr(0, i);
}

// Width is counted in runes rather than bytes, so a two-byte character counts once; text already
// as wide or wider comes back unchanged.
std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string PadLeft(std::string_view s, size_t width) {
  size_t n = RuneCount(s);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out += s;
  return out;
}

// Only ASCII letters change; every other byte, including those of multi-byte runes, is copied as
// it is.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Compares byte by byte after lowering ASCII letters, so strings of different byte lengths never
// match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Trims only the six ASCII whitespace characters listed, from both ends.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Replaces non-overlapping matches from left to right: replacing aa in aaa with X gives Xa. An
// empty from returns s unchanged.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t at = 0;
  while (true) {
    size_t next = s.find(from, at);
    if (next == std::string_view::npos) break;
    out.append(s.substr(at, next - at));
    out.append(to);
    at = next + from.size();
  }
  out.append(s.substr(at));
  return out;
}

}  // namespace moonquill
