/*
 * Renders a log Value, and an Extra, as key=value pairs separated by tabs. The Encoder walks a
 * Value: a map gives one pair per entry, a record or a reference to one gives one pair per
 * exported field, nested fields recurse with a prefix, and any other value is written bare. Values
 * after a key go through ValueText, which quotes text; bare values use PlainText, which does not.
 */
#include "log/value.h"

#include <fmt/format.h>

#include "base/text.h"
#include "log/log.h"

namespace moonquill::log {

Value Value::Map(std::vector<std::pair<Value, Value>> entries) {
  return Value(Rep(std::make_shared<const MapValue>(MapValue{std::move(entries)})));
}

Value Value::Struct(std::vector<Field> fields) {
  return Value(Rep(std::make_shared<const StructValue>(StructValue{std::move(fields)})));
}

namespace {

// Code points above 0x10FFFF and surrogates become U+FFFD; the rest take one to four bytes, e.g.
// 0xE9 gives 0xC3 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A character in single quotes with the escapes of a double-quoted text,
// except that a single quote is escaped and a double quote is not.
std::string QuoteRune(char32_t c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  AppendUtf8(utf8, c);
  std::string q = Quote(utf8);
  // The double quotes Quote put around the text are overwritten with single ones; the escapes
  // between them stay.
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

std::string JoinTexts(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ';';
    s += v[i];
  }
  return s;
}

// The text of one value after its key.
std::string ValueText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // Times lose their fraction, text lists are joined with ';' and quoted as one text, and
        // any other kind, doubles and nested values included, gives "n/a".
        if constexpr (std::is_same_v<T, Value::Time>) {
          return FormatTime(x, TimeLayout::kRFC3339);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, char32_t>) {
          return QuoteRune(x);
        } else if constexpr (std::is_same_v<T, Value::Stringer>) {
          return x.fn ? x.fn() : std::string();
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return Quote(JoinTexts(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return Quote(x);
        } else {
          return "n/a";
        }
      },
      v.rep());
}

// A map key is written unquoted; keys whose text is not quoted give "".
std::string KeyText(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v.rep())) return *s;
  if (auto* l = std::get_if<std::vector<std::string>>(&v.rep())) return JoinTexts(*l);
  return "";
}

// The plain printed form of a value that is neither map nor record.
std::string PlainText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // Unlike ValueText, times keep their fraction, a character prints as its number ('A' gives
        // 65) and text is unquoted.
        if constexpr (std::is_same_v<T, Value::Time>) {
          return FormatTime(x, TimeLayout::kRFC3339Nano);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, char32_t>) {
          return std::to_string(static_cast<uint32_t>(x));
        } else if constexpr (std::is_same_v<T, Value::Stringer>) {
          return x.fn ? x.fn() : std::string();
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          std::string s = "[";
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) s += ' ';
            s += x[i];
          }
          return s + "]";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, double>) {
          return FormatNumber(x);
        } else {
          return "";
        }
      },
      v.rep());
}

bool IsNested(const Value& v) {
  const auto& r = v.rep();
  return std::holds_alternative<std::shared_ptr<const MapValue>>(r) ||
         std::holds_alternative<std::shared_ptr<const StructValue>>(r) || std::holds_alternative<Value::Ref>(r);
}

class Encoder {
 public:
  std::string out;

  // False when the encoding has to stop (a reference to something that is
  // not a record).
  bool Encode(const Value& v, const std::string& prefix) {
    // written is per call, so a tab goes only between pairs this call writes.
    bool written = false;
    const auto& r = v.rep();
    if (std::holds_alternative<std::monostate>(r)) return true;
    // Map values go through ValueText, so a map inside a map is not walked and prints "n/a".
    if (auto* m = std::get_if<std::shared_ptr<const MapValue>>(&r)) {
      for (const auto& [k, val] : (*m)->entries) {
        if (written) out += '\t';
        written = true;
        out += prefix;
        out += KeyText(k);
        out += '=';
        out += ValueText(val);
      }
      return true;
    }
    const StructValue* s = nullptr;
    if (auto* sp = std::get_if<std::shared_ptr<const StructValue>>(&r)) {
      s = sp->get();
    } else if (auto* ref = std::get_if<Value::Ref>(&r)) {
      // A null reference, or one to anything but a record, stops the encoding; MarshalString
      // ignores the false and keeps what was already written.
      if (!ref->target) return false;
      auto* sp2 = std::get_if<std::shared_ptr<const StructValue>>(&ref->target->rep());
      if (!sp2) return false;
      s = sp2->get();
    }
    if (s) {
      for (const auto& f : s->fields) {
        if (!f.exported || f.tag == "-") continue;
        const std::string& key = f.tag.empty() ? f.name : f.tag;
        if (written) out += '\t';
        written = true;
        // A field without value is empty, which is not nested, so it is written as key=n/a.
        Value fv = f.value ? *f.value : Value();
        if (IsNested(fv)) {
          // The prefix is the field key and a dot: field "db" holding a record with field "host"
          // gives db.host=....
          if (!Encode(fv, key + ".")) return false;
        } else {
          out += prefix;
          out += key;
          out += '=';
          out += ValueText(fv);
        }
      }
      return true;
    }
    // A top-level scalar is written without a key.
    out += PlainText(v);
    return true;
  }
};

}  // namespace

std::string MarshalString(const Value& value) {
  Encoder e;
  e.Encode(value, "");
  return std::move(e.out);
}

// Pairs follow Extra's iteration order, keys written as they stand.
std::string MarshalString(const Extra& extra) {
  std::string out;
  bool written = false;
  for (const auto& [k, v] : extra) {
    if (written) out += '\t';
    written = true;
    out += k;
    out += '=';
    out += ValueText(v);
  }
  return out;
}

}  // namespace moonquill::log
