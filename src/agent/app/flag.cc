/*
 * Implements the flag values and the parser declared with them. Each typed value parses its text
 * with the base parsers and writes through its pointer only on success. The parser keeps the
 * defined flags in formal_ and the names set in actual_, both ordered by name. Parse copies the
 * arguments into args_ and calls ParseOne until it stops; each call consumes one flag and its
 * value from the front, so Args() afterwards holds what was left.
 */
#include "agent/app/flag.h"

#include "agent/app/streams.h"

namespace moonquill::agent::app {

const Error kErrHelp("flag: help requested");

Error StringValue::Set(std::string_view text) {
  *p_ = std::string(text);
  return {};
}

Error BoolValue::Set(std::string_view text) {
  auto v = ParseBool(text);
  if (!v.ok()) return v.error();
  *p_ = *v;
  return {};
}

Error IntValue::Set(std::string_view text) {
  // Base 0 lets the text's prefix choose the radix, and 64 bounds the result to the int64_t it is
  // stored in.
  auto v = ParseInt(text, 0, 64);
  if (!v.ok()) return v.error();
  *p_ = *v;
  return {};
}

Error FloatValue::Set(std::string_view text) {
  auto v = ParseFloat(text);
  if (!v.ok()) return v.error();
  *p_ = *v;
  return {};
}

Error DurationValue::Set(std::string_view text) {
  auto v = ParseDuration(text);
  if (!v.ok()) return v.error();
  *p_ = *v;
  return {};
}

Error StringMultiVar::Set(std::string_view text) {
  // Splits at the first '=', so "a=b=c" stores key "a" with value "b=c"; a repeated key overwrites
  // the earlier entry.
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return Error("please use key=value format");
  (*m_)[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  return {};
}

std::string StringMultiVar::String() const {
  std::string s;
  for (const auto& [k, v] : *m_) {
    s += k;
    s += '=';
    s += v;
    s += ' ';
  }
  // TrimSpace drops the blank after the last entry; an empty map gives "".
  return std::string(TrimSpace(s));
}

bool FlagParser::Var(std::shared_ptr<FlagValue> value, const std::string& name, const std::string& usage) {
  if (formal_.count(name)) return false;
  // The default text is read from the value as it is now, which is why the typed helpers store def
  // into *p before calling Var.
  std::string def = value->String();
  formal_.emplace(name, Flag{name, usage, std::move(value), std::move(def)});
  return true;
}

void FlagParser::StringVar(std::string* p, const std::string& name, std::string def, const std::string& usage) {
  *p = std::move(def);
  Var(std::make_shared<StringValue>(p), name, usage);
}

void FlagParser::BoolVar(bool* p, const std::string& name, bool def, const std::string& usage) {
  *p = def;
  Var(std::make_shared<BoolValue>(p), name, usage);
}

void FlagParser::IntVar(int64_t* p, const std::string& name, int64_t def, const std::string& usage) {
  *p = def;
  Var(std::make_shared<IntValue>(p), name, usage);
}

void FlagParser::FloatVar(double* p, const std::string& name, double def, const std::string& usage) {
  *p = def;
  Var(std::make_shared<FloatValue>(p), name, usage);
}

void FlagParser::DurationVar(Duration* p, const std::string& name, Duration def, const std::string& usage) {
  *p = def;
  Var(std::make_shared<DurationValue>(p), name, usage);
}

const Flag* FlagParser::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

Error FlagParser::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Error("no such flag -" + std::string(name));
  if (Error e = it->second.value->Set(value)) return e;
  // Marked only after the value is accepted, so a refused value leaves the flag unset and a later
  // source can still fill it.
  actual_[std::string(name)] = true;
  return {};
}

void FlagParser::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : formal_) {
    if (actual_.count(name)) fn(f);
  }
}

void FlagParser::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : formal_) fn(f);
}

Error FlagParser::Fail(std::string text) {
  Error err(std::move(text));
  std::ostream& out = output_ ? *output_ : ErrorWriter();
  out << err.message() << '\n';
  out.flush();
  Usage();
  return err;
}

bool FlagParser::ParseOne(Error* err) {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A lone "-" or any word without a leading dash is not a flag; parsing stops and the word stays
  // in args_.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = Fail("bad flag syntax: " + s);
    return false;
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Searching from 1 is enough because a leading '=' was rejected above; "env=prod" splits into
  // name "env" and value "prod".
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // "help" and "h" only act as help requests when no flag of that name is defined.
    if (name == "help" || name == "h") {
      Usage();
      *err = kErrHelp;
      return false;
    }
    *err = Fail("flag provided but not defined: -" + name);
    return false;
  }
  Flag& flag = it->second;
  if (flag.value->IsBoolFlag()) {
    if (has_value) {
      if (Error e = flag.value->Set(value)) {
        *err = Fail("invalid boolean value " + Quote(value) + " for -" + name + ": " + e.message());
        return false;
      }
    } else if (Error e = flag.value->Set("true")) {
      *err = Fail("invalid boolean flag " + name + ": " + e.message());
      return false;
    }
  } else {
    // A non-boolean takes the next argument whatever it looks like, so "-env -x" sets env to "-x".
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) {
      *err = Fail("flag needs an argument: -" + name);
      return false;
    }
    if (Error e = flag.value->Set(value)) {
      *err = Fail("invalid value " + Quote(value) + " for flag -" + name + ": " + e.message());
      return false;
    }
  }
  actual_[name] = true;
  return true;
}

Error FlagParser::Parse(const std::vector<std::string>& args) {
  // Each call starts from a fresh copy of the arguments; err stays empty unless ParseOne fails, so
  // a clean stop returns no error.
  parsed_ = true;
  args_ = args;
  Error err;
  while (ParseOne(&err)) {
  }
  return err;
}

}  // namespace moonquill::agent::app
