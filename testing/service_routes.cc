#include "testing/service_routes.h"

namespace moonquill::testing {

// The agent-API and client-API routes are added here as their client sides
// are built.
void AddServiceRoutes(ServiceStandIn& service) { (void)service; }

}  // namespace moonquill::testing
