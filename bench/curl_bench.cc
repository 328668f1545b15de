// The curl command's client side, against a local page: what one sample
// costs the client beyond curl's own transfer time (start of the child,
// capture of its output, reading its verbose output), as median and p99
// over 100 samples; the same for a child that does nothing, for scale;
// and a curl that only prints its version (curl's own start-up, which the
// first figure includes); and the client's peak resident memory while curl downloads a 500 MB
// body through the collector.
//
//   build/release/bench/curl_bench [samples] [body bytes]
//
// Needs curl on PATH. Prints one line per figure.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/cli/collector.h"
#include "agent/cli/curl_output.h"
#include "agent/log/log.h"
#include "base/text.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

using namespace moonquill;
namespace cli = moonquill::agent::cli;
namespace alog = moonquill::agent::log;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kPageServer = PAGE_SERVER_BINARY;

std::unique_ptr<moonquill::testing::ChildProcess> StartPage(const std::string& mode, const std::string& size,
                                                            std::string* url) {
  auto p = std::make_unique<moonquill::testing::ChildProcess>(
      std::vector<std::string>{kPageServer, "--mode", mode, "--size", size}, std::vector<std::string>{});
  if (!p->Start() || !p->WaitForOut("\n")) std::abort();
  std::string out = p->Out();
  size_t at = out.find("listening on ");
  *url = out.substr(at + 13, out.find('\n', at) - at - 13);
  return p;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

cli::StringList Env() {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
}

}  // namespace

int main(int argc, char** argv) {
  int samples = argc > 1 ? std::atoi(argv[1]) : 100;
  std::string body = argc > 2 ? argv[2] : "500000000";
  alog::CaptureLogger logs(alog::lib::kError);
  std::string url;
  auto page = StartPage("continue", "0", &url);

  // Overhead per sample: wall time of one collector run with the after-run
  // check, less curl's own time_total.
  std::vector<double> overhead_ms, noop_ms, curl_start_ms;
  for (int i = 0; i < samples + 1; ++i) {
    cli::Collector c(logs.logger());
    c.DiscardStdout = c.DiscardStderr = true;
    c.AfterFunc = [&](cli::Collector& c) { cli::curlAfterRun(c, logs.logger(), "http://127.0.0.1"); };
    cli::StringList args = cli::getCurlArgs({"curl", url + "/"}, "a=1&signature=s", samples);
    args.insert(args.begin() + 6, {"-w", "total_time: %{time_total}s\n"});
    auto start = Clock::now();
    c.Collect(args, Env(), 1);
    double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto curl_time = cli::readCurlOutputForTiming(c.CommandOut.View(), "total_time:");
    if (c.stopped || !curl_time.ok()) {
      std::fprintf(stderr, "sample %d failed: %s\n", i, logs.str().c_str());
      return 1;
    }
    if (i == 0) continue;  // warm-up
    overhead_ms.push_back(wall - std::chrono::duration<double, std::milli>(*curl_time).count());
  }
  for (int i = 0; i < samples; ++i) {
    cli::Collector c(logs.logger());
    auto start = Clock::now();
    c.Collect({"true"}, Env(), 1);
    noop_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  for (int i = 0; i < samples; ++i) {
    cli::Collector c(logs.logger());
    auto start = Clock::now();
    c.Collect({"curl", "--version"}, Env(), 1);
    curl_start_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("overhead per sample beyond curl's time_total: median %.2f ms, p99 %.2f ms (%d samples)\n",
              Percentile(overhead_ms, 0.5), Percentile(overhead_ms, 0.99), samples);
  std::printf("a child that does nothing, for scale: median %.2f ms, p99 %.2f ms\n", Percentile(noop_ms, 0.5),
              Percentile(noop_ms, 0.99));
  std::printf("curl --version, curl's own start and exit: median %.2f ms, p99 %.2f ms\n",
              Percentile(curl_start_ms, 0.5), Percentile(curl_start_ms, 0.99));
  page->Signal(SIGTERM);
  page->Wait();

  // Peak memory while curl downloads a large body through the collector.
  auto big = StartPage("big", body, &url);
  long before = PeakRssKiB();
  cli::Collector c(logs.logger());
  c.DiscardStdout = c.DiscardStderr = true;
  c.AfterFunc = [&](cli::Collector& c) { cli::curlAfterRun(c, logs.logger(), "http://127.0.0.1"); };
  auto start = Clock::now();
  c.Collect(cli::getCurlArgs({"curl", url + "/"}, "a=1&signature=s", 1), Env(), 1);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  long after = PeakRssKiB();
  std::printf("download of %s bytes: %.1f s, CommandOut kept %zu of %zu bytes, peak RSS %ld KiB before, %ld KiB after\n",
              body.c_str(), secs, c.CommandOut.View().size(), c.CommandOut.Written(), before, after);
  if (c.stopped) std::printf("the run was stopped: %s\n", logs.str().c_str());
  big->Signal(SIGTERM);
  big->Wait();
  return 0;
}
