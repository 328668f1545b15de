/*
 * Program-wide objects are heap-allocated statics, built on first use and never freed, so they do
 * not depend on start-up order and outlive static destruction. Start stores the program path and
 * names the logger and flag set after it. It also builds the three queues on the main thread and
 * ends the process when the compiled-in master key is unusable.
 */
#include "agent/app/start.h"

#include <unistd.h>

#include "agent/app/streams.h"
#include "agent/log/log.h"
#include "agent/sign/sign.h"
#include "base/process.h"

#ifndef MOONQUILL_BUILD_DATE
#define MOONQUILL_BUILD_DATE "1970-01-01T00:00:00+0000"
#endif

namespace moonquill::agent::app {

namespace {

std::string& PathText() {
  static auto* s = new std::string;
  return *s;
}

}  // namespace

void Start(int argc, char** argv) {
  // A missing argv[0] gives an empty path.
  SetProgramPath(argc > 0 && argv[0] ? argv[0] : "");
  log::GlobalLogger().SetName(ProgramPath());
  GlobalFlagSet().Fs().set_name(ProgramPath());
  // Called only to build the queues now, before other tasks can reach them.
  ShutdownChan();
  ExitChan();
  PublicKeysChan();
  DefineWorkerThreads();
  // The message goes to standard error in one raw write, not through the logger, and the process
  // ends with kExitFailure.
  if (Error e = sign::CompiledMasterKeyError()) {
    std::string line = "The compiled-in master public key is unusable: " + e.message() + "\n";
    ssize_t unused = ::write(STDERR_FILENO, line.data(), line.size());
    (void)unused;
    ExitProcess(kExitFailure);
  }
}

const std::string& ProgramPath() { return PathText(); }
void SetProgramPath(std::string path) { PathText() = std::move(path); }

FlagSet& GlobalFlagSet() {
  static auto* set = new FlagSet;
  return *set;
}

Chan<bool>& ShutdownChan() {
  static auto* ch = new Chan<bool>(0);
  return *ch;
}

Chan<Exit>& ExitChan() {
  static auto* ch = new Chan<Exit>(0);
  return *ch;
}

Chan<std::shared_ptr<const PublicKeys>>& PublicKeysChan() {
  static auto* ch = new Chan<std::shared_ptr<const PublicKeys>>(0);
  return *ch;
}

std::pair<double, Error> ValidatePrunerRatio(double ratio) {
  // 0 and negatives fail, 50 passes and 50.5 fails. NaN fails both comparisons and is refused.
  if (ratio > 0 && ratio <= 50) return {ratio, Error()};
  return {-1, Error(FormatNumber(ratio) +
                    " is not a correct pruner ratio configuration value. The value should be in the range ]0, 50]")};
}

void DefineWorkerThreads() {}

std::string_view Version() { return "1.11.0"; }

std::string_view BuildOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string_view Toolchain() {
#if defined(__clang__)
  // Adjacent string literals join at compile time, so no space separates the compiler name from
  // its version text.
  return "clang" __clang_version__;
#elif defined(__GNUC__)
  return "gcc" __VERSION__;
#else
  return "unknown";
#endif
}

std::string_view BuildDate() { return MOONQUILL_BUILD_DATE; }

// Each part is preceded by one blank, giving the version followed by four blank-separated fields.
std::string VersionFields() {
  std::string s(Version());
  for (std::string_view part : {BuildOS(), BuildArch(), Toolchain(), BuildDate()}) {
    s += ' ';
    s += part;
  }
  return s;
}

}  // namespace moonquill::agent::app
