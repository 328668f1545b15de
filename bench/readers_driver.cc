// Reads one given file the way the programs do and prints its throughput and
// the process's peak resident memory, so that figures can be set beside
// those of other tools (node, php, callgrind_annotate, pt-fingerprint) run on
// the very same file.
//
//   readers_driver [-o OUT] callgrind|xhprof|v8|native FILE
//       opens FILE, names its kind with GuessFormat (which must agree with
//       the one asked for) and reads it with that kind's reader into a new
//       profile; -o writes the profile in the native format to OUT.
//   readers_driver [-o OUT] sql FILE
//       one SQL statement per line, each given to anonymizeArgument as a
//       call name holds it (escaped); -o writes one result per line.
//   readers_driver wide EVENTS CALLERS CALLEES OUT
//       writes to OUT a callgrind file of EVENTS events in which CALLERS
//       functions each call the same CALLEES functions (wide_callgrind.h),
//       for measuring what such a file costs a program that reads it.
//   readers_driver xdebug LOOPS OUT
//       writes to OUT the callgrind file Xdebug writes for a PHP script
//       run LOOPS times (xdebug_callgrind.h; 400 make about 8 MB), to
//       time the reader on it beside builds of other versions.
//   readers_driver chain EVENTS FUNCTIONS OUT
//       writes to OUT a valgrind file of a chain of FUNCTIONS calls over
//       EVENTS events (valgrind_callgrind.h; 215000 make about 16 MB), for
//       the memory and time of a program that converts it.
//
// Prints one line: bytes or statements, seconds, MB/s or statements/s, and
// the peak resident memory, also as a multiple of the file's size. The time
// runs from opening the file to the last statement or the read profile,
// file reading included.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/graph/anonymizer.h"
#include "agent/graph/callgrind_reader.h"
#include "agent/graph/chrome_cpu_reader.h"
#include "agent/graph/file_format.h"
#include "agent/graph/native_format.h"
#include "agent/graph/profile.h"
#include "agent/graph/xhprof_reader.h"
#include "valgrind_callgrind.h"
#include "wide_callgrind.h"
#include "xdebug_callgrind.h"

namespace {

using namespace moonquill;
using namespace moonquill::agent::graph;
using Clock = std::chrono::steady_clock;

int Usage() {
  std::fputs("usage: readers_driver [-o OUT] callgrind|xhprof|v8|native|sql FILE\n"
             "       readers_driver wide EVENTS CALLERS CALLEES OUT\n"
             "       readers_driver xdebug LOOPS OUT\n"
             "       readers_driver chain EVENTS FUNCTIONS OUT\n",
             stderr);
  return 2;
}

double PeakResidentMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// User and system time of the process so far: on a busy machine the wall
// time also counts the waits for a core.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool WriteOut(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "readers_driver: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

void Report(std::string_view mode, const std::string& path, double bytes, double seconds, double cpu) {
  const double mb = bytes / 1e6;
  const double peak = PeakResidentMB();
  std::printf("%.*s %s: %.2f MB in %.3f s = %.1f MB/s (cpu %.3f s = %.1f MB/s), peak resident %.1f MB (%.2fx the file)\n",
              static_cast<int>(mode.size()), mode.data(), path.c_str(), mb, seconds, mb / seconds, cpu, mb / cpu,
              peak, peak * 1024 * 1024 / bytes);
}

// When a run began, on both clocks.
struct Start {
  Clock::time_point wall = Clock::now();
  double cpu = CpuSeconds();
  double WallSeconds() const { return std::chrono::duration<double>(Clock::now() - wall).count(); }
  double CpuSecondsSince() const { return CpuSeconds() - cpu; }
};

int CannotOpen(const std::string& path) {
  std::fprintf(stderr, "readers_driver: cannot open %s\n", path.c_str());
  return 1;
}

int RunSql(const std::string& path, const std::string& out_path) {
  const Start start;
  std::ifstream in(path, std::ios::binary);
  if (!in) return CannotOpen(path);
  std::string line;
  std::string results;
  size_t statements = 0;
  size_t bytes = 0;
  size_t checksum = 0;
  while (std::getline(in, line)) {
    bytes += line.size() + 1;
    if (line.empty()) continue;
    std::string out = anonymizeArgument(espaceArgValue(line));
    checksum += out.size();
    ++statements;
    if (!out_path.empty()) {
      results += out;
      results += '\n';
    }
  }
  const double seconds = start.WallSeconds();
  const double cpu = start.CpuSecondsSince();
  if (!out_path.empty() && !WriteOut(out_path, results)) return 1;
  const double peak = PeakResidentMB();
  const double count = static_cast<double>(statements);
  std::printf("sql %s: %zu statements (%.2f MB) in %.3f s = %.0f statements/s (cpu %.3f s = %.0f statements/s, "
              "%.2f us each), peak resident %.1f MB, output %zu bytes\n",
              path.c_str(), statements, static_cast<double>(bytes) / 1e6, seconds, count / seconds, cpu,
              count / cpu, cpu * 1e6 / count, peak, checksum);
  return 0;
}

int RunReader(std::string_view mode, const std::string& path, const std::string& out_path) {
  FileFormat want = mode == "callgrind" ? FileFormatCallgrind
                    : mode == "xhprof"  ? FileFormatXHProf
                    : mode == "v8"      ? FileFormatChromeCPUProfile
                                        : FileFormatMoonquill;
  const Start start;
  std::ifstream in(path, std::ios::binary);
  if (!in) return CannotOpen(path);
  GuessedFormat guess = GuessFormat(in);
  if (guess.error) {
    std::fprintf(stderr, "readers_driver: %s: %s\n", path.c_str(), guess.error.message().c_str());
    return 1;
  }
  if (guess.format != want) {
    std::fprintf(stderr, "readers_driver: %s is %s, not %s\n", path.c_str(), String(guess.format).c_str(),
                 String(want).c_str());
    return 1;
  }
  Profile profile = NewProfile();
  Error err;
  switch (want) {
    case FileFormatCallgrind:
      err = DecodeValgrindReader(*guess.reader, profile);
      break;
    case FileFormatXHProf:
      err = DecodeXHProf(*guess.reader, profile);
      break;
    case FileFormatChromeCPUProfile:
      err = DecodeChromeCPU(*guess.reader, profile, path);
      break;
    default:
      err = UnmarshallReader(*guess.reader, profile, nullptr);
      break;
  }
  const double seconds = start.WallSeconds();
  const double cpu = start.CpuSecondsSince();
  std::error_code size_error;
  const double bytes = static_cast<double>(std::filesystem::file_size(path, size_error));
  // A failed read leaves in the profile what it had added; -o still shows it.
  if (err) std::fprintf(stderr, "readers_driver: %s: %s\n", path.c_str(), err.message().c_str());
  if (!out_path.empty()) {
    auto text = Marshall(profile);
    if (!text.ok()) {
      std::fprintf(stderr, "readers_driver: %s: %s\n", path.c_str(), text.error().message().c_str());
      return 1;
    }
    if (!WriteOut(out_path, *text)) return 1;
  }
  if (err) return 1;
  Report(mode, path, bytes, seconds, cpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string out_path;
  if (args.size() >= 2 && args[0] == "-o") {
    out_path = std::string(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() == 5 && args[0] == "wide") {
    const auto number = [](std::string_view text) { return std::stoi(std::string(text)); };
    const std::string text = moonquill::bench::WideCallgrind(static_cast<size_t>(number(args[1])), number(args[2]),
                                                             number(args[3]));
    return WriteOut(std::string(args[4]), text) ? 0 : 1;
  }
  if (args.size() == 4 && args[0] == "chain") {
    const auto number = [](std::string_view text) { return std::stoi(std::string(text)); };
    const std::string text = moonquill::bench::ValgrindChain(static_cast<size_t>(number(args[1])), number(args[2]));
    return WriteOut(std::string(args[3]), text) ? 0 : 1;
  }
  if (args.size() == 3 && args[0] == "xdebug") {
    const std::string text = moonquill::bench::XdebugCallgrind(std::stoi(std::string(args[1])));
    return WriteOut(std::string(args[2]), text) ? 0 : 1;
  }
  if (args.size() != 2) return Usage();
  const std::string_view mode = args[0];
  const std::string path(args[1]);
  if (mode == "sql") return RunSql(path, out_path);
  if (mode == "callgrind" || mode == "xhprof" || mode == "v8" || mode == "native") {
    return RunReader(mode, path, out_path);
  }
  return Usage();
}
