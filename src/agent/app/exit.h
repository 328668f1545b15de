// Exit values: the Exit record that carries a process exit code and an
// optional error, the exit codes, and SetLogLevel, which returns one.
//
// An Exit converts to and from the program's Error (the code rides on
// Error::WithCode), so it can be returned wherever an error is expected and
// posted on ExitChan as a value.
//
// Thread safety: Exit is an immutable value. SetLogLevel changes the
// current handler's level and the program logger's flags; the programs call
// it during validation, before other tasks start.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace moonquill::agent::app {

// The codes of both programs (the sysexits values for data, input/output
// and configuration errors).
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;            // any other failure
inline constexpr int kExitProfilingFailed = 65;   // client: no profile collected
inline constexpr int kExitIOError = 74;           // a file, the service
inline constexpr int kExitConfigError = 78;       // configuration

class Exit {
 public:
  explicit Exit(int code, moonquill::Error err = {}) : code_(code), err_(std::move(err)) {}

  int Code() const { return code_; }
  const moonquill::Error& Err() const { return err_; }
  // The error's text; "" without error.
  const std::string& message() const { return err_.message(); }

  // An Error carrying the code, with this Exit's error as its cause.
  moonquill::Error AsError() const { return moonquill::Error::WithCode(code_, err_); }
  operator moonquill::Error() const { return AsError(); }  // NOLINT: an Exit is an error
  // The Exit an error carries: its exit code with the error it wraps; none
  // when the error has no code.
  static std::optional<Exit> From(const moonquill::Error& err);

 private:
  int code_;
  moonquill::Error err_;
};

// Marks an error whose text has already been logged, so that the caller
// that turns it into an exit status does not log it again.
extern const moonquill::Error kErrAlreadyLogged;
bool AlreadyLogged(const moonquill::Error& err);

// Applies a verbosity (1 to 5) to the current handler, which also sets the
// program logger's debug and trace flags. Another value logs "Error: The
// provided verbosity level '<n>' is not in the range [1,4]" at ERROR,
// keeps the level, and returns an Exit with code 78 whose error is marked
// AlreadyLogged.
moonquill::Error SetLogLevel(int64_t verbosity);

}  // namespace moonquill::agent::app
