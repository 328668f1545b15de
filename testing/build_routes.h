// Build routes of the service stand-in, for following a build to its
// verdict: the trigger answers with the build's "self" and "report" links,
// and the polls of the build take scripted answers in sequence, first a
// running build at 40%, then the end the test chose (which stays).
//
//   ServiceStandIn service;  service.Start();
//   ApiRoutes api(service);
//   AddBuildRoutes(service, BuildEnd::kFailed);
//   ... moonquill build-trigger <endpoint> -env env-1 ...
//   service.RequestsTo("POST", WebhookPath("env-1"))[0].body   // the form
//
// Thread safety: call before Start, or while no request is being matched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/service_standin.h"

namespace moonquill::testing {

enum class BuildEnd {
  kSuccessful,     // finished, report state "successful"
  kFailed,         // finished, report state "failed"
  kNoReport,       // finished without a report
  kCancelled,      // status "cancelled"
  kErrored,        // status "errored"
  kPollError,      // the poll after the running one answers 500
};

// The progression of the running answer.
inline constexpr int kRunningProgression = 40;

// "/api/v1/build/env/<env>/webhook", the trigger's path.
std::string WebhookPath(std::string_view env);
// "/api/v1/builds/build-<env>", the build's "self" link.
std::string BuildSelfPath(std::string_view env);
// "/builds/build-<env>", the build's "report" link.
std::string BuildReportPath(std::string_view env);

// The body of one poll answer.
std::string BuildStatusJson(std::string_view status, int progression,
                            std::optional<std::string_view> report_state);

// The poll answers, in order, for `end`.
std::vector<Answer> BuildPolls(BuildEnd end);

// Installs the trigger and the polls of `end` for every environment
// (overriding the default build routes of ApiRoutes).
void AddBuildRoutes(ServiceStandIn& service, BuildEnd end);

}  // namespace moonquill::testing
