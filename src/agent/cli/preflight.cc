// The steps before a profile is made: API clients, client credentials,
// environment and reference choice, slot label, signature, agent
// credentials, promotion, and the metadata stored once the profile is in.
#include <stdlib.h>

#include <climits>
#include <cmath>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "agent/app/exit.h"
#include "agent/app/streams.h"
#include "agent/cli/collector.h"
#include "agent/cli/colour.h"
#include "agent/cli/config.h"
#include "agent/cli/stdin_lines.h"
#include "agent/http/agent_service.h"
#include "agent/http/client.h"
#include "agent/http/client_service.h"
#include "agent/http/profile_request.h"
#include "agent/log/log.h"
#include "base/text.h"
#include "url/url.h"

namespace moonquill::agent::cli {

namespace {

// Only "-" or "+" then digits: what the prompts take for a number.
std::optional<int64_t> DecimalInteger(std::string_view text) {
  std::string_view digits = text;
  // Signs and digits are checked before ParseInt, so "0x10", "1e3" and "5 " are refused instead of
  // being read in some other way. A value outside int64 also gives no number.
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto n = ParseInt(text, 10, 64);
  if (!n.ok()) return std::nullopt;
  return *n;
}

Result<int64_t> ReferenceNumber(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  for (char c : digits) {
    // The sign is stripped only for this check; an empty text or a bare "-" passes the loop and
    // fails in ParseInt as a syntax error.
    if (c < '0' || c > '9') return NumError("strconv.Atoi", text, kErrSyntax);
  }
  auto n = ParseInt(text, 10, 64);
  // A range error stays distinct from a syntax error, and both quote the text after its dots were
  // removed.
  if (!n.ok()) return NumError("strconv.Atoi", text, Is(n.error(), kErrRange) ? kErrRange : kErrSyntax);
  return *n;
}

// The service's default sample count, and its text when the count cannot
// show it: a default beyond the int64 range is held as the range's end (so
// that the bounds below still refuse it) and shown as the service sent it.
std::pair<int64_t, std::string> ServiceSamples(const http::Array& options) {
  const Json* v = options.Find("aggreg_samples");
  if (v != nullptr && v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    // For example, an unsigned default of 10000000000000000000 is held as INT64_MAX, and its text
    // keeps the number the service sent.
    if (u > static_cast<uint64_t>(INT64_MAX)) return {INT64_MAX, std::to_string(u)};
  }
  if (v != nullptr && v->is_number_float()) {
    // Beyond the range Array::GetInt reads a fraction in.
    const double d = std::trunc(v->get<double>());
    // The bound sits a little below INT64_MAX (about 9.223e18). Floats within it fall through to
    // GetInt and get an empty text, which means the count itself shows the value.
    if (d > 9.2e18) return {INT64_MAX, FormatNumber(v->get<double>())};
    if (d < -9.2e18) return {INT64_MIN, FormatNumber(v->get<double>())};
  }
  return {options.GetInt("aggreg_samples"), std::string()};
}

void Prompt(std::string_view text) {
  app::OutputWriter() << text;
  // The prompt has no newline, so it is flushed to appear before stdin is read.
  app::OutputWriter().flush();
}

}  // namespace

ProfileReferenceInput parseProfileReferenceInput(std::string_view text) {
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  ProfileReferenceInput in;
  std::string_view number = text;
  size_t blank = text.find(' ');
  if (blank != std::string_view::npos) {
    number = text.substr(0, blank);
    in.label = std::string(text.substr(blank + 1));
  }
  auto n = ReferenceNumber(number);
  // On a bad number, the label found is dropped too.
  if (!n.ok()) return {0, "", n.error()};
  in.number = *n;
  return in;
}

std::shared_ptr<http::ClientService> Config::Api() {
  // Built once and cached in api, so later calls share the same client and its credentials.
  if (!api) {
    auto client = http::NewClient(ClientID, ClientToken, Timeout, logger_, nullptr, certPool);
    api = std::make_shared<http::ClientService>(Endpoint, std::move(client));
  }
  return api;
}

std::shared_ptr<http::AgentService> Config::agentServiceFor(const ServerCredentials& credentials) const {
  auto client = http::NewClient(credentials.Id, credentials.Token, Timeout, logger_, nullptr, certPool);
  return http::NewAgentService(Endpoint, credentials.Id, credentials.Token, std::move(client));
}

std::shared_ptr<http::AgentService> Config::AgentService() {
  // Only the first stored credentials are used; the result is null until FetchAgentCredentials has
  // filled the list.
  if (ServersCredentials.empty()) return nullptr;
  return agentServiceFor(ServersCredentials.front());
}

std::vector<std::string> Config::ServerIDs() const {
  std::vector<std::string> ids;
  for (const auto& c : ServersCredentials) ids.push_back(c.Id);
  return ids;
}

Error Config::AgentPostProfile(http::ProfileRequest& request) const {
  // Credentials are tried in stored order: the first whose Id the request names posts the profile
  // once. Its client is then closed and the post's error returned.
  for (const auto& credentials : ServersCredentials) {
    for (const auto& id : request.ServerIDs()) {
      if (credentials.Id != id) continue;
      auto client = http::NewClient(credentials.Id, credentials.Token, Timeout, logger_, nullptr, certPool);
      auto service = http::NewAgentService(Endpoint, credentials.Id, credentials.Token, client);
      Error err = service->PostProfile(request);
      (void)client->Close();
      return err;
    }
  }
  return Error("No matching credentials found");
}

int Config::VerifyCredentials() {
  logger_.DebugFn([] { return "Verifying credentials\n"; });
  auto ok = Api()->Me();
  // A failed request maps to kExitIOError, while a clean refusal (a false answer) maps to
  // kExitFailure.
  if (!ok.ok()) {
    logger_.Errorf("Error authenticating to the Moonquill API: {}\n", ForTerminal(ok.error().message()));
    return app::kExitIOError;
  }
  if (!*ok) {
    logger_.Error("Error: Client ID and Token have been denied by the Moonquill API");
    return app::kExitFailure;
  }
  return app::kExitSuccess;
}

int Config::EnsureClientConfiguration() {
  if (!ClientID.empty() && !ClientToken.empty()) return app::kExitSuccess;
  std::ostream& err = app::ErrorWriter();
  err << "Moonquill isn't configured correctly.\n"
      << "Please run: " << Paint(err, Colour::kGreen, ExecName + " config") << "\n"
      << "or please provide the -client-id and -client-token flags\n";
  err.flush();
  return app::kExitFailure;
}

EnvChoice Config::EnsureEnvExists() {
  auto envs = Api()->CollabTokens();
  if (!envs.ok()) {
    logger_.Errorf("Error retrieving reference profiles: {}\n", ForTerminal(envs.error().message()));
    return {std::nullopt, app::kExitIOError};
  }
  return EnvExists(envs->CollabTokens);
}

EnvChoice Config::EnvExists(const std::vector<http::CollabToken>& environments) {
  // The flag is lower-cased before matching. A second match fails as ambiguous, even when the
  // first would have done.
  std::string needle = ToLower(TargetedEnv);
  const http::CollabToken* found = nullptr;
  for (const auto& env : environments) {
    if (!env.MatchSearch(needle)) continue;
    if (found != nullptr) {
      logger_.Errorf(
          "Ambiguous --env value: \"{}\" matches several environments, please provide an UUID or use "
          "interactive mode.",
          TargetedEnv);
      return {std::nullopt, app::kExitFailure};
    }
    found = &env;
  }
  if (found == nullptr) {
    logger_.Errorf("Invalid --env value: \"{}\" does not match any environments nor credentials.", TargetedEnv);
    return {std::nullopt, app::kExitFailure};
  }
  return {*found, app::kExitSuccess};
}

EnvChoice Config::AskForTargetedCollabToken(const std::vector<http::CollabToken>& environments) {
  if (!TargetedEnv.empty()) return EnvExists(environments);
  if (environments.empty()) {
    logger_.Error("No environment is available for this account.");
    return {std::nullopt, app::kExitFailure};
  }
  // Without interactive choice, or with a single environment, the first is taken with no prompt.
  if (!ReferenceInteractive || environments.size() <= 1) return {environments.front(), app::kExitSuccess};
  if (!InteractiveMode) {
    logger_.Error("JSON output and quiet modes are non interactive, please use the --env flag.");
    return {std::nullopt, app::kExitFailure};
  }
  std::ostream& out = app::OutputWriter();
  out << "Here is the list of your apps:\n";
  for (size_t i = 0; i < environments.size(); ++i) {
    out << "#" << i << ". " << ForTerminal(environments[i].Title()) << "\n";
  }
  // This loop repeats until an answer selects an environment or input fails. A number picks by
  // index and an out-of-range number asks again without a text search. Any other answer is matched
  // as typed against each environment, and the first match wins.
  for (;;) {
    Prompt("Please select the app you want to profile: ");
    auto line = ReadStdinLine();
    if (!line.ok()) {
      logger_.Errorln("Error when reading input: ", line.error());
      return {std::nullopt, app::kExitFailure};
    }
    std::string answer(TrimSpace(*line));
    if (auto i = DecimalInteger(answer)) {
      if (*i >= 0 && static_cast<size_t>(*i) < environments.size()) {
        return {environments[static_cast<size_t>(*i)], app::kExitSuccess};
      }
      continue;
    }
    for (const auto& env : environments) {
      if (env.MatchSearch(answer)) return {env, app::kExitSuccess};
    }
  }
}

int Config::AskReference() {
  auto envs = Api()->CollabTokens();
  if (!envs.ok()) {
    logger_.Errorf("Error retrieving reference profiles: {}\n", ForTerminal(envs.error().message()));
    return app::kExitIOError;
  }
  EnvChoice choice = AskForTargetedCollabToken(envs->CollabTokens);
  if (!choice.env) return choice.code;
  const http::CollabToken& env = *choice.env;
  if (env.ProfileSlots.empty()) {
    logger_.Error("No reference profiles for this environment.");
    return app::kExitFailure;
  }

  // With min at INT32_MAX and max at -1, a list with no counted slot leaves an empty range that
  // every number fails below. Slots for a new reference count only in interactive mode or when
  // promoting.
  int64_t min = INT32_MAX;
  int64_t max = -1;
  for (const auto& slot : env.ProfileSlots) {
    if (!ReferenceInteractive && !AsNewReference && slot.IsForNewReference()) continue;
    min = std::min(min, slot.Number);
    max = std::max(max, slot.Number);
  }

  int64_t c = 0;
  // The first new-reference slot is taken; with none, c stays 0 and the range check decides.
  if (AsNewReference && Reference == "0") {
    for (const auto& slot : env.ProfileSlots) {
      if (slot.IsForNewReference()) {
        c = slot.Number;
        break;
      }
    }
  } else if (ReferenceInteractive) {
    if (!InteractiveMode) {
      logger_.Error("JSON output and quiet modes are non interactive, please use the --reference flag.");
      return app::kExitFailure;
    }
    std::ostream& out = app::OutputWriter();
    if (env.IsPersonal()) {
      out << "Here is the list of your reference profiles:\n";
    } else {
      out << "Here is the list of reference profiles for " << ForTerminal(env.Name) << ":\n";
    }
    for (const auto& slot : env.ProfileSlots) out << ForTerminal(slot.String()) << "\n";
    for (;;) {
      Prompt("Please select the reference number you want to use: ");
      auto line = ReadStdinLine();
      if (!line.ok()) {
        logger_.Errorln("Error when reading input: ", line.error());
        return app::kExitFailure;
      }
      std::string_view answer = TrimSpace(*line);
      if (answer.empty()) continue;
      ProfileReferenceInput in = parseProfileReferenceInput(answer);
      // The label is overwritten on each attempt, so the label of the accepted answer is what
      // remains. An unparsable or out-of-range answer asks again.
      ReferenceTitle = in.label;
      if (!in.err && in.number >= min && in.number <= max) {
        c = in.number;
        break;
      }
    }
  } else {
    // For example, the flag "#2 Nightly" gives c = 2 and the title "Nightly".
    ProfileReferenceInput in = parseProfileReferenceInput(Reference);
    ReferenceTitle = in.label;
    if (in.err) {
      logger_.Error("Error when parsing the --reference flag.");
      logger_.DebugFn([&] { return in.err.message(); });
      return app::kExitFailure;
    }
    c = in.number;
  }

  if (c < min || c > max) {
    logger_.Errorf("Error: The provided reference number '{}' is not in the range [{},{}]", c, min, max);
    return app::kExitFailure;
  }
  // The slot and its environment are stored only on an exact match.
  for (const auto& slot : env.ProfileSlots) {
    if (slot.Number == c) {
      ProfileSlot = slot;
      CollabToken = env;
      return app::kExitSuccess;
    }
  }
  // Slot numbers may have gaps: a number in the range may still name none.
  logger_.Errorf("Error: No reference profile is numbered {}", c);
  return app::kExitFailure;
}

int Config::UpdateProfileSlotLabel() {
  if (ReferenceTitle.empty()) return app::kExitSuccess;
  // The local label changes before the call, so it stays changed even if the update fails.
  ProfileSlot.Label = ReferenceTitle;
  auto done = Api()->UpdateProfileSlotLabel(ProfileSlot.ID, ReferenceTitle);
  if (!done.ok()) {
    logger_.Errorln("Error when updating the slot title:", ForTerminal(done.error().message()));
    return app::kExitFailure;
  }
  return app::kExitSuccess;
}

int Config::AskSignature() {
  logger_.DebugFn([] { return "Retrieving signature\n"; });
  auto sig = Api()->Sign(CollabToken ? CollabToken->CollabToken : std::string(), ProfileSlot.ID);
  if (!sig.ok()) {
    logger_.Errorf("Error when fetching signature from API: {}\n", ForTerminal(sig.error().message()));
    return app::kExitFailure;
  }
  // Agent credentials are fetched right after signing. A failure returns before any option is
  // changed and before Signature is stored.
  if (int code = FetchAgentCredentials()) return code;

  http::Array& options = sig->Options;
  if (NoAutoEnable) options.SetInt("auto_enable", 0);
  // Four cases decide the sample count. A run with 0 becomes 1 on both sides. An upload always
  // sends 1 but leaves Samples as given. A non-zero flag is sent as it is. Otherwise Samples takes
  // the service's default, e.g. "aggreg_samples": 5 sets Samples to 5.
  if (Command == "run" && Samples == 0) {
    options.SetInt("aggreg_samples", 1);
    Samples = 1;
  } else if (Command == "upload") {
    options.SetInt("aggreg_samples", 1);
  } else if (Samples != 0) {
    options.SetInt("aggreg_samples", Samples);
  } else {
    std::tie(Samples, ServiceSamplesText) = ServiceSamples(options);
  }

  const char* alpha = ::getenv("MOONQUILL_ALPHA_FLAGS");
  std::string_view flags = alpha != nullptr ? alpha : "";
  // The options go into the query text as they are: raw and decoded, they
  // must keep it on one line.
  bool invalid = http::BreaksQueryLine(flags);
  url::ParsedQuery parsed;
  if (!invalid && !flags.empty()) {
    parsed = url::ParseQuery(TrimSpace(flags));
    invalid = static_cast<bool>(parsed.error);
    // Each parsed key, and the first of its values, is checked again in decoded form.
    for (const auto& [key, values] : parsed.values) {
      invalid = invalid || http::BreaksQueryLine(key) || (!values.empty() && http::BreaksQueryLine(values.front()));
    }
  }
  if (invalid) {
    logger_.Error("Invalid characters are present in the MOONQUILL_ALPHA_FLAGS variable.");
    return app::kExitFailure;
  }
  for (const auto& [key, values] : parsed.values) {
    // Only the first value of each key is set, and it can override options set above, such as
    // auto_enable.
    if (!values.empty()) options.SetString(key, values.front());
  }

  // The signature is stored only after every check has passed, so a failed call leaves Signature
  // unset.
  Signature = *sig;
  RequestID = Signature->RequestID();
  ProfileLinks = Signature->Links;
  return app::kExitSuccess;
}

int Config::CheckSampleCount() {
  // Only curl and run count samples.
  if (Command != "curl" && Command != "run") return app::kExitSuccess;
  // The service's text, when kept, shows a default that Samples holds only clamped, such as
  // 10000000000000000000.
  const std::string shown = ServiceSamplesText.empty() ? std::to_string(Samples) : ServiceSamplesText;
  // Without a Signature the count can only come from the flag, where 0 still means the service's
  // default. With one, it may be the service's own value.
  if (!Signature && Samples < 0) {
    logger_.Errorf(
        "Error: {} is not a correct samples value. The value should be 1 or more, or 0 for the service's default\n",
        Samples);
    return app::kExitConfigError;
  }
  // The series is counted in ints: a larger count, given or the service's
  // default, would be cut to some other number of runs.
  if (Samples > kMaxSamples) {
    if (!Signature) {
      logger_.Errorf(
          "Error: {} is not a correct samples value. The value should be at most {}, or 0 for the service's "
          "default\n",
          Samples, kMaxSamples);
    } else {
      logger_.Errorf(
          "Error: {} is not a correct samples value. The service's default is above {}: set the samples flag to 1 "
          "or more\n",
          shown, kMaxSamples);
    }
    return app::kExitConfigError;
  }
  if (Signature && Samples < 1) {
    logger_.Errorf(
        "Error: {} is not a correct samples value. The service gives no default: set the samples flag to 1 or "
        "more\n",
        shown);
    return app::kExitConfigError;
  }
  return app::kExitSuccess;
}

int Config::FetchAgentCredentials() {
  logger_.DebugFn([] { return "Fetching agent credentials\n"; });
  auto agents = Api()->Agents();
  if (!agents.ok()) {
    logger_.Errorf("Error while fetching credentials from API: {}\n", ForTerminal(agents.error().message()));
    return app::kExitFailure;
  }
  if (agents->Agents.empty()) {
    logger_.Error("No agent credentials were fetched from API. Please contact Moonquill Support.");
    return app::kExitFailure;
  }
  // Credentials are appended in the API's order, and the first one serves AgentService.
  for (const auto& a : agents->Agents) ServersCredentials.push_back({a.Id, a.Token});
  return app::kExitSuccess;
}

int Config::PromoteAsNewReference() {
  if (!AsNewReference) return app::kExitSuccess;
  // Promotion is skipped when the slot is not a reference one or the links offer no
  // "promote_reference".
  if (ProfileSlot.IsNoReference()) return app::kExitSuccess;
  if (!ProfileLinks || !http::HasLink(*ProfileLinks, "promote_reference")) return app::kExitSuccess;
  auto links = Api()->PromoteProfileAsReference(http::GetLink(*ProfileLinks, "promote_reference"), RequestID,
                                                ProfileSlot.ID);
  if (!links.ok()) {
    logger_.Errorln("Error when promoting the profile as reference:", ForTerminal(links.error().message()));
    return app::kExitFailure;
  }
  // An empty answer keeps the current links, and new links replace them.
  if (*links) ProfileLinks = **links;
  return app::kExitSuccess;
}

int Config::UpdateProfileMetadata() {
  if (Metadata.empty()) return app::kExitSuccess;
  // Metadata goes only through the "store" link. Without one, the skip is logged at debug level
  // and still counts as success.
  if (ProfileLinks && http::HasLink(*ProfileLinks, "store")) {
    auto done = Api()->UpdateProfileMetadata(http::GetLink(*ProfileLinks, "store"), Metadata);
    if (!done.ok()) {
      logger_.Errorln("Error when updating the profile metadata: ", ForTerminal(done.error().message()));
      return app::kExitFailure;
    }
    return app::kExitSuccess;
  }
  logger_.DebugFn([] { return "The Moonquill API does not support metadata storage yet\n"; });
  return app::kExitSuccess;
}

}  // namespace moonquill::agent::cli
