/*
 * Holds the client's settings and turns flags, environment and configuration files into a checked,
 * applied configuration. DefineFlags binds the global flags to Config fields and mirrors them onto
 * Flags, where commands then register their own flags. Validate works on the parsed values: it
 * reads the default or named file and the environment, then the CA file and spec file, checks the
 * pruner ratio and taggers, and exports proxies to the environment. In JSON mode it also points
 * the output writer at standard error. UseConnectionSettings repeats only the certificate and
 * proxy steps; every step returns an exit code, zero on success.
 */
#include "agent/cli/config.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "agent/app/default_spec.h"
#include "agent/app/exit.h"
#include "agent/app/proxy_address.h"
#include "agent/app/spec_config.h"
#include "agent/app/start.h"
#include "agent/app/streams.h"
#include "agent/cli/commands.h"
#include "agent/cli/fd_stream.h"
#include "agent/http/cert_pool.h"
#include "agent/http/client_service.h"
#include "agent/log/log.h"
#include "base/file.h"
#include "base/process.h"
#include "base/text.h"
#include "url/url.h"

#ifndef MOONQUILL_API_ENDPOINT
// Build-time defines can replace the endpoint and the sales contact; these values apply otherwise.
#define MOONQUILL_API_ENDPOINT "https://moonquill.invalid"
#endif
#ifndef MOONQUILL_SALES_CONTACT
#define MOONQUILL_SALES_CONTACT "your account manager"
#endif

namespace moonquill::agent::cli {

std::string ClientUserAgent() {
  return fmt::format("Moonquill CLI/{} ({}/{}) {}", app::Version(), app::BuildOS(), app::BuildArch(),
                     app::BuildDate());
}

std::string DefaultConfigPath() {
  std::string path = app::ExpandHome("~/.moonquill.ini");
  // When the home directory cannot be expanded, the path still starts with ~ and no default file
  // is used.
  return path.starts_with("~") ? std::string() : path;
}

std::string_view DefaultEndpoint() { return MOONQUILL_API_ENDPOINT; }
std::string_view SalesContact() { return MOONQUILL_SALES_CONTACT; }

Config::Config(app::FlagSet& global) : Config(global, log::GlobalLogger()) {}

// Sleep defaults to a real thread sleep; because it is a field, it can be replaced.
Config::Config(app::FlagSet& global, log::Logger& logger)
    : ExecName(app::ProgramPath()),
      Sleep([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }),
      global_(global),
      logger_(logger) {}

Config::~Config() = default;

void Config::DefineFlags() {
  // Computed when the flags are defined, so Validate compares --config against the path as it was
  // at that time.
  default_config_path_ = DefaultConfigPath();
  auto& fs = global_.Fs();
  fs.StringVar(&File, "config", "", "Sets the path to the configuration file. Fallbacks to ~/.moonquill.ini");
  fs.StringVar(&SpecFile, "spec", "", "Sets the path to the spec file");
  fs.StringVar(&Endpoint, "endpoint", std::string(DefaultEndpoint()), "Sets the API endpoint");
  fs.StringVar(&CACert, "ca-cert", "", "Sets the PEM encoded certificates to use");
  fs.DurationVar(&Timeout, "timeout", std::chrono::seconds(15), "Sets the Moonquill API connection timeout");
  fs.StringVar(&Reference, "reference", "0", "Sets the reference profile to use");
  fs.BoolVar(&ReferenceInteractive, "interactive", false, "Use interactive mode for reference profile selection");
  fs.BoolVar(&AsNewReference, "new-reference", false,
             "Sets the resulting profile as reference, either replacing the one specified with --reference or "
             "adding a new one");
  fs.StringVar(&TargetedEnv, "env", "", "Sets the profiled environment, either by name or UUID");
  // Cleared before binding, so defining the flags again starts with an empty metadata list.
  Metadata.clear();
  fs.Var(std::make_shared<app::StringMultiVar>(&Metadata), "metadata",
         "Adds metadata to the resulting profile using the key=value syntax");
  fs.StringVar(&ClientID, "client-id", "", "Sets the Client ID used for API authentication");
  fs.StringVar(&ProxyHTTP, "http-proxy", "", "Sets the http proxy to use");
  fs.StringVar(&ProxyHTTPS, "https-proxy", "", "Sets the https proxy to use");
  fs.StringVar(&ClientToken, "client-token", "", "Sets the Client Token used for API authentication");
  fs.IntVar(&LogLevel, "v", 3, "log verbosity level (4: debug, 3: info, 2: warning, 1: error)");
  fs.BoolVar(&Json, "json", false, "Returns profiling result as JSON on stdout and regular output on stderr");
  fs.BoolVar(&Quiet, "quiet", false, "Suppress output");
  global_.AddShortcut("interactive", "i");
  global_.AddShortcut("quiet", "q");
  for (const char* name :
       {"endpoint", "ca-cert", "timeout", "client-id", "client-token", "http-proxy", "https-proxy"}) {
    global_.AddWriteInclude(name);
  }
  // The empty usage function leaves help to cmdHelp, which realMain calls after a parse error.
  Flags.Fs().SetUsage([] {});
  // Mirrored before any command registers, so the global flags are the first definitions on Flags.
  Flags.Mirror(global_);
}

void Config::RegisterCommand(std::unique_ptr<cli::Command> cmd) {
  // The reference is taken before the move because cmd is empty afterwards; the flags are
  // registered once the command is stored.
  cli::Command& c = *cmd;
  Commands.push_back(std::move(cmd));
  c.RegisterFlags(Flags);
}

cli::Command* Config::GetCommand(std::string_view name) const {
  for (const auto& c : Commands) {
    // A linear search in registration order (or in sorted order once help has sorted the table);
    // the first command with the name is returned.
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

std::vector<std::string> Config::GetCommandNames() const {
  std::vector<std::string> names;
  for (const auto& c : Commands) names.push_back(c->Name());
  return names;
}

Error Config::readFromFile(const std::string& path, std::string_view description) {
  // The read is bounded by kMaxConfigFileBytes; a read error is returned without parsing.
  auto text = ReadFileAtMost(path, kMaxConfigFileBytes);
  if (!text.ok()) return text.error();
  return Flags.ReadFromText(*text, description);
}

int Config::Validate() {
  // Set before the files are read so that their debug lines follow -v, and set again later because
  // the files and the environment may change LogLevel.
  if (app::SetLogLevel(LogLevel)) return app::kExitConfigError;

  Flags.Fs().Visit([&](const app::Flag& f) {
    logger_.DebugFn([&] { return fmt::format("Using CLI flags for '{}' configuration entry.\n", f.name); });
  });

  // An empty value, kNoConfigFile and the default path all take the default route: the environment
  // first, then the fallback file if it exists. A missing fallback file is not an error.
  if (File.empty() || File == kNoConfigFile || File == default_config_path_) {
    (void)Flags.ParseEnv();
    struct stat st {};
    if (default_config_path_.empty() || ::stat(default_config_path_.c_str(), &st) != 0) {
      logger_.DebugFn(
          [&] { return fmt::format("Fallback configuration file {} does not exist\n", default_config_path_); });
    } else if (Error e = readFromFile(default_config_path_, "fallback configuration file")) {
      logger_.Errorf("Error reading configuration file: {}\n", ForTerminal(e.message()));
      return app::kExitConfigError;
    } else {
      logger_.DebugFn(
          [&] { return fmt::format("Loaded successfully fallback configuration file {}\n", default_config_path_); });
    }
  } else {
    struct stat st {};
    // A named file must exist. ENOENT is logged at info level but still fails with
    // kExitConfigError; other stat errors are logged as errors.
    if (::stat(File.c_str(), &st) != 0) {
      int err = errno;
      if (err == ENOENT) {
        logger_.Infof("Configuration file {} does not exist\n", File);
      } else {
        logger_.Errorf("Error stating configuration file {}: {}\n", File, PathErrorText("stat", File, err));
      }
      return app::kExitConfigError;
    }
    if (Error e = readFromFile(File, "user configuration file")) {
      logger_.Errorf("Error reading configuration file: {}\n", ForTerminal(e.message()));
      return app::kExitConfigError;
    }
  }

  // With a named file the file has won; with the default one the
  // environment was read first.
  (void)Flags.ParseEnv();

  if (app::SetLogLevel(LogLevel)) return app::kExitConfigError;

  if (!CACert.empty()) {
    if (int code = readCACert()) return code;
  }

  if (!SpecFile.empty()) {
    logger_.DebugFn([&] { return fmt::format("Reading spec configuration from {}\n", SpecFile); });
    auto local = app::ReadSpecFromFile(SpecFile);
    if (!local.ok()) {
      logger_.Error(ForTerminal(local.error().message()));
      return app::kExitConfigError;
    }
    // The local spec is merged into the process-wide default spec before its master public key is
    // applied.
    app::DefaultSpec().Merge(*local);
    if (Error e = app::UpdateMasterPublicKey(*local)) {
      logger_.Error(ForTerminal(e.message()));
      return app::kExitConfigError;
    }
  }

  // PrunerRatio takes the checked value even when the check reports an error.
  auto [ratio, ratio_err] = app::ValidatePrunerRatio(PrunerRatio);
  PrunerRatio = ratio;
  if (ratio_err) {
    logger_.Errorf("Error: {}\n", ratio_err);
    return app::kExitConfigError;
  }

  auto spec = app::DefaultSpec().Load();
  // Every language of the merged spec must yield a tagger; the first failure stops validation.
  for (const auto& language : spec->Languages()) {
    auto tagger = spec->Tagger(language);
    if (!tagger.ok()) {
      logger_.Errorln("[main]", ForTerminal(tagger.error().message()));
      return app::kExitConfigError;
    }
  }

  if (int code = applyProxy(ProxyHTTP, "HTTP", "http_proxy", "HTTP_PROXY")) return code;
  if (int code = applyProxy(ProxyHTTPS, "HTTPS", "https_proxy", "HTTPS_PROXY")) return code;

  if (!Endpoint.empty() && Endpoint.back() == '/') Endpoint.pop_back();

  // Interactive prompts stay on unless JSON or quiet output is asked for.
  InteractiveMode = !(Json || Quiet);

  if (Json) {
    app::OutputWriter().flush();
    if (redirect_process_stdout) {
      std::cout.flush();
      // Copies the real standard output to a descriptor numbered 3 or higher that is closed on
      // exec, then points descriptor 1 at standard error. Plain writes and inherited descriptor 1
      // then reach standard error, while the raw writer keeps the original standard output for the
      // JSON result.
      int raw = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
      if (raw >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) {
        // Static and never deleted, so the exit hook can flush it at exit. If fcntl or dup2 fails,
        // nothing is redirected and the raw writer is left as it was.
        static auto* raw_out = new FdOstream(raw);
        app::SetRawOutputWriter(raw_out);
        AddExitHook([] { raw_out->flush(); });
      }
    }
    // In JSON mode, regular output goes to the error writer whether or not the descriptor
    // redirection happened.
    app::SetOutputWriter(&app::ErrorWriter());
  }
  return app::kExitSuccess;
}

int Config::UseConnectionSettings() {
  if (!CACert.empty()) {
    if (int code = readCACert()) return code;
  }
  if (int code = applyProxy(ProxyHTTP, "HTTP", "http_proxy", "HTTP_PROXY")) return code;
  return applyProxy(ProxyHTTPS, "HTTPS", "https_proxy", "HTTPS_PROXY");
}

int Config::readCACert() {
  logger_.DebugFn([&] { return "Reading certificates from file " + CACert; });
  auto pem = ReadFileAtMost(CACert, kMaxCACertFileBytes);
  if (!pem.ok()) {
    logger_.Errorf("Error reading certificates from file '{}': {}\n", CACert, pem.error());
    return app::kExitIOError;
  }
  auto pool = std::make_shared<http::CertPool>();
  // certPool is replaced even when no certificate was added; that case returns kExitFailure rather
  // than kExitIOError.
  bool added = pool->AppendCertsFromPEM(*pem);
  certPool = pool;
  if (!added) {
    logger_.Errorf("Error appending certificates to the certificate pool: {}\n",
                   "no PEM certificate could be read from the file");
    return app::kExitFailure;
  }
  return app::kExitSuccess;
}

int Config::applyProxy(const std::string& value, std::string_view label, const char* lower, const char* upper) {
  // An empty setting leaves any proxy variables already in the environment untouched.
  if (value.empty()) return app::kExitSuccess;
  // The value is parsed only to reject bad input. The raw string is exported to both the
  // lower-case and upper-case variables, overriding any proxy already in the environment.
  auto parsed = url::Parse(value);
  if (!parsed.ok()) {
    // The proxy URL may carry a password: the message never shows it.
    logger_.Errorf("Error: Failed to parse {} proxy address: {}\n", label,
                   app::RedactProxyParseError(value, parsed.error().message()));
    return app::kExitConfigError;
  }
  ::setenv(lower, value.c_str(), 1);
  ::setenv(upper, value.c_str(), 1);
  return app::kExitSuccess;
}

}  // namespace moonquill::agent::cli
