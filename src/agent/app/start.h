// Start-up of the settings layer and the program-wide objects both programs
// share: the program path, the flag set, the queues between the service
// loop and its tasks, the version texts, and the pruner-ratio check.
//
// Each main calls Start first. The objects below are also built on first
// use, so no start-up order between files matters and tests can use them
// without Start; they are never destroyed.
//
// PublicKeysChan carries the service's public keys record, which belongs to
// the key refresher in this package (public_keys.h, with the refresher). It
// is only forward-declared here: the queue holds shared pointers to a
// published, never-changed record, which needs no complete type, so the
// queue exists from start-up and the refresher defines the record later
// without touching this header.
//
// Thread safety: Start runs once on the main thread before any other task.
// The queues are safe for any thread; GlobalFlagSet is filled by the main
// task only (see flag_set.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent/app/exit.h"
#include "agent/app/flag_set.h"
#include "base/chan.h"
#include "base/error.h"

namespace moonquill::agent::app {

struct PublicKeys;

// Names the logger and the flag set after argv[0], checks the compiled-in
// master key (a broken one ends the program with exit code 1) and applies
// the worker-thread setting.
void Start(int argc, char** argv);

// The program path as given on the command line ("" before Start).
const std::string& ProgramPath();
void SetProgramPath(std::string path);

// The flag set on which both programs define their flags.
FlagSet& GlobalFlagSet();

// A value asks the running service loop or profiling task to stop (a
// hand-over: the sender waits until the loop takes it).
Chan<bool>& ShutdownChan();
// The final Exit of a service loop or profiling run (hand-over).
Chan<Exit>& ExitChan();
// Fresh public keys from the key refresher (hand-over).
Chan<std::shared_ptr<const PublicKeys>>& PublicKeysChan();

// The ratio when 0 < ratio <= 50; else -1 and "<ratio> is not a correct
// pruner ratio configuration value. The value should be in the range
// ]0, 50]".
std::pair<double, Error> ValidatePrunerRatio(double ratio);

// Every task of the programs is a thread of its own and no pool runs them,
// so there is no parallelism to limit: this does nothing, and exists so
// that the start-up reads as it does in the programs' other builds.
void DefineWorkerThreads();

// Version texts: "1.11.0", the system and processor the program was built
// for ("linux", "amd64"), the compiler ("gcc12.2.0") and the build date
// ("2017-03-28T09:34:20+0000", set when the build is configured).
std::string_view Version();
std::string_view BuildOS();
std::string_view BuildArch();
std::string_view Toolchain();
std::string_view BuildDate();
// The four texts after the version, blank-separated, with the version in
// front: "1.11.0 linux amd64 gcc12.2.0 2017-03-28T09:34:20+0000".
std::string VersionFields();

}  // namespace moonquill::agent::app
