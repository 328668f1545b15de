// moonquill-service-standin: the service stand-in as a program, for
// end-to-end tests of the built programs.
//
//   moonquill-service-standin [--port N] [--cert FILE --key FILE]
//
// Prints "listening on <url>" on standard output once it accepts
// connections, serves the default service routes plus the control routes
// under /_standin/, and ends on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/text.h"
#include "testing/service_routes.h"
#include "testing/service_standin.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: moonquill-service-standin [--port N] [--cert FILE --key FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  moonquill::testing::ServiceStandIn::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string value;
    std::string_view name = arg;
    size_t eq = arg.find('=');
    if (eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return Usage();
    }
    if (name == "--port" || name == "-port") {
      auto port = moonquill::ParseInt(value, 10, 32);
      if (!port.ok() || *port < 0 || *port > 65535) return Usage();
      options.port = static_cast<int>(*port);
    } else if (name == "--cert" || name == "-cert") {
      options.cert = value;
    } else if (name == "--key" || name == "-key") {
      options.key = value;
    } else {
      return Usage();
    }
  }

  // Block the signals before any thread starts so that only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  moonquill::testing::ServiceStandIn service(options);
  moonquill::testing::AddServiceRoutes(service);
  service.EnableControlRoutes();
  if (moonquill::Error err = service.Start()) {
    std::fprintf(stderr, "moonquill-service-standin: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", service.url().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  service.Stop();
  return 0;
}
