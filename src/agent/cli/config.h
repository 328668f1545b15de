// The command-line client's settings and per-run state: the Config record,
// its global flags and the client's mirror set, the configuration file
// (~/.moonquill.ini), the checks every command runs before it acts
// (Validate), and the steps shared by the profiling commands: credentials,
// environment and reference choice, signing, agent credentials, promotion,
// metadata, and the printing of a processed profile.
//
// One Config lives for the whole process (NewClientConfig builds it at
// start-up); tests build their own over a FlagSet of their own.
//
// Every step returns a process exit code (0: go on) unless it says
// otherwise; messages go through the program logger and the stream
// variables of agent/app/streams.h.
//
// Thread safety: everything runs on the command's main flow, before any
// worker task starts, except AgentPostProfile, which upload tasks may call
// at once: it only reads settings that no longer change once the pre-flight
// chain has ended and builds an API client of its own per call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/app/flag_set.h"
#include "agent/http/records.h"
#include "agent/http/signature.h"
#include "base/error.h"
#include "base/text.h"

namespace moonquill::agent::http {
class AgentService;
class CertPool;
class ClientService;
struct ProfileRequest;
}  // namespace moonquill::agent::http

namespace moonquill::agent::log {
class Logger;
}  // namespace moonquill::agent::log

namespace moonquill::agent::cli {

class Command;

// Largest configuration file and CA file read, in bytes.
inline constexpr size_t kMaxConfigFileBytes = size_t{1} << 20;
inline constexpr size_t kMaxCACertFileBytes = size_t{16} << 20;

// The name -config takes for "no configuration file", besides "".
inline constexpr std::string_view kNoConfigFile = "/dev/null";

// "Moonquill CLI/<version> (<os>/<arch>) <build date>".
std::string ClientUserAgent();

// "~/.moonquill.ini" expanded; "" when no home folder can be found.
std::string DefaultConfigPath();

// The client's configuration file header: LF line ends (the entries the
// writer adds after it have CR LF).
inline constexpr std::string_view kClientConfigFileHeader =
    "[moonquill]\n;\n; This is a configuration file for Moonquill.\n;\n\n";

// The service's base URL, the default of -endpoint (a build setting).
std::string_view DefaultEndpoint();

// Whom the quota warning tells the user to contact (a build setting).
std::string_view SalesContact();

// One agent credential of the user's account.
struct ServerCredentials {
  std::string Id;
  std::string Token;
};

// The result of reading a reference answer or the -reference value.
struct ProfileReferenceInput {
  int64_t number = 0;
  std::string label;
  Error err;
};

// "#3. Checkout page" -> 3 and "Checkout page"; "3", "#3" and "3." -> 3.
ProfileReferenceInput parseProfileReferenceInput(std::string_view text);

// An environment choice: the environment, or none, with the exit code.
struct EnvChoice {
  std::optional<http::CollabToken> env;
  int code = 0;
};

class Config {
 public:
  // The global flags go on `global` (the program uses app::GlobalFlagSet()),
  // logging on `logger`.
  explicit Config(app::FlagSet& global);
  Config(app::FlagSet& global, log::Logger& logger);
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
  ~Config();

  // Defines the global flags on the global set, in their listing order,
  // with their aliases and write-included marks, then mirrors them into
  // Flags. Remembers DefaultConfigPath() as it is now.
  void DefineFlags();

  // The command table.
  void RegisterCommand(std::unique_ptr<cli::Command> cmd);
  cli::Command* GetCommand(std::string_view name) const;
  std::vector<std::string> GetCommandNames() const;

  // Applies verbosity, environment and configuration file, reads the CA and
  // spec files, checks pruner ratio, tagging rules and proxies; 0 or the
  // exit code. Under -json the process's standard output becomes standard
  // error from here on (see redirect_process_stdout).
  int Validate();
  // Reads the CA file and applies the proxies as Validate does, for the
  // settings given so far; 0 or the exit code. The config assistant runs
  // it in place of Validate, so that its credentials check reaches the
  // service the way every other command does.
  int UseConnectionSettings();

  // The client-side API service, made on first call and kept.
  std::shared_ptr<http::ClientService> Api();
  // A new agent-side service with the first fetched agent credential.
  std::shared_ptr<http::AgentService> AgentService();
  // The ids of the fetched agent credentials, in order.
  std::vector<std::string> ServerIDs() const;
  // Uploads one profile with the agent credential its server ids name;
  // "No matching credentials found" when none does. Safe from any task.
  Error AgentPostProfile(http::ProfileRequest& request) const;

  int VerifyCredentials();
  int EnsureClientConfiguration();
  EnvChoice EnsureEnvExists();
  EnvChoice EnvExists(const std::vector<http::CollabToken>& environments);
  EnvChoice AskForTargetedCollabToken(const std::vector<http::CollabToken>& environments);
  int AskReference();
  int UpdateProfileSlotLabel();
  int AskSignature();
  // The curl and run commands' sample count: before signing a negative
  // samples flag, after it a count still below 1 (the service gave none),
  // and either time one above kMaxSamples, is a configuration error;
  // nothing is then asked of the service, or started.
  int CheckSampleCount();
  int FetchAgentCredentials();
  int PromoteAsNewReference();
  int UpdateProfileMetadata();

  // Prints where to see the profile, polls it until processed and prints
  // the verdict; true only when the profile's status became "finished".
  bool PrintProfileSummary();
  void PrintProfileURL();
  void printProfileReport(const http::Profile& profile);
  void printProfileEnvelopes(const http::Profile& profile);
  void printProfileDimension(std::string_view label, std::string_view value, std::string_view extra);
  void printProfileComparisonDimension(std::string_view label, std::string_view value, std::string_view delta,
                                       std::string_view percent);

  app::FlagSet& GlobalFlags() { return global_; }
  log::Logger& logger() const { return logger_; }
  const std::string& default_config_path() const { return default_config_path_; }
  const std::shared_ptr<const http::CertPool>& cert_pool() const { return certPool; }

  // Fields in the record's order; each flag writes its own.
  std::string ExecName;
  app::FlagSet Flags;
  std::string Command;
  std::string File;
  std::vector<std::string> Args;
  std::string Endpoint;
  std::string CACert;
  Duration Timeout{};
  int64_t LogLevel = 3;
  std::string AgentSocket;
  std::string ClientID;
  std::string ClientToken;
  std::vector<ServerCredentials> ServersCredentials;
  std::string ServerToken;
  std::string SpecFile;
  bool NoAutoEnable = false;
  bool IgnoreExitStatus = false;
  bool Quiet = false;
  bool Json = false;
  bool InteractiveMode = false;
  bool ConfigDump = false;
  int64_t Samples = 0;
  // The service's default sample count as it sent it, when Samples cannot
  // hold it; else empty.
  std::string ServiceSamplesText;
  std::string ProxyHTTP;
  std::string ProxyHTTPS;
  double PrunerRatio = 1;
  std::string Reference;
  std::string ReferenceTitle;
  bool ReferenceInteractive = false;
  bool AsNewReference = false;
  std::string TargetedEnv;
  std::map<std::string, std::string> Metadata;
  std::string BuildTitle;
  std::string BuildExternalID;
  std::string BuildExternalParentID;
  std::string BuildExternalUrl;
  std::string BuildHttpUsername;
  std::string BuildHttpPassword;
  std::string BuildIp;
  bool BuildSslNoVerify = false;
  std::string RequestID;
  http::ProfileSlot ProfileSlot;
  std::optional<http::Signature> Signature;
  std::optional<http::CollabToken> CollabToken;
  std::optional<http::LinksMap> ProfileLinks;
  std::vector<std::unique_ptr<cli::Command>> Commands;
  std::set<std::string> writeIncludes;

  // Test seams. Under -json Validate moves the process's descriptor 1 onto
  // standard error (children inherit it) unless this is false; the stream
  // variables move either way.
  bool redirect_process_stdout = true;
  // How the result printing waits between two polls.
  std::function<void(std::chrono::milliseconds)> Sleep;

 private:
  Error readFromFile(const std::string& path, std::string_view description);
  int readCACert();
  int applyProxy(const std::string& value, std::string_view label, const char* lower, const char* upper);
  std::shared_ptr<http::AgentService> agentServiceFor(const ServerCredentials& credentials) const;

  app::FlagSet& global_;
  log::Logger& logger_;
  std::string default_config_path_;
  std::shared_ptr<const http::CertPool> certPool;
  std::shared_ptr<http::ClientService> api;
};

}  // namespace moonquill::agent::cli
