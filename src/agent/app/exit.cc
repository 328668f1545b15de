/*
 * Turns errors that carry an exit code back into Exit records, and applies a verbosity to the
 * logging handler, returning an Exit with the configuration code when the verbosity is out of
 * range.
 */
#include "agent/app/exit.h"

#include <fmt/format.h>

#include "agent/log/log.h"

namespace moonquill::agent::app {

const moonquill::Error kErrAlreadyLogged("already logged");

std::optional<Exit> Exit::From(const moonquill::Error& err) {
  auto code = err.ExitCode();
  if (!code) return std::nullopt;
  // Find the error that carries the code; its cause is the Exit's error.
  for (const moonquill::Error* e = &err; *e; e = &e->cause()) {
    const moonquill::Error& cause = e->cause();
    if (!cause.ExitCode()) return Exit(*code, cause);
  }
  return Exit(*code);
}

bool AlreadyLogged(const moonquill::Error& err) { return Is(err, kErrAlreadyLogged); }

moonquill::Error SetLogLevel(int64_t verbosity) {
  std::optional<log::lib::Severity> sev;
  // The range is checked before the cast, so a huge int64 cannot wrap into a valid level; LevelOf
  // rejects the rest.
  if (verbosity >= INT32_MIN && verbosity <= INT32_MAX) sev = log::LevelOf(static_cast<int>(verbosity));
  if (sev) {
    log::CurrentHandler()->SetSeverity(*sev);
    return {};
  }
  std::string text = fmt::format("Error: The provided verbosity level '{}' is not in the range [1,4]\n", verbosity);
  log::GlobalLogger().AddError(text);
  // The text is logged here, and the error is marked with kErrAlreadyLogged so the caller does not
  // log it twice.
  return Exit(kExitConfigError, moonquill::Error(std::move(text), kErrAlreadyLogged));
}

}  // namespace moonquill::agent::app
