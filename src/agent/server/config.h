// The daemon's settings: the Config record, its flags, the default path of
// its configuration file, the start-up checks (Validate), the API service
// built on first use, and the configuration dump.
//
// Validate reads the configuration file, the environment and the files the
// settings name, in a fixed order that decides which source wins: with the
// default configuration file the environment comes before the file, with a
// file named by -config the file comes before the environment, and the
// names "" and "/dev/null" stand for no file.
//
// Thread safety: the flags are defined and Validate, ResetApi and Close run
// on the start-up task before any other task of the daemon exists (Close
// runs last, after the others are done). Api may then be called from any
// task; it only hands out the service built at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "agent/app/flag_set.h"
#include "agent/http/url_parts.h"
#include "base/error.h"
#include "base/text.h"

namespace moonquill::agent::http {
class AgentService;
class CertPool;
}  // namespace moonquill::agent::http

namespace moonquill::agent::log {
class TraceHandler;
}  // namespace moonquill::agent::log

namespace moonquill::agent::server {

// Largest configuration file and CA file read, in bytes.
inline constexpr size_t kMaxConfigFileBytes = size_t{1} << 20;
inline constexpr size_t kMaxCACertFileBytes = size_t{16} << 20;

// The mode of a log file the daemon creates.
inline constexpr unsigned kLogFileMode = 0640;

// The name -config takes for "no configuration file", besides "".
inline constexpr std::string_view kNoConfigFile = "/dev/null";

// "Moonquill Agent/<version> (<os>/<arch>) <build date>".
std::string DaemonUserAgent();

// $ProgramData/moonquill/agent.ini, or /etc/moonquill/agent.ini when
// ProgramData is unset or empty: never a relative path, so the working
// folder cannot choose the daemon's collector and credentials. Computed
// from the environment at each call; the flags take it once, when defined.
std::string DefaultConfigFile();

class Config {
 public:
  // Flags are defined on `flags` by DefineFlags; the programs use
  // GlobalFlagSet, tests a set of their own.
  explicit Config(app::FlagSet& flags);
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Defines the daemon's flags, in their listing order, and the keys the
  // configuration file holds. Remembers DefaultConfigFile() as it is now.
  void DefineFlags();

  // Checks and completes the configuration after the command line was
  // parsed. Failures are an app::Exit error carrying the exit code (78,
  // 74 or 1); its text is the message to log (a verbosity error is already
  // logged, see app::AlreadyLogged).
  Error Validate();

  // The API service, made on first call from the credentials, the timeout
  // and the CA pool, then the same one.
  std::shared_ptr<http::AgentService> Api();
  // Forgets the service, so that the next Api() builds one with the
  // credentials as they are then.
  void ResetApi();

  // Puts logging back on standard error and closes the log file, when one
  // is open; the closing error.
  Error Close();

  // The configuration file text with the values in effect, the server
  // token masked and the password of the collector or a proxy URL hidden.
  Error Dump(std::ostream& out) const;

  const std::string& default_config_file() const { return default_config_file_; }
  app::FlagSet& flags() { return flags_; }
  // Whether -config names a file to read and write ("" and "/dev/null" do
  // not).
  bool HasConfigFile() const;

  // The settings, each written by its flag.
  bool CmdVersion = false;
  bool CmdDumpConfig = false;
  bool CmdTest = false;
  bool CmdRegister = false;
  std::string File;
  std::string SpecFile;
  std::string ServerID;
  std::string ServerToken;
  std::string Socket;
  std::string CACert;
  std::string Collector;
  std::string Logfile;
  int64_t LogLevel = 1;
  double PrunerRatio = 1;
  std::string ProxyHTTP;
  std::string ProxyHTTPS;
  Duration Timeout{};
  Duration StallTimeout{};
  int64_t MaxConnections = 0;
  Duration DrainTimeout{};

 private:
  Error readFromFile(const std::string& path, std::string_view label);
  Error openLogFile();
  Error readCACert();
  Error applyProxy(const std::string& value, std::string_view label, const char* lower, const char* upper);

  app::FlagSet& flags_;
  std::string default_config_file_;
  int logFD_ = -1;
  std::shared_ptr<const http::CertPool> certPool_;
  std::mutex api_mu_;
  std::shared_ptr<http::AgentService> api_;
};

// The client masks proxy passwords the same way.
using http::RedactURLPassword;

}  // namespace moonquill::agent::server
