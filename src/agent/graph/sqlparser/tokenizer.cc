/*
 * Cuts SQL text into tokens. Scan skips blanks, picks a scanner by the look-ahead byte and returns
 * a code with a text that is usually a slice of the input. Lex wraps Scan for the parser: it drops
 * comments and records the last text for Error. The tokenizer keeps one byte of look-ahead in
 * lastChar, which next() refills, and each scanner is entered with that byte already read.
 * Keywords are found without regard to case through a compile-time hash over the sorted keyword
 * table, or by binary search for lower-case words. Strings with escapes or doubled quotes are
 * decoded into scratch_ and copied into the arena.
 */
#include "agent/graph/sqlparser/tokenizer.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "agent/graph/sqlparser/string_literal.h"

namespace moonquill::agent::graph::sqlparser {

namespace {

// Pairs a lower-case word with its token code; the word is also what ScanIdentifier returns as a
// keyword token's text, so keyword texts are lower case whatever the input's case.
struct Keyword {
  std::string_view word;
  int code;
};

// Built and sorted at compile time; FindKeyword binary-searches it and kKeywordSlots refers to its
// entries by position.
constexpr auto kKeywords = [] {
  std::array<Keyword, 71> k{{
      {"all", token::ALL},
      {"alter", token::ALTER},
      {"analyze", token::ANALYZE},
      {"and", token::AND},
      {"as", token::AS},
      {"asc", token::ASC},
      {"between", token::BETWEEN},
      {"by", token::BY},
      {"case", token::CASE},
      {"create", token::CREATE},
      {"cross", token::CROSS},
      {"default", token::DEFAULT},
      {"delete", token::DELETE},
      {"desc", token::DESC},
      {"describe", token::DESCRIBE},
      {"distinct", token::DISTINCT},
      {"drop", token::DROP},
      {"duplicate", token::DUPLICATE},
      {"else", token::ELSE},
      {"end", token::END},
      {"except", token::EXCEPT},
      {"exists", token::EXISTS},
      {"explain", token::EXPLAIN},
      {"for", token::FOR},
      {"force", token::FORCE},
      {"from", token::FROM},
      {"group", token::GROUP},
      {"having", token::HAVING},
      {"if", token::IF},
      {"ignore", token::IGNORE},
      {"in", token::IN},
      {"index", token::INDEX},
      {"inner", token::INNER},
      {"insert", token::INSERT},
      {"intersect", token::INTERSECT},
      {"into", token::INTO},
      {"is", token::IS},
      {"join", token::JOIN},
      {"key", token::KEY},
      {"keyrange", token::KEYRANGE},
      {"left", token::LEFT},
      {"like", token::LIKE},
      {"limit", token::LIMIT},
      {"offset", token::OFFSET},
      {"lock", token::LOCK},
      {"minus", token::MINUS},
      {"natural", token::NATURAL},
      {"not", token::NOT},
      {"null", token::NULL_},
      {"on", token::ON},
      {"or", token::OR},
      {"order", token::ORDER},
      {"outer", token::OUTER},
      {"rename", token::RENAME},
      {"right", token::RIGHT},
      {"select", token::SELECT},
      {"set", token::SET},
      {"show", token::SHOW},
      {"straight_join", token::STRAIGHT_JOIN},
      {"table", token::TABLE},
      {"then", token::THEN},
      {"to", token::TO},
      {"union", token::UNION},
      {"unique", token::UNIQUE},
      {"update", token::UPDATE},
      {"use", token::USE},
      {"using", token::USING},
      {"values", token::VALUES},
      {"view", token::VIEW},
      {"when", token::WHEN},
      {"where", token::WHERE},
  }};
  // Sorting by word gives lower_bound the order it needs, and every index into kKeywords,
  // including those stored in kKeywordSlots, means a position in this sorted order, not the listed
  // one.
  std::sort(k.begin(), k.end(), [](const Keyword& a, const Keyword& b) { return a.word < b.word; });
  return k;
}();

// A longer word cannot be a keyword, so FindKeywordFolded rejects it by length alone.
constexpr size_t kLongestKeyword = 13;  // "straight_join"

// Exact, case-sensitive search: lower_bound finds the first entry not less than the word, and only
// an equal entry counts, so "SELECT" finds nothing.
const Keyword* FindKeyword(std::string_view lowered) noexcept {
  auto it = std::lower_bound(kKeywords.begin(), kKeywords.end(), lowered,
                             [](const Keyword& k, std::string_view w) { return k.word < w; });
  if (it == kKeywords.end() || it->word != lowered) return nullptr;
  return &*it;
}

// Folds ASCII capitals only; every other byte, non-ASCII ones included, comes back unchanged.
constexpr char Lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Every identifier the tokenizer reads, and every name the printer writes,
// is looked up, and most are no keyword: a hash of the length and three
// bytes names the one keyword a word can be, and most words are told apart
// by an empty slot or the length before a byte is compared.
constexpr size_t KeywordHash(size_t length, char first, char second, char last) noexcept {
  // Bytes are taken as unsigned char so that non-ASCII bytes add the same amount whatever the
  // signedness of char; the sum mod 256 selects one of kKeywordSlots' entries.
  return (length * 13 + static_cast<unsigned char>(first) * 7 + static_cast<unsigned char>(second) * 38 +
          static_cast<unsigned char>(last) * 12) %
         256;
}

// By hash: 1 + the keyword's index in kKeywords, 0 for none.
constexpr auto kKeywordSlots = [] {
  // Zero-initialized, so every slot no keyword hashes to reads 0; index + 1 fits in uint8_t for 71
  // keywords.
  std::array<uint8_t, 256> slots{};
  for (size_t i = 0; i < kKeywords.size(); ++i) {
    const std::string_view w = kKeywords[i].word;
    // Keywords are stored in lower case, so this hash agrees with FindKeywordFolded's hash of
    // lowered bytes; every keyword has at least two bytes, so w[1] exists.
    uint8_t& slot = slots[KeywordHash(w.size(), w[0], w[1], w.back())];
    // Not a constant expression, so a keyword added that collides with
    // another does not compile: the hash's factors need choosing anew.
    if (slot != 0) throw "two keywords share a hash";
    slot = static_cast<uint8_t>(i + 1);
  }
  return slots;
}();

// The keyword that `word` spells in any case, or null.
const Keyword* FindKeywordFolded(std::string_view word) noexcept {
  const size_t n = word.size();
  // Also keeps word[1] in range; no keyword is shorter than two bytes.
  if (n < 2 || n > kLongestKeyword) return nullptr;
  const uint8_t slot = kKeywordSlots[KeywordHash(n, Lower(word[0]), Lower(word[1]), Lower(word[n - 1]))];
  if (slot == 0) return nullptr;
  const Keyword& k = kKeywords[slot - 1];
  // Another word can hash to a keyword's slot, so the length and then every lowered byte must
  // match: "SeLeCt" reaches "select", has length 6 and matches byte by byte, while "selects" fails
  // at an empty slot, the length or the bytes.
  if (k.word.size() != n) return nullptr;
  for (size_t j = 0; j < n; ++j) {
    if (Lower(word[j]) != k.word[j]) return nullptr;
  }
  return &k;
}

// '_' and '@' count as letters, so "@v" and "_x@1" are identifiers. kEOFChar (256), which this
// uint16_t can hold, is neither a letter nor a digit, so it ends every scanning loop.
constexpr bool IsLetter(uint16_t ch) noexcept {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' || ch == '@';
}

constexpr bool IsDigit(uint16_t ch) noexcept { return ch >= '0' && ch <= '9'; }

// 16 for anything else, kEOFChar included, which stops ScanMantissa for every base up to 16.
constexpr int DigitValue(uint16_t ch) noexcept {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return 16;
}

}  // namespace

int KeywordCode(std::string_view lowered) noexcept {
  const Keyword* k = FindKeyword(lowered);
  return k == nullptr ? 0 : k->code;
}

bool IsKeyword(std::string_view name) noexcept { return FindKeywordFolded(name) != nullptr; }

// With no arena given, an owned one is made and arena_ points to it, so decoded texts then live as
// long as the tokenizer.
Tokenizer::Tokenizer(std::string_view text, Arena* arena) : in_(text), arena_(arena) {
  if (arena_ == nullptr) {
    own_arena_ = std::make_unique<Arena>();
    arena_ = own_arena_.get();
  }
}

// Bytes are widened through unsigned char to 0..255, which keeps them apart from kEOFChar.
// Position grows on every call, including each read at the end, so it counts reads, not bytes.
void Tokenizer::next() noexcept {
  if (offset_ < in_.size()) {
    lastChar = static_cast<unsigned char>(in_[offset_++]);
  } else {
    lastChar = kEOFChar;
  }
  ++Position;
}

int Tokenizer::Lex(std::string_view* value) {
  Token t = Scan();
  while (t.code == token::COMMENT && !AllowComments) t = Scan();
  switch (t.code) {
    case token::ID:
    case token::STRING:
    case token::NUMBER:
    case token::VALUE_ARG:
    case token::LIST_ARG:
    case token::COMMENT:
      *value = t.text;
      break;
    default:
      break;
  }
  // Every token's text is remembered, empty ones too, so after a token without text Error leaves
  // out the "near" part.
  lasToken = t.text;
  return t.code;
}

void Tokenizer::Error(std::string_view message) {
  // With ComposeErrors off, LastError keeps its earlier contents.
  if (!ComposeErrors) return;
  if (!lasToken.empty()) {
    LastError = fmt::format("{} at position {} near '{}'", message, Position, lasToken);
  } else {
    LastError = fmt::format("{} at position {}", message, Position);
  }
}

Token Tokenizer::Scan() {
  // Returns before any read, so Position stays as it was.
  if (ForceEOF) return {0, {}};
  // lastChar starts at 0, so the first call primes the look-ahead.
  if (lastChar == 0) next();
  while (lastChar == ' ' || lastChar == '\n' || lastChar == '\r' || lastChar == '\t') next();

  // These scanners read on from the look-ahead themselves; every other byte is consumed first, so
  // the switch can look at the byte after it.
  if (IsLetter(lastChar)) return ScanIdentifier();
  if (IsDigit(lastChar)) return ScanNumber(false, here());
  if (lastChar == ':') return ScanBindVar();
  if (lastChar == '$') return ScanPositionalBindVar();

  uint16_t ch = lastChar;
  size_t at = here();
  next();
  switch (ch) {
    case kEOFChar:
      return {0, {}};
    case '=':
    case ',':
    case ';':
    case '(':
    case ')':
    case '+':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '~':
      // A one-byte token's code is the byte itself, with no text.
      return {ch, {}};
    case '?':
      return {token::VALUE_ARG, in_.substr(at, 1)};
    case '.':
      // ".5" is a number that starts at the dot; in "a.b" the dot stays its own token.
      if (IsDigit(lastChar)) return ScanNumber(true, at);
      return {ch, {}};
    case '/':
      if (lastChar == '/') {
        next();
        // at is the index of the first '/', so the comment's text includes its opener.
        return ScanLineComment(at);
      }
      if (lastChar == '*') {
        next();
        return ScanBlockComment(at);
      }
      return {ch, {}};
    case '-':
      if (lastChar == '-') {
        // No blank is needed after the dashes: "5--3" gives the number 5 and the comment "--3".
        next();
        return ScanLineComment(at);
      }
      return {ch, {}};
    case '<':
      switch (lastChar) {
        case '>':
          next();
          return {token::NE, {}};
        case '<':
          next();
          return {token::SHIFT_LEFT, {}};
        case '=':
          next();
          // "<=" followed by '>' becomes the three-byte "<=>".
          if (lastChar == '>') {
            next();
            return {token::NULL_SAFE_EQUAL, {}};
          }
          return {token::LE, {}};
        default:
          return {ch, {}};
      }
    case '>':
      if (lastChar == '=') {
        next();
        return {token::GE, {}};
      }
      if (lastChar == '>') {
        next();
        return {token::SHIFT_RIGHT, {}};
      }
      return {ch, {}};
    case '!':
      if (lastChar == '=') {
        next();
        return {token::NE, {}};
      }
      return {token::LEX_ERROR, in_.substr(at, 1)};
    case '\'':
    case '"':
      // lastChar is now the first byte inside the quotes; ch is passed on as the closing
      // delimiter.
      return ScanString(ch);
    case '`':
      return ScanLiteralIdentifier();
    default:
      // Bytes such as '#', '[', a form feed or the first byte of a multi-byte UTF-8 character are
      // errors carrying just that byte.
      return {token::LEX_ERROR, in_.substr(at, 1)};
  }
}

Token Tokenizer::ScanIdentifier() {
  size_t start = here();
  // The rest of the word is taken from the text at once; reading it byte by
  // byte would count and keep the same.
  size_t end = offset_;
  while (end < in_.size() && (IsLetter(static_cast<unsigned char>(in_[end])) ||
                              IsDigit(static_cast<unsigned char>(in_[end])))) {
    ++end;
  }
  // Skipped bytes count as reads, as next() would have counted them: for "ab c" Position goes from
  // 1 to 2 here and to 3 with the next() below.
  Position += static_cast<int64_t>(end - offset_);
  offset_ = end;
  // Reads the first byte past the word, so here() equals end and Slice(start) is the whole word.
  next();
  std::string_view word = Slice(start);
  // "Straight_Join" gives STRAIGHT_JOIN with the text "straight_join".
  if (const Keyword* k = FindKeywordFolded(word)) return {k->code, k->word};
  return {token::ID, word};
}

Token Tokenizer::ScanLiteralIdentifier() {
  // Names in backticks follow identifier rules and are never looked up as keywords, so "`select`"
  // is an ID.
  if (!IsLetter(lastChar)) {
    // The offending character is the token's text; at the end of input
    // there is none.
    return {token::LEX_ERROR, lastChar == kEOFChar ? std::string_view() : in_.substr(here(), 1)};
  }
  size_t start = here();
  next();
  while (IsLetter(lastChar) || IsDigit(lastChar)) next();
  std::string_view name = Slice(start);
  // Any other byte, end of input included, gives an error with the name read so far: "`my col`"
  // gives "my".
  if (lastChar != '`') return {token::LEX_ERROR, name};
  next();
  return {token::ID, name};
}

Token Tokenizer::ScanBindVar() {
  size_t start = here();
  int code = token::VALUE_ARG;
  next();
  if (lastChar == ':') {
    code = token::LIST_ARG;
    next();
  }
  // A letter must follow the colons, so ":1" and "::" are errors carrying the colons.
  if (!IsLetter(lastChar)) return {token::LEX_ERROR, Slice(start)};
  while (IsLetter(lastChar) || IsDigit(lastChar) || lastChar == '.') next();
  // Dots are allowed after the first letter, so ":a.b1" is one argument whose text keeps its
  // colon.
  return {code, Slice(start)};
}

Token Tokenizer::ScanPositionalBindVar() {
  size_t start = here();
  next();
  // "$x" is an error with the text "$".
  if (!IsDigit(lastChar)) return {token::LEX_ERROR, Slice(start)};
  while (IsDigit(lastChar)) next();
  return {token::VALUE_ARG, Slice(start)};
}

void Tokenizer::ScanMantissa(int base) noexcept {
  while (DigitValue(lastChar) < base) next();
}

// start is the index of the first digit or, with seenDecimalPoint, of the dot, and lastChar is
// then the first digit after it.
Token Tokenizer::ScanNumber(bool seenDecimalPoint, size_t start) {
  if (seenDecimalPoint) {
    ScanMantissa(10);
  } else {
    if (lastChar == '0') {
      next();
      // A hex number has no fraction or exponent: "0x1F.5" gives "0x1F" and then ".5", and "0x"
      // alone is a NUMBER too.
      if (lastChar == 'x' || lastChar == 'X') {
        next();
        ScanMantissa(16);
        return {token::NUMBER, Slice(start)};
      }
      bool seenDecimalDigit = false;
      ScanMantissa(8);
      if (lastChar == '8' || lastChar == '9') {
        seenDecimalDigit = true;
        ScanMantissa(10);
      }
      // Only a following '.', 'e' or 'E' makes the number decimal: "089" is an error, "089.5" and
      // "08e1" are numbers.
      if (lastChar != '.' && lastChar != 'e' && lastChar != 'E') {
        // A leading zero makes an octal number, which 8 and 9 are not.
        return {seenDecimalDigit ? token::LEX_ERROR : token::NUMBER, Slice(start)};
      }
    } else {
      ScanMantissa(10);
    }
    // Digits after the dot are optional, so "1." is a number.
    if (lastChar == '.') {
      next();
      ScanMantissa(10);
    }
  }
  // Exponent digits are optional too ("1e" is a number); "1E+5" takes the sign.
  if (lastChar == 'e' || lastChar == 'E') {
    next();
    if (lastChar == '+' || lastChar == '-') next();
    ScanMantissa(10);
  }
  // Stops at the first byte no part takes: "12abc" gives "12" and leaves "abc" for the next Scan.
  return {token::NUMBER, Slice(start)};
}

Token Tokenizer::ScanString(uint16_t delim) {
  // The text is a slice of the input until the first escape or doubled
  // delimiter; from there on it is built in scratch_.
  size_t start = here();
  size_t plain = 0;  // length of the slice while nothing needed decoding
  bool decoded = false;
  // Undecoded text is a slice of the input; decoded text is copied into the arena because scratch_
  // is reused by the next string.
  auto result = [&](int code) -> Token {
    if (!decoded) return {code, in_.substr(start, plain)};
    return {code, arena_->Copy(scratch_)};
  };
  // Until decoding starts, every byte kept equals the next input byte, so counting them is enough.
  auto add = [&](char c) {
    if (decoded) {
      scratch_ += c;
    } else {
      ++plain;
    }
  };
  auto startDecoding = [&] {
    if (decoded) return;
    decoded = true;
    // Runs once, before the first byte that differs from the input.
    scratch_.assign(in_.data() + start, plain);
  };
  for (;;) {
    uint16_t ch = lastChar;
    next();
    // A doubled delimiter is one literal delimiter: "'it''s'" copies "it" to scratch_, skips the
    // second quote and yields "it's". The other quote character is an ordinary byte.
    if (ch == delim) {
      if (lastChar != delim) break;
      startDecoding();
      next();
      add(static_cast<char>(ch));
      continue;
    }
    if (ch == '\\') {
      // A backslash at the end of input is an error carrying the text so far, "a" for "'a\".
      if (lastChar == kEOFChar) return result(token::LEX_ERROR);
      startDecoding();
      // Per the tests, "\n" becomes a newline and an unknown escape such as "\q" becomes the byte
      // itself.
      add(DecodeSQLEscape(static_cast<char>(lastChar)));
      next();
      continue;
    }
    // An unclosed string is an error with its text so far: "'abc" gives "abc".
    if (ch == kEOFChar) return result(token::LEX_ERROR);
    add(static_cast<char>(ch));
  }
  return result(token::STRING);
}

// Ends after the newline, which stays in the text, or at end of input, which is no error.
Token Tokenizer::ScanLineComment(size_t start) {
  while (lastChar != kEOFChar) {
    bool end = lastChar == '\n';
    next();
    if (end) break;
  }
  return {token::COMMENT, Slice(start)};
}

Token Tokenizer::ScanBlockComment(size_t start) {
  for (;;) {
    if (lastChar == '*') {
      next();
      if (lastChar == '/') {
        next();
        break;
      }
      continue;
    }
    // An unclosed block comment is an error carrying everything from its opener.
    if (lastChar == kEOFChar) return {token::LEX_ERROR, Slice(start)};
    next();
  }
  return {token::COMMENT, Slice(start)};
}

}  // namespace moonquill::agent::graph::sqlparser
