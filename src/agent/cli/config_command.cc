// The config command: the assistant that asks for the client id and token,
// checks them against the service and writes the user's configuration
// file; with -dump, the configuration in effect instead.
#include <sstream>
#include <string>

#include "agent/app/answers.h"
#include "agent/app/config_file.h"
#include "agent/app/exit.h"
#include "agent/app/proxy_address.h"
#include "agent/app/streams.h"
#include "agent/cli/colour.h"
#include "agent/cli/commands.h"
#include "agent/log/log.h"

namespace moonquill::agent::cli {

namespace {

// The file holds the client token: only its owner may read it.
constexpr unsigned kClientConfigDirMode = 0700;
constexpr unsigned kClientConfigFileMode = 0600;

int Failure(std::string_view what, const Error& err) {
  std::ostream& e = app::ErrorWriter();
  e << what << "\n" << "error: " << err.message() << "\n";
  e.flush();
  return app::kExitFailure;
}

void Prompt(std::ostream& out, std::string_view text) {
  out << text;
  out.flush();
}

int Dump(Config& config) {
  if (int code = config.Validate()) return code;
  std::ostream& out = app::OutputWriter();
  // Never a secret: the token is masked, and so is the password of a
  // proxy or service URL.
  std::ostringstream text;
  auto [n, err] = config.GlobalFlags().WriteTo(text, {"client-token"});
  (void)n;
  if (!err) {
    out << app::RedactDumpedAddresses(text.str(), {config.Endpoint, config.ProxyHTTP, config.ProxyHTTPS});
    out.flush();
    if (!out) err = Error("write error");
  }
  if (err) {
    config.logger().Errorf("Error while dumping configuration: {}\n", err);
    return app::kExitFailure;
  }
  return app::kExitSuccess;
}

int Assistant(Config& config) {
  // Neither file nor environment is read: what is not on this command line
  // keeps its compiled default. A verbosity outside 1 to 5 lets only
  // emergencies through.
  log::CurrentHandler()->SetSeverity(log::LevelOf(static_cast<int>(config.LogLevel)).value_or(0));
  // The credentials are checked through the CA file and the proxies given
  // here, as every other command reaches the service; a file or proxy that
  // cannot be used fails before anything is asked.
  if (int code = config.UseConnectionSettings()) return code;

  std::ostream& out = app::OutputWriter();
  std::istream& in = app::StdinReader();
  const std::string rule62(62, '-');
  out << rule62 << "\n"
      << " Welcome to the Moonquill CLI utility configuration assistant \n"
      << rule62 << "\n"
      << "\n"
      << "Your Moonquill Client ID and Token are available at:\n"
      << Paint(out, Colour::kGreen, config.Endpoint + "/account#client\n") << "\n";

  Prompt(out, "Enter your Client ID: ");
  auto id = app::ReadWord(in);
  if (!id.ok()) return Failure("Woops! There was an error reading your Client ID", id.error());
  Prompt(out, "Enter your Client Token: ");
  auto token = app::ReadSecretWord(in);
  if (!token.ok()) return Failure("Woops! There was an error reading your Client Token", token.error());

  config.ClientID = *id;
  config.ClientToken = *token;
  // Nothing is written unless the service accepts the credentials.
  if (int code = config.VerifyCredentials()) return code;

  auto& fs = config.GlobalFlags().Fs();
  (void)fs.Set("client-id", *id);
  (void)fs.Set("client-token", *token);

  const std::string target = config.File.empty() ? config.default_config_path() : config.File;
  std::ostringstream text;
  if (auto [n, err] = config.GlobalFlags().WriteTo(text); err) {
    (void)n;
    return Failure("Woops! There was an error writing the configuration", err);
  }
  if (auto failed = app::WriteFileAtomically(target, text.str(), kClientConfigDirMode, kClientConfigFileMode)) {
    switch (failed.stage) {
      case app::WriteStage::kFolder:
        return Failure("woops! There was an error creating the configuration directory located at " +
                           app::DirName(target),
                       failed.err);
      case app::WriteStage::kOpen:
        return Failure("Woops! There was an error opening the configuration file located at " + target,
                       failed.err);
      case app::WriteStage::kWrite:
        return Failure("Woops! There was an error writing the configuration", failed.err);
    }
  }

  const std::string rule78(78, '-');
  out << rule78 << "\n"
      << "The following configuration has been updated successfully\n"
      << target << "\n"
      << "\nThank you for using Moonquill\n"
      << rule78 << "\n";
  out.flush();
  return app::kExitSuccess;
}

}  // namespace

int cmdConfig(Config& config) { return config.ConfigDump ? Dump(config) : Assistant(config); }

std::unique_ptr<Command> NewConfigCommand(Config& config) {
  auto c = std::make_unique<command>();
  c->name = "config";
  c->description = "Configure this utility";
  c->help = c->description;
  c->fn = cmdConfig;
  c->registerFlags = [&config](app::FlagParser& fs) {
    fs.BoolVar(&config.ConfigDump, "dump", false, "Prints the current loaded configuration");
  };
  return c;
}

}  // namespace moonquill::agent::cli
