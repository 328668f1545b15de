#include "testing/service_routes.h"

#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "testing/api_routes.h"

namespace moonquill::testing {

void AddServiceRoutes(ServiceStandIn& service) {
  // Kept for the life of the program: its handlers are installed on
  // `service` and refer to it.
  static std::mutex mu;
  static std::list<std::unique_ptr<ApiRoutes>> kept;
  ApiRoutes* routes;
  {
    std::lock_guard<std::mutex> lock(mu);
    routes = kept.emplace_back(std::make_unique<ApiRoutes>(service)).get();
  }
  // End-to-end runs give the programs this key in a specification file.
  service.Answer("GET", "/_standin/master-public-key",
                 Answer::Json(200, "{\"master-public-key\":\"" + routes->master_key().KeyText() + "\"}"));
  // What left the machine, readable: every decoded upload with its
  // credentials and the gunzipped profile (for the demo and for eyes).
  service.Route("GET", "/_standin/uploads", [routes](const Request&) {
    std::string text;
    int n = 0;
    for (const auto& up : routes->Uploads()) {
      text += "upload " + std::to_string(++n) + ": profile slot " + up.slot + ", basic auth " + up.username + ":" +
              std::string(up.password.size(), '*') + "\n";
      for (const auto& [name, value] : up.fields) text += "  " + name + "=" + value + "\n";
      text += "payload:\n" + up.payload;
      if (!up.payload.empty() && up.payload.back() != '\n') text += "\n";
      text += "\n";
    }
    Answer a = Answer::Status(200);
    a.body = std::move(text);
    return a.WithHeader("Content-Type", "text/plain; charset=utf-8");
  });
}

}  // namespace moonquill::testing
