// The run of moonquill-agent: command line, version, configuration dump,
// validation, registration, and the service from the first fetch of keys
// and specification to the orderly stop.
//
// Thread safety: RealMain runs once, on the start-up task, after
// BlockStopSignals and the definition of the flags; it starts the daemon's
// other tasks and returns once they have posted the final Exit.
#pragma once

#include <string>
#include <vector>

namespace moonquill::agent::server {

class Config;

// The exit code of the run for the arguments (the program name left out).
// Config::Close runs on every way out.
int RealMain(Config& config, const std::vector<std::string>& args);

// "moonquill-agent <version> <os> <arch> <toolchain> <build date>".
std::string VersionText();

}  // namespace moonquill::agent::server
