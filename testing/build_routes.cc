/*
 * Builds the paths and JSON answers for the build trigger and build status routes and installs
 * them on a service. A POST to an environment's webhook answers 201 with uuid "build-<env>" and
 * self and report links derived from the same environment. GETs of a build take the answers from
 * BuildPolls in sequence.
 */
#include "testing/build_routes.h"

#include "base/json.h"

namespace moonquill::testing {

std::string WebhookPath(std::string_view env) { return "/api/v1/build/env/" + std::string(env) + "/webhook"; }
std::string BuildSelfPath(std::string_view env) { return "/api/v1/builds/build-" + std::string(env); }
std::string BuildReportPath(std::string_view env) { return "/builds/build-" + std::string(env); }

std::string BuildStatusJson(std::string_view status, int progression, std::optional<std::string_view> report_state) {
  // failure_reason is always empty; the status name sits inside a nested "status" object beside a
  // top-level "progression".
  Json doc = {{"status", {{"name", std::string(status)}, {"failure_reason", ""}}}, {"progression", progression}};
  // The "report" object is present only when a state is given, so kNoReport yields a finished
  // build with no report key at all.
  if (report_state) doc["report"] = {{"state", std::string(*report_state)}};
  return doc.dump();
}

std::vector<Answer> BuildPolls(BuildEnd end) {
  // Every sequence starts with one running poll at kRunningProgression; only the second answer
  // depends on `end`.
  std::vector<Answer> polls = {Answer::Json(200, BuildStatusJson("running", kRunningProgression, std::nullopt))};
  switch (end) {
    case BuildEnd::kSuccessful:
      polls.push_back(Answer::Json(200, BuildStatusJson("finished", 100, "successful")));
      break;
    case BuildEnd::kFailed:
      polls.push_back(Answer::Json(200, BuildStatusJson("finished", 100, "failed")));
      break;
    case BuildEnd::kNoReport:
      polls.push_back(Answer::Json(200, BuildStatusJson("finished", 100, std::nullopt)));
      break;
    case BuildEnd::kCancelled:
      // Cancelled and errored builds keep the running progression rather than 100.
      polls.push_back(Answer::Json(200, BuildStatusJson("cancelled", kRunningProgression, std::nullopt)));
      break;
    case BuildEnd::kErrored:
      polls.push_back(Answer::Json(200, BuildStatusJson("errored", kRunningProgression, std::nullopt)));
      break;
    case BuildEnd::kPollError:
      polls.push_back(Answer::Message(500, "build status unavailable"));
      break;
  }
  return polls;
}

void AddBuildRoutes(ServiceStandIn& service, BuildEnd end) {
  service.Route("POST", "/api/v1/build/env/{env}/webhook", [](const Request& r) {
    // The route pattern always supplies "env", so at() finds it; for env "env-1" the links are
    // /api/v1/builds/build-env-1 and /builds/build-env-1.
    const std::string& env = r.params.at("env");
    Json doc = {{"uuid", "build-" + env},
                {"_links", {{"self", {{"href", BuildSelfPath(env)}}}, {"report", {{"href", BuildReportPath(env)}}}}}};
    return Answer::Json(201, doc.dump());
  });
  // The polls are registered on the uuid pattern, not per uuid, so every build shares one scripted
  // sequence.
  service.Script("GET", "/api/v1/builds/{uuid}", BuildPolls(end));
}

}  // namespace moonquill::testing
