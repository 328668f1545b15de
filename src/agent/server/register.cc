/*
 * Runs the interactive registration: it needs a configuration file, asks before replacing an ID
 * and token that are both set, and shows where to get new ones. It then reads the new values and
 * checks them by fetching the public keys through config.Api(). Only after that check passes are
 * the flags serialised in memory and the file written atomically. Each failure prints on the error
 * writer and returns at once, so the file is written only when every earlier step succeeded.
 */
#include "agent/server/register.h"

#include <unistd.h>

#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "agent/app/answers.h"
#include "agent/app/config_file.h"
#include "agent/app/exit.h"
#include "agent/app/signals.h"
#include "agent/app/streams.h"
#include "agent/http/agent_service.h"
#include "agent/http/errors.h"
#include "agent/server/config.h"

namespace moonquill::agent::server {

namespace {

const char* kGreen = "\x1b[32m";
const char* kReset = "\x1b[0m";

// Colours only for a person looking at a terminal.
bool UseColour(std::ostream& out) { return &out == &std::cout && ::isatty(STDOUT_FILENO) == 1; }

// The prompts end without a newline, so the stream is flushed to show them before the read waits
// for input.
void Prompt(std::ostream& out, std::string_view text) {
  out << text;
  out.flush();
}

// Prints the context line and the error's message; callers return its result, which is always
// kExitFailure.
int Failure(std::string_view what, const Error& err) {
  std::ostream& e = app::ErrorWriter();
  e << what << "\n" << "error: " << err.message() << "\n";
  e.flush();
  return app::kExitFailure;
}

}  // namespace

int cmdRegister(Config& config) {
  std::ostream& out = app::OutputWriter();
  std::istream& in = app::StdinReader();
  // An assistant waiting for a person must stop on Ctrl-C; the service's
  // signal task is not running here.
  app::UnblockStopSignals();

  // Checked before any prompt, since the answers would have nowhere to go; it ends with the
  // configuration exit code rather than a plain failure.
  if (!config.HasConfigFile()) {
    std::ostream& e = app::ErrorWriter();
    e << "Error: The registration assistant writes the server ID and token into the configuration file, but no "
         "file is set. Please name one with the '-config' flag.\n";
    e.flush();
    return app::kExitConfigError;
  }

  if (!config.ServerID.empty() && !config.ServerToken.empty()) {
    out << "WARNING: The server ID and server token are already configured.\n"
        << "If you continue, your previous server ID and token will be lost\n";
    while (true) {
      Prompt(out, "Do you want to continue? yes/no [no]: ");
      auto answer = app::ReadWord(in);
      // An answer that cannot be read counts as the default.
      std::string a = answer.ok() ? *answer : "no";
      // Declining, or an unreadable answer, exits with success and leaves the file untouched; any
      // other word, such as "maybe", asks again.
      if (a == "n" || a == "no") return app::kExitSuccess;
      if (a == "y" || a == "yes") break;
    }
    out << "\n";
  }

  std::string rule69(69, '-');
  out << rule69 << "\n"
      << "Welcome to the registration assistant of the Moonquill Agent\n"
      << rule69 << "\n"
      << "\n"
      << "Please, get your server id and token on:\n";
  bool colour = UseColour(out);
  if (colour) out << kGreen;
  // The collector URL may carry credentials, so only the redacted form is printed.
  out << RedactURLPassword(config.Collector) << "/account#server\n";
  if (colour) out << kReset;
  out << "\n";

  Prompt(out, "Enter your server ID: ");
  auto id = app::ReadWord(in);
  if (!id.ok()) return Failure("Woops! There was an error reading your server ID", id.error());

  Prompt(out, "Enter your server token: ");
  auto token = app::ReadSecretWord(in);
  if (!token.ok()) return Failure("Woops! There was an error reading your server token", token.error());

  // The values are stored before ResetApi and the check below, which runs through config.Api().
  // The in-memory Config keeps them even when the check fails.
  config.ServerID = *id;
  config.ServerToken = *token;
  config.ResetApi();
  out << "Verifying credentials...\n";
  out.flush();
  auto keys = config.Api()->GetPublicKeys();
  if (!keys.ok()) {
    // A rejection gets its own advice to restart, without the error text; any other failure is
    // reported through Failure.
    if (Is(keys.error(), http::ErrCredentialsRejected)) {
      std::ostream& e = app::ErrorWriter();
      e << "Your credentials were rejected by the Moonquill API. Please restart the registration procedure.\n";
      e.flush();
      return app::kExitFailure;
    }
    return Failure("Woops! There was an error verifying your credentials", keys.error());
  }

  auto& fs = config.flags().Fs();
  (void)fs.Set("server-id", *id);
  (void)fs.Set("server-token", *token);

  // Serialising into memory first means a WriteTo error leaves the existing file unchanged.
  std::ostringstream text;
  if (auto [n, err] = config.flags().WriteTo(text); err) {
    (void)n;
    return Failure("woops! There was an error writing the configuration", err);
  }
  // A failed result names the stage that failed, and each stage gets its own message naming the
  // folder or the file. The modes come from register.h.
  if (auto failed = app::WriteFileAtomically(config.File, text.str(), kConfigDirMode, kConfigFileMode)) {
    switch (failed.stage) {
      case app::WriteStage::kFolder:
        return Failure("woops! There was an error creating the configuration directory located at " +
                           app::DirName(config.File),
                       failed.err);
      case app::WriteStage::kOpen:
        return Failure("woops! There was an error opening the configuration file located at " + config.File,
                       failed.err);
      case app::WriteStage::kWrite:
        return Failure("woops! There was an error writing the configuration", failed.err);
    }
  }

  std::string rule78(78, '-');
  out << rule78 << "\n"
      << "The following configuration has been updated successfully\n"
      << config.File << "\n"
      << "Please now restart the moonquill-agent service to use the generated configuration\n"
      << "\n"
      << "Thank you for using Moonquill\n"
      << rule78 << "\n";
  out.flush();
  return app::kExitSuccess;
}

}  // namespace moonquill::agent::server
