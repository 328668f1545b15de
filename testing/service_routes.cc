#include "testing/service_routes.h"

#include <list>
#include <memory>
#include <mutex>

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
}

}  // namespace moonquill::testing
