/*
 * Declares the agent's command-line flags and merges them, the configuration file and the
 * environment into one checked configuration, then hands out the API client built from it.
 * DefineFlags must run first: it binds each field to a flag and records the default file path that
 * Validate compares File against. Validate works in a fixed order (log level, log file, file,
 * environment, credentials, spec, ratio, certificates, socket, limits, proxies) and returns the
 * first failure, tagged with an exit code. Api builds the service client once from the settled
 * fields, certificate pool included. Close moves logging back to standard error before it closes
 * the log file.
 */
#include "agent/server/config.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include <fmt/format.h>

#include "agent/app/default_spec.h"
#include "agent/app/exit.h"
#include "agent/app/proxy_address.h"
#include "agent/app/spec_config.h"
#include "agent/app/start.h"
#include "agent/http/agent_service.h"
#include "agent/http/cert_pool.h"
#include "agent/http/client.h"
#include "agent/log/log.h"
#include "agent/probe/agent.h"
#include "agent/probe/source.h"
#include "base/file.h"
#include "url/url.h"

#ifndef MOONQUILL_COLLECTOR_URL
// Used only when the build does not define MOONQUILL_COLLECTOR_URL, as the default of the
// collector flag.
#define MOONQUILL_COLLECTOR_URL "https://moonquill.invalid"
#endif

namespace moonquill::agent::server {

namespace {

constexpr std::string_view kStderr = "stderr";

// Both attach the exit code the process leaves with, so configuration errors and file I/O errors
// end with different codes.
Error ConfigError(std::string text) { return app::Exit(app::kExitConfigError, Error(std::move(text))); }
Error IOError(std::string text) { return app::Exit(app::kExitIOError, Error(std::move(text))); }

// A setting below the least value it can have is refused, never raised to it.
Error BelowMinimum(std::string_view flag, const std::string& value, const std::string& least) {
  return ConfigError(
      fmt::format("Error: The '{}' parameter has an invalid value '{}'. It should be at least {}", flag, value, least));
}

}  // namespace

// Built from the version and build target, as 'Moonquill Agent/<version> (<os>/<arch>) <build
// date>'.
std::string DaemonUserAgent() {
  return fmt::format("Moonquill Agent/{} ({}/{}) {}", app::Version(), app::BuildOS(), app::BuildArch(),
                     app::BuildDate());
}

std::string DefaultConfigFile() {
  // ProgramData unset or empty gives the fixed /etc path. Otherwise trailing slashes are cut,
  // keeping a lone '/', so '/data//' gives '/data/moonquill/agent.ini'.
  const char* data = ::getenv("ProgramData");
  if (data == nullptr || *data == '\0') return "/etc/moonquill/agent.ini";
  std::string dir(data);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/moonquill/agent.ini";
}

Config::Config(app::FlagSet& flags) : flags_(flags) {}

void Config::DefineFlags() {
  // Kept so Validate can tell whether File still names the default file, which decides whether the
  // environment may override the file.
  default_config_file_ = DefaultConfigFile();
  auto& fs = flags_.Fs();
  fs.BoolVar(&CmdVersion, "v", false, "Prints the version number");
  fs.BoolVar(&CmdDumpConfig, "d", false, "Prints the current configuration");
  fs.BoolVar(&CmdTest, "test", false, "Tests the configuration");
  fs.BoolVar(&CmdRegister, "register", false, "Helps you with registering the agent");
  fs.StringVar(&File, "config", default_config_file_, "Sets the path to the configuration file");
  fs.StringVar(&SpecFile, "spec", "", "Sets the path to the json specifications file");
  fs.IntVar(&LogLevel, "log-level", 1, "log verbosity level (4: debug, 3: info, 2: warning, 1: error)");
  fs.FloatVar(&PrunerRatio, "ratio", 1, "Sets the pruner ratio");
  fs.StringVar(&Logfile, "log-file", std::string(kStderr), "Sets the path of the log file. Use stderr to log to stderr");
  fs.StringVar(&ServerID, "server-id", "", "Sets the server id used to authenticate with Moonquill API");
  fs.StringVar(&ServerToken, "server-token", "",
               "Sets the server token used to authenticate with Moonquill API. It is unsafe to set this from the "
               "command line");
  fs.StringVar(&Collector, "collector", MOONQUILL_COLLECTOR_URL, "Sets the URL of Moonquill's data collector");
  fs.StringVar(&Socket, "socket", "tcp://127.0.0.1:8307",
               "Sets the socket the agent should read traces from. Possible value can be a unix socket or a TCP "
               "address. ie: unix:///var/run/moonquill/agent.sock or tcp://127.0.0.1:8307");
  fs.StringVar(&CACert, "ca-cert", "", "Sets the PEM encoded certicates");
  fs.DurationVar(&Timeout, "timeout", std::chrono::seconds(15), "Sets the Moonquill connection timeout");
  fs.DurationVar(&StallTimeout, "stall-timeout", http::kStallTimeout,
                 "Sets how long a request to Moonquill may go without a byte moving before it fails");
  fs.IntVar(&MaxConnections, "max-connections", probe::kDefaultMaxConnections,
            "Sets how many probe connections the agent holds at once; a connection beyond them is closed at once");
  fs.DurationVar(&DrainTimeout, "drain-timeout", probe::kDrainBound,
                 "Sets how long a stopping agent waits for a probe still sending its data");
  fs.StringVar(&ProxyHTTP, "http-proxy", "", "Sets the http proxy to use");
  fs.StringVar(&ProxyHTTPS, "https-proxy", "", "Sets the https proxy to use");
  for (const char* key : {"ca-cert", "collector", "log-file", "log-level", "server-id", "server-token", "socket",
                          "spec", "http-proxy", "https-proxy"}) {
    flags_.AddWriteInclude(key);
  }
}

// kNoConfigFile turns reading off just as an empty path does.
bool Config::HasConfigFile() const { return !File.empty() && File != kNoConfigFile; }

Error Config::Validate() {
  auto& logger = log::GlobalLogger();
  // A test run prints each message alone, without the other fields the default formatter adds.
  if (CmdTest) {
    log::CurrentHandler()->SetFormatter(std::make_shared<log::lib::LineFormatter>("%message%\n"));
  }
  // Applied now from the flags so the Debugf messages below already follow it; it is applied again
  // further down.
  if (Error e = app::SetLogLevel(LogLevel)) return e;

  flags_.Fs().Visit([&](const app::Flag& f) {
    logger.Debugf("Using CLI flags for '{}' configuration entry.\n", f.name);
  });

  // Checked on the value from the flags and defaults, before any file is read; registration may go
  // on without a socket.
  if (Socket.empty() && !CmdRegister) {
    return ConfigError(fmt::format(
        "Error: The 'socket' parameter is mandatory. Please set it in your configuration file ({}) or by passing "
        "the '-socket' flag to the program.",
        File));
  }

  bool default_file = File == default_config_file_;
  // With the default file, the environment wins over the file.
  if (default_file) (void)flags_.ParseEnv();

  if (Logfile != kStderr) {
    if (Error e = openLogFile()) return e;
  }

  if (HasConfigFile()) {
    struct stat st {};
    // With -register a missing or unreadable file is no error, and registration goes on with what
    // the flags and environment give.
    if (::stat(File.c_str(), &st) != 0 && !CmdRegister) {
      return ConfigError(fmt::format("Error while stat configuration file {}: {}", File,
                                     PathErrorText("stat", File, errno)));
    }
    Error read = readFromFile(File, default_file ? "default configuration file" : "specified configuration file");
    if (read && !CmdRegister) {
      return ConfigError(fmt::format("Error while reading configuration file: {}", read));
    }
  }

  // Fills only what is still unset: with a named file, the file has won.
  (void)flags_.ParseEnv();

  // Both credentials are required for every run but registration.
  if (!CmdRegister) {
    if (ServerID.empty()) {
      return ConfigError(
          "The server ID parameter is not set. Please run 'moonquill-agent -register' to configure it.");
    }
    if (ServerToken.empty()) {
      return ConfigError(
          "The server token parameter is not set. Please run 'moonquill-agent -register' to configure it.");
    }
  }

  if (!SpecFile.empty()) {
    logger.Debugf("Reading spec configuration from {}\n", SpecFile);
    // The file's entries are merged into the process-wide default spec and its master public key
    // is applied, before the taggers below are built from that spec.
    auto local = app::ReadSpecFromFile(SpecFile);
    if (!local.ok()) return ConfigError(local.error().message());
    app::DefaultSpec().Merge(*local);
    if (Error e = app::UpdateMasterPublicKey(*local)) return ConfigError(e.message());
  }

  auto [ratio, ratio_err] = app::ValidatePrunerRatio(PrunerRatio);
  PrunerRatio = ratio;
  if (ratio_err) return ConfigError(fmt::format("Error: {}", ratio_err));

  auto spec = app::DefaultSpec().Load();
  // Every language in the merged spec must yield a tagger; the first that cannot stops Validate
  // with its message.
  for (const auto& language : spec->Languages()) {
    auto tagger = spec->Tagger(language);
    if (!tagger.ok()) return ConfigError(tagger.error().message());
  }

  // The file or the environment may have changed the verbosity.
  if (Error e = app::SetLogLevel(LogLevel)) return e;

  if (!CACert.empty()) {
    if (Error e = readCACert()) return e;
  }

  probe::Source source(Socket);
  // A unix-domain address needs its path: an empty one would name an
  // abstract socket without a name. A TCP address needs a port the agent
  // can listen on as written.
  if (!(source.IsTCPAddr() && source.HasValidPort()) && !(source.IsUnixSocketAddr() && !source.Addr().empty())) {
    return ConfigError(fmt::format(
        "Error: The 'socket' parameter has an invalid value '{}'. It should be either the path to a unix socket or "
        "a tcp/ip address. ie: 'unix:///var/run/moonquill/agent.sock' OR 'tcp://127.0.0.1:8307'",
        Socket));
  }
  if (MaxConnections < probe::kMinMaxConnections) {
    return BelowMinimum("max-connections", std::to_string(MaxConnections), std::to_string(probe::kMinMaxConnections));
  }
  // A drain timeout of exactly zero passes; only a negative one fails, reported with both values
  // as formatted durations.
  if (DrainTimeout < Duration::zero()) {
    return BelowMinimum("drain-timeout", FormatDuration(DrainTimeout), FormatDuration(Duration::zero()));
  }

  // HTTP is applied before HTTPS, so a bad HTTPS address fails after the HTTP variables are
  // already set.
  if (Error e = applyProxy(ProxyHTTP, "HTTP", "http_proxy", "HTTP_PROXY")) return e;
  if (Error e = applyProxy(ProxyHTTPS, "HTTPS", "https_proxy", "HTTPS_PROXY")) return e;

  if (!Collector.empty() && Collector.back() == '/') Collector.pop_back();
  return {};
}

Error Config::openLogFile() {
  auto& logger = log::GlobalLogger();
  if (!CmdTest) logger.Debug("Opening log file ", Logfile);
  // At trace level the file holds raw samples (SQL literals, URL
  // passwords): a new file is not for everyone to read. An existing file
  // keeps the mode its owner gave it.
  int fd = ::open(Logfile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) {
    return IOError(fmt::format("Error while opening log file: {}", PathErrorText("open", Logfile, errno)));
  }
  if (CmdTest) {
    // Opened only to check it: the test run logs on standard error.
    ::close(fd);
    return {};
  }
  if (logFD_ >= 0) ::close(logFD_);
  logFD_ = fd;
  // A level LevelOf does not know falls back to the error level.
  auto level = log::LevelOf(static_cast<int>(LogLevel)).value_or(log::lib::kError);
  // The stream does not own the descriptor: Close() closes it and reports
  // the error.
  auto handler = std::make_shared<log::TraceHandler>(
      log::lib::NewWriteCloserHandler(log::lib::NewFdStream(fd, false), level));
  handler->SetFormatter(log::DefaultFormatter());
  (void)logger.PopHandler();
  logger.PushHandler(handler);
  log::SetCurrentHandler(handler);
  handler->SetSeverity(level);
  return {};
}

Error Config::readFromFile(const std::string& path, std::string_view label) {
  // Reading is capped at kMaxConfigFileBytes; read errors are returned as they come, and Validate
  // wraps them as configuration errors.
  auto text = ReadFileAtMost(path, kMaxConfigFileBytes);
  if (!text.ok()) return text.error();
  return flags_.ReadFromText(*text, label);
}

Error Config::readCACert() {
  log::GlobalLogger().Debug("Reading certificates from file ", CACert);
  // A read failure ends with the I/O exit code, while a file with no readable PEM certificate ends
  // with the general failure code.
  auto pem = ReadFileAtMost(CACert, kMaxCACertFileBytes);
  if (!pem.ok()) {
    return IOError(fmt::format("Error while reading certificates from file '{}': {}", CACert, pem.error()));
  }
  auto pool = std::make_shared<http::CertPool>();
  if (!pool->AppendCertsFromPEM(*pem)) {
    return app::Exit(app::kExitFailure,
                     Error(fmt::format("Error while trying to append certificates to the certificate pool: no "
                                       "PEM certificate could be read from '{}'",
                                       CACert)));
  }
  // Stored only on success, so a failed call leaves any earlier pool in place for Api.
  certPool_ = std::move(pool);
  return {};
}

// Exports a non-empty proxy address under both spellings of the variable, overwriting what is
// there; an empty value leaves the environment as it is.
Error Config::applyProxy(const std::string& value, std::string_view label, const char* lower, const char* upper) {
  if (value.empty()) return {};
  auto parsed = url::Parse(value);
  if (!parsed.ok()) {
    // The parse error text passes through RedactProxyParseError with the value, since a proxy URL
    // may carry a password.
    return ConfigError(fmt::format("Error: Failed to parse {} proxy address: {}\n", label,
                                   app::RedactProxyParseError(value, parsed.error().message())));
  }
  ::setenv(lower, value.c_str(), 1);
  ::setenv(upper, value.c_str(), 1);
  return {};
}

std::shared_ptr<http::AgentService> Config::Api() {
  // The service is built on the first call from the fields as they are then; later calls share
  // that same object until ResetApi drops it, and api_mu_ keeps two first calls from each building
  // one.
  std::lock_guard<std::mutex> lock(api_mu_);
  if (!api_) {
    auto client =
        http::NewClient(ServerID, ServerToken, Timeout, log::GlobalLogger(), nullptr, certPool_, StallTimeout);
    api_ = http::NewAgentService(Collector, ServerID, ServerToken, std::move(client));
  }
  return api_;
}

void Config::ResetApi() {
  std::lock_guard<std::mutex> lock(api_mu_);
  // Holders of the old pointer keep their service; the next Api call builds a new one from the
  // current fields.
  api_.reset();
}

Error Config::Close() {
  // Nothing to do when no log file was opened, also after an earlier Close.
  if (logFD_ < 0) return {};
  auto& logger = log::GlobalLogger();
  auto level = log::LevelOf(static_cast<int>(LogLevel)).value_or(log::lib::kError);
  // Logging is moved to standard error before the descriptor is closed, so no handler is left
  // writing to it.
  auto handler =
      std::make_shared<log::TraceHandler>(log::lib::NewWriteCloserHandler(log::lib::StderrStream(), level));
  (void)logger.PopHandler();
  logger.PushHandler(handler);
  log::SetCurrentHandler(handler);
  handler->SetSeverity(level);
  int fd = logFD_;
  // Cleared before close, so even when close fails, a second Close returns at once.
  logFD_ = -1;
  if (::close(fd) != 0) return Error(PathErrorText("close", Logfile, errno));
  return {};
}

Error Config::Dump(std::ostream& out) const {
  // The dump shows what is in effect, but never a secret: the token is
  // masked and so is the password of a service or proxy URL. The flags
  // themselves keep their values.
  std::ostringstream text;
  auto [n, err] = flags_.WriteTo(text, {"server-token"});
  (void)n;
  if (err) return err;
  out << app::RedactDumpedAddresses(text.str(), {Collector, ProxyHTTP, ProxyHTTPS});
  out.flush();
  // The flush makes a failed write show in the stream state before it is checked.
  if (!out) return Error("write error");
  return {};
}

}  // namespace moonquill::agent::server
