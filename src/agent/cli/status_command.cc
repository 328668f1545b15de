// The status command: the reference profiles of the user's environments as
// one aligned table, grouped by environment.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "agent/app/exit.h"
#include "agent/app/streams.h"
#include "agent/cli/commands.h"
#include "agent/cli/tab_writer.h"
#include "agent/http/client_service.h"
#include "agent/log/log.h"
#include "base/text.h"

namespace moonquill::agent::cli {

namespace {

// "2017-03-28 09:34:20", in the zone the service gave with the time; ""
// when the service sent none.
std::string UpdateTime(const http::Time& t) {
  if (!t.set) return "";
  const std::string s = t.String();  // 2017-03-28T09:34:20+0000
  return s.substr(0, 10) + " " + s.substr(11, 8);
}

// One slot's row; a slot whose metadata or status the service left out
// (or sent as null) gets empty cells. The service's texts are shown with
// their control characters made visible, which also keeps them from
// breaking the table's cells and rows.
std::string Row(const http::ProfileSlot& slot) {
  std::string name, reason, updated;
  if (slot.Metadata && slot.Metadata->Status) {
    const http::ProfileStatus& st = *slot.Metadata->Status;
    name = ForTerminal(st.Name);
    reason = ForTerminal(st.FailureReason);
    updated = UpdateTime(st.UpdatedAt);
  }
  return fmt::format("{:9d}   {} \t{} \t{} \t{} \n", slot.Number, ForTerminal(slot.Title()), name, reason, updated);
}

}  // namespace

int cmdStatus(Config& config) {
  if (int code = config.Validate()) return code;
  log::Logger& logger = config.logger();

  auto tokens = config.Api()->CollabTokens();
  if (!tokens.ok()) {
    logger.Errorf("Impossible to retrieve profile slots from API. {}\n", ForTerminal(tokens.error().message()));
    return app::kExitIOError;
  }
  std::vector<http::CollabToken> envs = std::move(tokens->CollabTokens);
  const bool one_env = !config.TargetedEnv.empty();
  if (one_env) {
    EnvChoice choice = config.EnvExists(envs);
    if (choice.code != 0) return choice.code;
    if (!choice.env || choice.env->ProfileSlots.empty()) {
      logger.Error("No reference profiles for this environment.");
      return app::kExitIOError;
    }
    envs = {std::move(*choice.env)};
  }
  const bool headings = !one_env && envs.size() > 1;

  TabWriter w(app::OutputWriter());
  w << "Reference   Label\tStatus\tFailure reason\tUpdated at\n";
  for (const auto& env : envs) {
    if (env.ProfileSlots.empty()) continue;
    if (headings) w << ForTerminal(env.Title()) << ":\n";
    int rows = 0;
    for (const auto& slot : env.ProfileSlots) {
      if (slot.IsNoReference() || slot.IsForNewReference()) continue;
      w << Row(slot);
      ++rows;
    }
    if (!one_env && rows == 0) w << fmt::format("{:>9}\n", "Empty");
  }
  w.Flush();
  return app::kExitSuccess;
}

std::unique_ptr<Command> NewStatusCommand(Config&) {
  auto c = std::make_unique<command>();
  c->name = "status";
  c->description = "Print reference profiles status";
  c->help = c->description;
  c->fn = cmdStatus;
  return c;
}

}  // namespace moonquill::agent::cli
