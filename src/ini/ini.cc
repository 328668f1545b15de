/*
 * Reads INI text into a section to key to value map and writes it back out. A Scanner decodes
 * UTF-8 into single characters and whole double-quoted strings, tracks line and column, and sends
 * non-fatal problems to the report callback. A Parser chooses between line end, comment, section
 * header or entry by the first character of each line. It stores entries straight into the Ini's
 * map, so entries read before an error remain. Ini methods take mu_ exclusively to change the map
 * or the sink, and shared to read them.
 */
#include "ini/ini.h"

#include <stdlib.h>
#include <unistd.h>

#include <mutex>

#include "base/error_format.h"
#include "base/text.h"

namespace moonquill::ini {

namespace {

// Negative, so it can never equal a decoded code point or byte.
constexpr int32_t kEOFChar = -1;

// One-based. Advance adds one column per decoded character, so "é" counts as one column, not two
// bytes.
struct Pos {
  int line = 1;
  int col = 1;
};

std::string PosText(Pos p) { return fmt::format("<input>:{}:{}", p.line, p.col); }

// kEnd is the default, so a token returned at the end of the text needs no setup.
struct Token {
  enum Kind { kChar, kString, kEnd } kind = kEnd;
  int32_t ch = kEOFChar;  // for kChar
  std::string text;       // as written
  Pos pos;
};

// Cuts the text into characters and double-quoted strings. TAB is skipped
// between tokens.
class Scanner {
 public:
  // A leading byte order mark is skipped by starting three bytes in; pos_ is left at 1:1.
  Scanner(std::string_view text, const std::function<void(std::string_view)>& report)
      : text_(text), report_(report) {
    if (text_.starts_with("\xEF\xBB\xBF")) i_ = 3;
  }

  // The next character, nothing skipped and nothing consumed.
  int32_t Peek() const {
    // Returns kEOFChar at the end and 0xFFFD for an invalid sequence, without reporting it; only
    // Advance reports.
    size_t len;
    bool valid;
    return Decode(i_, &len, &valid);
  }

  // Consumes one character.
  void Advance() {
    // Does nothing at the end, so loops that advance on kEOFChar cannot run past the text.
    if (i_ >= text_.size()) return;
    size_t len;
    bool valid;
    int32_t c = Decode(i_, &len, &valid);
    // Bad bytes and NUL are reported but still consumed, and they still land in the token text.
    if (!valid) {
      Report(pos_, "illegal UTF-8 encoding");
    } else if (c == 0) {
      Report(pos_, "illegal character NUL");
    }
    // For an invalid sequence len stays 1, so scanning resumes at the next byte; "\xff" gives one
    // report and one column.
    i_ += len;
    if (c == '\n') {
      ++pos_.line;
      pos_.col = 1;
    } else {
      ++pos_.col;
    }
  }

  // TAB tokens are never returned, which is why a TAB vanishes from keys, values and section
  // names.
  Token Next() {
    while (Peek() == '\t') Advance();
    Token t;
    t.pos = pos_;
    size_t start = i_;
    int32_t c = Peek();
    if (c == kEOFChar) return t;
    if (c == '"') {
      t.kind = Token::kString;
      ScanString(t.pos);
    } else {
      t.kind = Token::kChar;
      t.ch = c;
      Advance();
    }
    // The raw byte slice: a string token keeps its quotes and escapes as written, and a character
    // token keeps its whole multi-byte sequence.
    t.text = std::string(text_.substr(start, i_ - start));
    return t;
  }

 private:
  // Takes the payload bits from the lead byte and then shifts in six bits per continuation byte.
  // For example, lead 0xC3 gives n=1 and c=3, and a continuation 0xA9 adds 0x29, giving 0xE9 with
  // len 2.
  int32_t Decode(size_t i, size_t* len, bool* valid) const {
    *valid = true;
    *len = 1;
    if (i >= text_.size()) return kEOFChar;
    auto b = static_cast<uint8_t>(text_[i]);
    if (b < 0x80) return b;
    int n;
    int32_t c;
    if ((b & 0xE0) == 0xC0) {
      n = 1;
      c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2;
      c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3;
      c = b & 0x07;
    } else {
      *valid = false;
      return 0xFFFD;
    }
    // The last continuation byte would sit at index i+n, so a sequence cut off by the end of the
    // text is invalid.
    if (i + n >= text_.size()) {
      *valid = false;
      return 0xFFFD;
    }
    for (int k = 1; k <= n; ++k) {
      auto cb = static_cast<uint8_t>(text_[i + k]);
      if ((cb & 0xC0) != 0x80) {
        *valid = false;
        return 0xFFFD;
      }
      c = c << 6 | (cb & 0x3F);
    }
    // The smallest code point each length may encode. A longer form than needed is rejected, as
    // are values above 0x10FFFF and surrogates.
    static constexpr int32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      *valid = false;
      return 0xFFFD;
    }
    *len = static_cast<size_t>(n) + 1;
    return c;
  }

  void Report(Pos p, std::string_view msg) {
    // No sink, no report.
    if (report_) report_(PosText(p) + ": " + std::string(msg) + "\n");
  }

  static bool IsHex(int32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  // Consumes `n` characters that pass `ok`; false when fewer came.
  bool Digits(int n, bool (*ok)(int32_t)) {
    for (int k = 0; k < n; ++k) {
      if (!ok(Peek())) return false;
      Advance();
    }
    return true;
  }

  // Called just after the backslash. An octal escape leaves its first digit to Digits, so three
  // digits are counted in all. On a bad escape the offending character is not consumed. Escapes
  // are only checked, never decoded.
  void ScanEscape(Pos start) {
    int32_t c = Peek();
    bool good = true;
    switch (c) {
      case 'a': case 'b': case 'f': case 'n': case 'r': case 't': case 'v': case '\\': case '"':
        Advance();
        break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
        good = Digits(3, [](int32_t d) { return d >= '0' && d <= '7'; });
        break;
      case 'x':
        Advance();
        good = Digits(2, IsHex);
        break;
      case 'u':
        Advance();
        good = Digits(4, IsHex);
        break;
      case 'U':
        Advance();
        good = Digits(8, IsHex);
        break;
      default:
        good = false;
    }
    if (!good) Report(start, "illegal char escape");
  }

  // From the opening quote to the closing one; an unterminated string ends
  // after the line end it meets, or at the end of the text.
  void ScanString(Pos start) {
    Advance();
    while (true) {
      int32_t c = Peek();
      if (c == kEOFChar) {
        Report(start, "literal not terminated");
        return;
      }
      // Consumed before the check, so an unterminated string's token includes the line feed; a
      // value of "\"xy\n" reads back as "xy\n".
      Advance();
      if (c == '\n') {
        Report(start, "literal not terminated");
        return;
      }
      if (c == '"') return;
      // ScanEscape consumes an escaped quote, so it cannot end the string.
      if (c == '\\') ScanEscape(start);
    }
  }

  std::string_view text_;
  // A reference to the Ini's sink, valid only while ReadFrom holds the lock; the Scanner must not
  // outlive that call.
  const std::function<void(std::string_view)>& report_;
  size_t i_ = 0;
  Pos pos_;
};

// Strips every leading and trailing quote character, not just one pair, and leaves escapes as
// written.
std::string Unquote(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

std::string Getenv(const std::string& name) {
  const char* v = getenv(name.c_str());
  return v ? v : "";
}

class Parser {
 public:
  Parser(std::string_view text, const std::function<void(std::string_view)>& report,
         std::map<std::string, std::map<std::string, std::string>>& data)
      : sc_(text, report), data_(data) {}

  // Blanks are not checked here, so a line "  #k" goes to ReadKey as a key. A final line of only
  // blanks likewise reaches ReadKey and fails with EOF.
  Error Run() {
    std::string section;
    while (true) {
      int32_t c = sc_.Peek();
      if (c == '\n' || c == '\r') {
        sc_.Advance();
      } else if (c == '#' || c == ';') {
        SkipComment();
      } else if (c == '[') {
        // The section stays current until the next header; a repeated header adds to the same
        // section.
        if (Error e = ReadSection(&section)) return e;
      } else if (c == kEOFChar) {
        return {};
      } else {
        std::string key;
        if (Error e = ReadKey(&key)) return e;
        std::string value = ReadValue();
        // Expansion runs after unquoting, so quoted values are expanded too; a later duplicate key
        // overwrites the earlier one.
        if (value.find("${") != std::string::npos) value = ExpandVariables(value, Getenv);
        data_[section][key] = std::move(value);
      }
    }
  }

 private:
  // Uses Next, so a quote inside a comment starts a string that can run over the line end and
  // swallow the next line.
  void SkipComment() {
    while (true) {
      Token t = sc_.Next();
      if (t.kind == Token::kEnd || (t.kind == Token::kChar && t.ch == '\n')) return;
    }
  }

  Error ReadSection(std::string* section) {
    std::string name;
    while (true) {
      Token t = sc_.Next();
      if (t.kind == Token::kEnd) return Error("While reading a section, got EOF. " + PosText(t.pos));
      if (t.kind == Token::kString) return Error("While reading a section, got string. " + PosText(t.pos));
      if (t.ch == '[') continue;
      if (t.ch == ']') {
        // A header alone makes its section exist, with no entries.
        data_[name];
        *section = std::move(name);
        return {};
      }
      // Reached only for character tokens, since end and string tokens returned above.
      if (t.ch == '\n' || t.ch == '\r') return Error("While reading a section, got newline. " + PosText(t.pos));
      name += t.text;
    }
  }

  // Line ends are not checked, so a key gathers newlines and runs across lines until "=".
  Error ReadKey(std::string* key) {
    while (true) {
      Token t = sc_.Next();
      if (t.kind == Token::kEnd) return Error("While reading a key, got EOF. " + PosText(t.pos));
      if (t.kind == Token::kString) return Error("While reading a key, got string. " + PosText(t.pos));
      if (t.ch == ' ') continue;
      if (t.ch == '=') return {};
      *key += t.text;
    }
  }

  std::string ReadValue() {
    std::string value;
    while (true) {
      Token t = sc_.Next();
      if (t.kind == Token::kEnd) return value;
      // A quoted string discards whatever was gathered before it and ends the value. The rest of
      // that line is left to become the next key.
      if (t.kind == Token::kString) return Unquote(t.text);
      if (t.ch == '\n') return value;
      if (t.ch == '\r') continue;
      if (t.ch == ' ' && value.empty()) continue;
      value += t.text;
    }
  }

  Scanner sc_;
  std::map<std::string, std::map<std::string, std::string>>& data_;
};

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

// A match needs "${", a letter or "_", then name characters, then "}". Otherwise only the current
// character is copied and the scan moves on, so "${ }" and "${1X}" stay as written. Lookup results
// are appended and never rescanned.
std::string ExpandVariables(std::string_view value, const std::function<std::string(const std::string&)>& lookup) {
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    // Checking i + 2 < size keeps value[i + 2] in range.
    if (value.substr(i).starts_with("${") && i + 2 < value.size() && IsNameStart(value[i + 2])) {
      size_t j = i + 3;
      while (j < value.size() && IsNameChar(value[j])) ++j;
      if (j < value.size() && value[j] == '}') {
        out += lookup(std::string(value.substr(i + 2, j - i - 2)));
        i = j + 1;
        continue;
      }
    }
    out += value[i++];
  }
  return out;
}

Ini::Ini()
    : report_([](std::string_view line) {
        // Writes straight to descriptor 2, ignoring errors and short writes.
        ssize_t unused = ::write(STDERR_FILENO, line.data(), line.size());
        (void)unused;
      }) {}

Error Ini::ReadFrom(std::string_view text) {
  std::unique_lock lock(mu_);
  return Parser(text, report_, data_).Run();
}

Error Ini::ReadFrom(std::istream& in) {
  std::string text;
  char buf[8192];
  // The gcount check keeps the final partial read, which sets failbit along with eofbit.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxTextSize) {
      return Error(fmt::format("configuration text is larger than {} bytes", kMaxTextSize));
    }
  }
  if (in.bad()) return Error("read error");
  // This overload takes no lock itself; the text overload does.
  return ReadFrom(std::string_view(text));
}

std::string Ini::Get(const std::string& section, const std::string& key) const {
  std::shared_lock lock(mu_);
  auto s = data_.find(section);
  if (s == data_.end()) return "";
  auto k = s->second.find(key);
  return k == s->second.end() ? "" : k->second;
}

bool Ini::Has(const std::string& section, const std::string& key) const {
  std::shared_lock lock(mu_);
  auto s = data_.find(section);
  return s != data_.end() && s->second.count(key) > 0;
}

bool Ini::HasSection(const std::string& section) const {
  std::shared_lock lock(mu_);
  return data_.count(section) > 0;
}

void Ini::Set(const std::string& section, const std::string& key, std::string value) {
  std::unique_lock lock(mu_);
  data_[section][key] = std::move(value);
}

std::map<std::string, std::string> Ini::Section(const std::string& section) const {
  std::shared_lock lock(mu_);
  auto s = data_.find(section);
  return s == data_.end() ? std::map<std::string, std::string>() : s->second;
}

// The unnamed section comes first with no header, then named sections in map order. Keys are
// written raw and values go through Quote. A section with no entries writes nothing, not even its
// header.
std::pair<int64_t, Error> Ini::WriteTo(std::ostream& out) const {
  std::shared_lock lock(mu_);
  int64_t written = 0;
  auto put = [&](const std::string& line) -> bool {
    out << line;
    // written counts only lines the stream accepted; a stream already bad returns 0.
    if (!out) return false;
    written += static_cast<int64_t>(line.size());
    return true;
  };
  auto entries = [&](const std::map<std::string, std::string>& m) -> bool {
    for (const auto& [k, v] : m) {
      if (!put(k + "=" + Quote(v) + "\n")) return false;
    }
    return true;
  };
  Error write_error("write error");
  if (auto it = data_.find(""); it != data_.end()) {
    if (!entries(it->second)) return {written, write_error};
  }
  for (const auto& [name, m] : data_) {
    if (name.empty() || m.empty()) continue;
    if (!put("[" + name + "]\n") || !entries(m)) return {written, write_error};
  }
  return {written, Error()};
}

void Ini::set_report_sink(std::function<void(std::string_view)> sink) {
  std::unique_lock lock(mu_);
  report_ = std::move(sink);
}

}  // namespace moonquill::ini
