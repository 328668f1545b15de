// The routes the stand-in program serves by default: the service's own
// endpoints with answers good enough for an end-to-end run of the built
// programs. Tests that start a ServiceStandIn in-process may add them too,
// then override single routes with Answer or Script.
//
// Thread safety: call before Start, or while no request is being matched.
#pragma once

#include "testing/service_standin.h"

namespace moonquill::testing {

void AddServiceRoutes(ServiceStandIn& service);

}  // namespace moonquill::testing
