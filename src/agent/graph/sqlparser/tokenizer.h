// The SQL tokenizer: token codes, the keyword table and the Tokenizer that
// cuts one statement into tokens for the parser and composes its error text.
//
// Thread safety: the keyword table is constant and may be read from any
// thread. A Tokenizer belongs to one parse on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/graph/sqlparser/arena.h"

namespace moonquill::agent::graph::sqlparser {

struct SQLNode;

// Token codes. A character token is the character's own code; end of input
// is 0; the named tokens count up from LEX_ERROR in this fixed order.
namespace token {
enum : int {
  LEX_ERROR = 57346,
  SELECT,
  INSERT,
  UPDATE,
  DELETE,
  FROM,
  WHERE,
  GROUP,
  HAVING,
  ORDER,
  BY,
  LIMIT,
  OFFSET,
  FOR,
  ALL,
  DISTINCT,
  AS,
  EXISTS,
  IN,
  IS,
  LIKE,
  BETWEEN,
  NULL_,  // the keyword NULL; the plain name is taken by the C macro
  ASC,
  DESC,
  VALUES,
  INTO,
  DUPLICATE,
  KEY,
  DEFAULT,
  SET,
  LOCK,
  KEYRANGE,
  ID,
  STRING,
  NUMBER,
  VALUE_ARG,
  LIST_ARG,
  COMMENT,
  LE,
  GE,
  NE,
  NULL_SAFE_EQUAL,
  UNION,
  MINUS,
  EXCEPT,
  INTERSECT,
  JOIN,
  STRAIGHT_JOIN,
  LEFT,
  RIGHT,
  INNER,
  OUTER,
  CROSS,
  NATURAL,
  USE,
  FORCE,
  ON,
  OR,
  AND,
  NOT,
  SHIFT_LEFT,
  SHIFT_RIGHT,
  UNARY,  // a precedence level of the grammar; never scanned
  CASE,
  WHEN,
  THEN,
  ELSE,
  END,
  CREATE,
  ALTER,
  DROP,
  RENAME,
  ANALYZE,
  TABLE,
  INDEX,
  VIEW,
  TO,
  IGNORE,
  IF,
  UNIQUE,
  USING,
  SHOW,
  DESCRIBE,
  EXPLAIN,
};
}  // namespace token

// The code of a keyword given in lower case, or 0 when the word is not one of
// the 71 keywords.
int KeywordCode(std::string_view lowered) noexcept;

// Whether `name`, compared without regard to ASCII case, is a keyword.
bool IsKeyword(std::string_view name) noexcept;

// One scanned token. `text` is empty for tokens that carry none (characters,
// operators, end of input); it stays valid as long as the tokenizer's arena
// and the scanned text.
struct Token {
  int code = 0;
  std::string_view text;
};

class Tokenizer {
 public:
  // Scans `text`, which must outlive the tokenizer and every token text.
  // Decoded texts (strings with escapes) are kept in `arena`, or in an arena
  // of the tokenizer's own when none is given.
  explicit Tokenizer(std::string_view text, Arena* arena = nullptr);
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  Token Scan();

  // The parser's entry: the next token that is not a comment (comments too
  // while AllowComments is set). Stores the text of the tokens whose value
  // the grammar uses in `*value` and remembers every token's text for
  // Error().
  int Lex(std::string_view* value);

  // Composes LastError: "<message> at position <n> near '<last text>'", or
  // without the "near" part when the last token carried no text.
  void Error(std::string_view message);

  Arena& arena() noexcept { return *arena_; }

  // Whether Error composes LastError: off for a caller that only asks
  // whether a text parses.
  bool ComposeErrors = true;

  // State that the parser's actions set.
  bool AllowComments = false;
  bool ForceEOF = false;
  // Characters read so far; each read of the end of input counts one too.
  int64_t Position = 0;
  std::string LastError;
  const SQLNode* ParseTree = nullptr;
  int nesting = 0;

 private:
  static constexpr uint16_t kEOFChar = 256;

  void next() noexcept;
  // Index in the text of the look-ahead character (the text's size at the
  // end of input).
  size_t here() const noexcept { return lastChar == kEOFChar ? in_.size() : offset_ - 1; }
  std::string_view Slice(size_t from) const noexcept { return in_.substr(from, here() - from); }

  Token ScanIdentifier();
  Token ScanLiteralIdentifier();
  Token ScanBindVar();
  Token ScanPositionalBindVar();
  Token ScanNumber(bool seenDecimalPoint, size_t start);
  void ScanMantissa(int base) noexcept;
  Token ScanString(uint16_t delim);
  Token ScanLineComment(size_t start);
  Token ScanBlockComment(size_t start);

  std::string_view in_;
  size_t offset_ = 0;  // bytes taken from the text so far
  uint16_t lastChar = 0;
  std::string_view lasToken;
  std::unique_ptr<Arena> own_arena_;
  Arena* arena_;
  std::string scratch_;
};

}  // namespace moonquill::agent::graph::sqlparser
