// Typed command-line flags and their parser.
//
// A flag has a name, a one-line usage text, a value (set from a text, shown
// as a text) and the text its value had when it was defined. The parser
// follows the usual rules: "-name", "--name", "-name=value" or "-name value"
// (booleans take no separate value), parsing stops at the first argument
// that is not a flag, "--" ends the flags and is dropped, "-h" and "-help"
// print the usage and return kErrHelp. It remembers which flags were set.
//
// A value refused by its flag leaves the flag's value as it was.
//
// Several parsers may hold the same value (a mirror set shares the storage
// of the global flags); values point into the caller's variables, which must
// outlive the parser.
//
// Thread safety: none. Flags are defined at start-up and set by the main
// task before other tasks start; afterwards they are only read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace moonquill::agent::app {

// "flag: help requested": -h or -help was given.
extern const Error kErrHelp;

class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual std::string String() const = 0;
  // On failure the value is unchanged and the error gives the reason.
  virtual Error Set(std::string_view text) = 0;
  // A boolean flag never takes the next argument as its value.
  virtual bool IsBoolFlag() const { return false; }
  // A StringMultiVar: collects entries, never expanded as a path.
  virtual bool IsMulti() const { return false; }
};

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  Error Set(std::string_view text) override;

 private:
  std::string* p_;
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  Error Set(std::string_view text) override;
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

// Decimal, 0x hexadecimal and leading-0 octal, with an optional sign.
class IntValue : public FlagValue {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Error Set(std::string_view text) override;

 private:
  int64_t* p_;
};

// Shown in its shortest decimal form.
class FloatValue : public FlagValue {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  std::string String() const override { return FormatNumber(*p_); }
  Error Set(std::string_view text) override;

 private:
  double* p_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  std::string String() const override { return FormatDuration(*p_); }
  Error Set(std::string_view text) override;

 private:
  Duration* p_;
};

// A repeatable "key=value" flag over a map that the caller owns.
class StringMultiVar : public FlagValue {
 public:
  explicit StringMultiVar(std::map<std::string, std::string>* m) : m_(m) {}
  // Splits at the first "="; "please use key=value format" without one.
  Error Set(std::string_view text) override;
  const std::map<std::string, std::string>& Get() const { return *m_; }
  // "key=value" for every entry, separated by blanks.
  std::string String() const override;
  bool IsMulti() const override { return true; }

 private:
  std::map<std::string, std::string>* m_;
};

struct Flag {
  std::string name;
  std::string usage;
  std::shared_ptr<FlagValue> value;
  std::string def_value;  // the value's text when the flag was defined
};

class FlagParser {
 public:
  explicit FlagParser(std::string name = "") : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }

  // Defines a flag; false (and nothing changes) when the name is taken.
  bool Var(std::shared_ptr<FlagValue> value, const std::string& name, const std::string& usage);
  // Each stores `def` in `*p` first, then defines the flag over `p`.
  void StringVar(std::string* p, const std::string& name, std::string def, const std::string& usage);
  void BoolVar(bool* p, const std::string& name, bool def, const std::string& usage);
  void IntVar(int64_t* p, const std::string& name, int64_t def, const std::string& usage);
  void FloatVar(double* p, const std::string& name, double def, const std::string& usage);
  void DurationVar(Duration* p, const std::string& name, Duration def, const std::string& usage);

  const Flag* Lookup(std::string_view name) const;

  // Parses the arguments (the program path left out). On an error the
  // error's text and a line feed go to the error output, then the usage
  // printer runs; a help request only runs the usage printer.
  Error Parse(const std::vector<std::string>& args);
  // What remains after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  bool Parsed() const { return parsed_; }

  // Sets a flag by name; it counts as set when the value is accepted.
  // Errors: "no such flag -<name>" or the value's reason.
  Error Set(std::string_view name, std::string_view value);
  bool IsSet(std::string_view name) const { return actual_.count(std::string(name)) > 0; }

  // The flags that were set, in name order; all flags in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // The usage printer, run on a parse error and on a help request.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void Usage() const {
    if (usage_) usage_();
  }
  // Where parse errors are written; the program's ErrorWriter when unset.
  void SetOutput(std::ostream* out) { output_ = out; }

 private:
  // One flag off the front of args_; false when parsing is done.
  bool ParseOne(Error* err);
  Error Fail(std::string text);

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> args_;
  std::function<void()> usage_;
  std::ostream* output_ = nullptr;
  bool parsed_ = false;
};

}  // namespace moonquill::agent::app
