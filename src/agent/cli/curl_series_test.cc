/*
 * Tests the curl series end to end, with a shell script named curl put first on PATH. Each test
 * runs realCurl, waits for the Exit code, then checks three things: the argument lists the script
 * recorded, the Collector's counters and the captured log. Tests with several cases call SetUp
 * again per case, because the script numbers its runs by the files already in the record
 * directory.
 */
#include "agent/cli/curl_series.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/app/start.h"
#include "agent/cli/curl_output.h"
#include "agent/http/signature.h"
#include "agent/log/log.h"
#include "testing/temp_dir.h"

namespace moonquill::agent::cli {
namespace {

using moonquill::testing::EnvGuard;
using moonquill::testing::ReadFile;
using moonquill::testing::TempDir;
using namespace std::chrono_literals;

// A curl that records every argument list (one file per run, arguments
// NUL-separated) and answers as FAKE_MODE says. A run numbered FAKE_HOLD
// writes "held" and waits for a file "go" before it answers; the run
// numbered FAKE_ERROR_AT answers with the probe's error header.
constexpr std::string_view kFakeCurl = R"(#!/bin/sh
n=$(( $(ls "$REC_DIR" | wc -l) + 1 ))
printf '%s\0' "$@" > "$REC_DIR/.run"
mv "$REC_DIR/.run" "$REC_DIR/run-$n"
if [ "$n" = "$FAKE_HOLD" ]; then
  : > "$CTL_DIR/held"
  while [ ! -e "$CTL_DIR/go" ]; do sleep 0.02; done
fi
case "$*" in *total_time*) printf 'page%s' "$FAKE_TIMING";; esac
printf '> GET / HTTP/1.1\n> Host: 127.0.0.1\n> \n' >&2
[ "$n" = "${FAKE_ERROR_AT:-}" ] && FAKE_MODE=error
case "$FAKE_MODE" in
  error) printf '< HTTP/1.1 200 OK\n< X-Moonquill-Error: 101 Probe failure\n< \n' >&2 ;;
  none) printf '< HTTP/1.1 200 OK\n< \n' >&2 ;;
  fail) printf 'curl: (7) Failed to connect to 127.0.0.1 port 1\n' >&2; exit 7 ;;
  *) printf '< HTTP/1.1 200 OK\n< X-Moonquill-Response: continue=true&progress=10&wait=0\n< \n' >&2 ;;
esac
)";

class CurlSeriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = std::make_unique<TempDir>();
    rec_ = std::make_unique<TempDir>();
    ctl_ = std::make_unique<TempDir>();
    bin_->WriteFile("curl", kFakeCurl, 0755);
    env_guard_.Set("PATH", bin_->path() + ":/usr/bin:/bin");
    sig_.QueryString = "agentIds=a1&expires=1";
    sig_.signature = "sig";
    // An empty object makes Options a map, so a threshold could be stored, while the missing
    // flag_timespan keeps the timing run off.
    ASSERT_FALSE(sig_.Options.Set(Json::object()));
    logs_ = std::make_unique<log::CaptureLogger>(log::lib::kDebug);
    out_.str("");
    collector_ = std::make_unique<Collector>(logs_->logger());
    Collector& c = *collector_;
    c.Stdout = &out_;
    c.Stderr = &err_;
    c.DiscardStdout = c.DiscardStderr = true;
    // Each run goes through curlAfterRun, whose log lines, such as the probe's error, some tests
    // search for.
    c.AfterFunc = [this](Collector& c) { curlAfterRun(c, logs_->logger(), "https://service.test"); };
  }

  // FAKE_MODE picks the script's answer. extra carries one more variable, such as FAKE_TIMING,
  // FAKE_HOLD or FAKE_ERROR_AT.
  StringList Env(std::string mode, std::string extra = "") {
    StringList env{"PATH=" + bin_->path() + ":/usr/bin:/bin", "REC_DIR=" + rec_->path(), "CTL_DIR=" + ctl_->path(),
                   "FAKE_MODE=" + mode};
    if (!extra.empty()) env.push_back(extra);
    return env;
  }

  // Runs both tasks and gives the Exit code.
  int Run(const StringList& args, StringList env, int samples, std::function<void()> meanwhile = {}) {
    CurlTasks tasks = realCurl(sig_, args, env, samples, *collector_, logs_->logger());
    if (meanwhile) meanwhile();
    auto exit = app::ExitChan().Recv();
    tasks.Join();
    // A missing Exit gives -1, a code no test expects.
    return exit ? exit->Code() : -1;
  }

  std::vector<StringList> Runs() {
    std::vector<StringList> runs;
    // Reads run-1, run-2 and onward until the first missing file, so the list is in run order.
    for (int i = 1;; ++i) {
      auto text = ReadFile(rec_->Path("run-" + std::to_string(i)));
      if (!text.ok()) return runs;
      // The script records $@, which lacks the program name, so "curl" is put first to match the
      // lists given to realCurl.
      StringList args{"curl"};
      std::string_view rest = *text;
      while (!rest.empty()) {
        size_t nul = rest.find('\0');
        args.emplace_back(rest.substr(0, nul));
        // Each argument ends with a NUL, so after the last one rest is empty. Text without a final
        // NUL would become the last argument whole.
        rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
      }
      runs.push_back(std::move(args));
    }
  }

  void WaitForHeld() {
    // Polls up to 3000 times at 10 ms, about 30 s, for the held run to appear.
    for (int i = 0; i < 3000 && !ReadFile(ctl_->Path("held")).ok(); ++i) std::this_thread::sleep_for(10ms);
  }
  void Release() { ctl_->WriteFile("go", ""); }

  EnvGuard env_guard_;
  std::unique_ptr<TempDir> bin_, rec_, ctl_;
  std::unique_ptr<log::CaptureLogger> logs_;
  std::ostringstream out_, err_;
  std::unique_ptr<Collector> collector_;
  http::Signature sig_;
};

TEST_F(CurlSeriesTest, ThreeSamplesAreThreeRunsWithTheArgumentList) {
  // With empty options there is no timing run. Each of the three runs is the query header with
  // aggreg_samples=3, then -s -S -v, then the given arguments unchanged.
  EXPECT_EQ(Run({"curl", "http://127.0.0.1:1/", "-X", "POST"}, Env("continue"), 3), 0);
  StringList want{"curl", "-H", "X-Moonquill-Query: agentIds=a1&expires=1&signature=sig&aggreg_samples=3",
                  "-s", "-S", "-v", "http://127.0.0.1:1/", "-X", "POST"};
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 3u);
  for (const auto& run : runs) EXPECT_EQ(run, want);
  EXPECT_EQ(collector_->Sampled, 3);
  EXPECT_TRUE(collector_->Done);
  EXPECT_EQ(out_.str().find("Preflight"), std::string::npos);
}

TEST_F(CurlSeriesTest, TheTimingRunSetsTheThresholdAndTheFlagIsTurnedOff) {
  ASSERT_FALSE(sig_.Options.Set(Json{{"flag_timespan", 1},
                                     {"timespan_threshold_ratio", 0.5},
                                     {"timespan_threshold_min", 10},
                                     {"timespan_threshold_max", 1000}}));
  // flag_timespan 1 with three samples puts a timing run first, four runs in all. The script
  // prints FAKE_TIMING after "page" when the arguments ask for total_time.
  EXPECT_EQ(Run({"curl", "http://127.0.0.1:1/"}, Env("continue", "FAKE_TIMING=total_time: 0,250s\n"), 3), 0);
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0], (StringList{"curl", "-s", "-S", "-v", "-w", "total_time: %{time_total}s\n",
                                 "http://127.0.0.1:1/"}));
  // The first sampling run still carries flag_timespan=1 beside the threshold; the hook turns the
  // flag off for the two runs after it.
  EXPECT_NE(runs[1][2].find("flag_timespan=1"), std::string::npos) << runs[1][2];
  EXPECT_NE(runs[1][2].find("timespan_threshold=125"), std::string::npos) << runs[1][2];
  for (int i : {2, 3}) {
    EXPECT_NE(runs[i][2].find("flag_timespan=0"), std::string::npos) << runs[i][2];
    EXPECT_EQ(runs[i][2].find("flag_timespan=1"), std::string::npos) << runs[i][2];
  }
  EXPECT_EQ(sig_.Options.GetFloat("timespan_threshold"), 125);
  // The bar is 40 characters wide: all dashes before the timing run, all hashes after it.
  EXPECT_NE(out_.str().find("Preflight: [" + std::string(40, '-') + "] 0/1\r"), std::string::npos);
  EXPECT_NE(out_.str().find("Preflight: [" + std::string(40, '#') + "] 1/1\r"), std::string::npos);
  EXPECT_NE(logs_->str().find("Timespan threshold set to 125.0 ms"), std::string::npos) << logs_->str();
}

TEST_F(CurlSeriesTest, NoTimingRunForOneSample) {
  ASSERT_FALSE(sig_.Options.Set(Json{{"flag_timespan", 1}}));
  // One sample skips the timing run, so the only run starts with the query header, not the timing
  // arguments.
  EXPECT_EQ(Run({"curl", "http://127.0.0.1:1/"}, Env("continue"), 1), 0);
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0][1], "-H");
}

TEST_F(CurlSeriesTest, AnUnreadableTimingIsLoggedAndTheSeriesFollows) {
  ASSERT_FALSE(sig_.Options.Set(Json{{"flag_timespan", 1}}));
  // "none" makes the timing output "pagenone", which cannot be read. The error is logged and both
  // samples still run: three runs with the timing run.
  EXPECT_EQ(Run({"curl", "http://127.0.0.1:1/"}, Env("continue", "FAKE_TIMING=none\n"), 2), 0);
  EXPECT_EQ(Runs().size(), 3u);
  EXPECT_NE(logs_->str().find("ERROR: Error during curl preflight: Could not extract timing: malformated line "
                             "\"pagenone\""),
            std::string::npos)
      << logs_->str();
}

TEST_F(CurlSeriesTest, NoProbeAnswerStopsAndCancels) {
  // Without a response header no sample is made. Sampled 0 is below 3 - 1, so a cancellation run
  // follows.
  EXPECT_EQ(Run({"curl", "http://127.0.0.1:1/"}, Env("none"), 3), 65);
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 2u) << "one sampling run, then the cancellation";
  EXPECT_TRUE(runs[1][2].ends_with("&aggreg_samples=0")) << runs[1][2];
  EXPECT_EQ(collector_->Sampled, 0);
  EXPECT_NE(logs_->str().find("Canceled, notifying."), std::string::npos);
}

TEST_F(CurlSeriesTest, OneSampleWithoutAnswerSendsNoCancellation) {
  // Sampled 0 is not below 1 - 1, so no cancellation is sent.
  EXPECT_EQ(Run({"curl", "http://127.0.0.1:1/"}, Env("none"), 1), 65);
  EXPECT_EQ(Runs().size(), 1u);
}

// A run whose page reports the probe's error made no sample: the series
// stops there, short of its count (the command prints no completion or
// summary), and a cancellation follows when a later run was not sent.
TEST_F(CurlSeriesTest, ARunWithTheProbesErrorIsNoSample) {
  struct Case {
    int samples;
    int error_at;
    int sampled;
    size_t runs;  // the cancellation included
  };
  // Error at run 1 of 3: Sampled 0 < 2, so a cancellation makes 2 runs. At run 2: Sampled 1 < 2,
  // so 3 runs. At run 3: Sampled 2 is not below 2, so no cancellation and 3 runs.
  for (const Case& tc : {
           Case{1, 1, 0, 1},
           Case{3, 3, 2, 3},
           Case{3, 2, 1, 3},
           Case{3, 1, 0, 2},
       }) {
    // Fresh directories restart the script's run count for each case.
    SetUp();
    const std::string what = std::to_string(tc.error_at) + " of " + std::to_string(tc.samples);
    EXPECT_EQ(Run({"curl", "http://127.0.0.1:1/"}, Env("continue", "FAKE_ERROR_AT=" + std::to_string(tc.error_at)),
                  tc.samples),
              65)
        << what;
    EXPECT_EQ(collector_->Sampled, tc.sampled) << what;
    auto runs = Runs();
    ASSERT_EQ(runs.size(), tc.runs) << what;
    // More runs than the failing run's number means the last one is the cancellation.
    if (tc.runs > static_cast<size_t>(tc.error_at)) {
      EXPECT_TRUE(runs.back()[2].ends_with("&aggreg_samples=0")) << what << runs.back()[2];
    }
    EXPECT_NE(logs_->str().find("ERROR: Error while profiling:  101 Probe failure\n"), std::string::npos)
        << logs_->str();
  }
}

TEST_F(CurlSeriesTest, ACurlFailureGivesItsStatus) {
  // curl's exit status 7 becomes the Exit code and stops the series after its first run.
  EXPECT_EQ(Run({"curl", "http://127.0.0.1:1/"}, Env("fail"), 3), 7);
  EXPECT_EQ(Runs().size(), 1u);
  EXPECT_NE(logs_->str().find("ERROR: > GET / HTTP/1.1\n> Host: 127.0.0.1\n> \ncurl: (7) Failed to connect"),
            std::string::npos)
      << logs_->str();
}

TEST_F(CurlSeriesTest, AnInterruptDuringRunTwoOfTenCancelsAndReportsIt) {
  struct Case {
    int signal;
    int code;
  };
  // The code is 128 plus the signal's number: SIGINT gives 130, SIGTERM 143.
  for (const Case& tc : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
    SetUp();
    int code = Run({"curl", "http://127.0.0.1:1/"}, Env("continue", "FAKE_HOLD=2"), 10, [&] {
      WaitForHeld();
      // Sent to the whole process; realCurl subscribed the stop signals before starting the tasks,
      // so the signal task receives it.
      kill(getpid(), tc.signal);
      // The signal task has the interrupt before run 2 ends.
      for (int i = 0; i < 3000 && !collector_->CommandInterrupted.load(); ++i) std::this_thread::sleep_for(10ms);
      Release();
    });
    EXPECT_EQ(code, tc.code);
    auto runs = Runs();
    // Run 2 ends normally after the release and counts as a sample. Sampled 2 is below 10 - 1, so
    // a cancellation follows, and 2 differs from 10, so the series was cut short.
    ASSERT_EQ(runs.size(), 3u) << "two runs, one cancellation";
    EXPECT_TRUE(runs[2][2].ends_with("&aggreg_samples=0")) << runs[2][2];
    EXPECT_EQ(collector_->Sampled, 2);
    EXPECT_EQ(logs_->str().find("Canceled, notifying."), std::string::npos) << "the log is silent after a signal";
  }
}

TEST_F(CurlSeriesTest, AnInterruptDuringTheLastRunSendsNoCancellationAndEndsAsTheRunsWent) {
  // Holding the tenth run puts the interrupt inside the last run.
  int code = Run({"curl", "http://127.0.0.1:1/"}, Env("continue", "FAKE_HOLD=10"), 10, [&] {
    WaitForHeld();
    kill(getpid(), SIGINT);
    for (int i = 0; i < 3000 && !collector_->CommandInterrupted.load(); ++i) std::this_thread::sleep_for(10ms);
    Release();
  });
  // Every sample was taken: the profile is made, no run failed.
  EXPECT_EQ(code, 0);
  // Sampled 10 is not below 9, so there is no cancellation, and equals samples, so the status
  // stays 0.
  EXPECT_EQ(Runs().size(), 10u);
  EXPECT_EQ(collector_->Sampled, 10);
}

TEST(CurlQueryRewrite, EveryOccurrenceOnceAfterTheFirstRun) {
  log::CaptureLogger logs;
  Collector c(logs.logger());
  c.RedefSpec = curlQueryRewrite;
  // "-H" lacks the prefix and is skipped. The next argument has both occurrences rewritten, the
  // one after it none, and env is left as given.
  auto [args, env] = c.RedefSpec(
      c, {"curl", "-H", "X-Moonquill-Query: a=1&flag_timespan=1&b=2&flag_timespan=1", "X-Moonquill-Query: flag_timespan=1"},
      {"E=flag_timespan=1"});
  EXPECT_EQ(args[2], "X-Moonquill-Query: a=1&flag_timespan=0&b=2&flag_timespan=0");
  EXPECT_EQ(args[3], "X-Moonquill-Query: flag_timespan=1") << "only the first query argument";
  EXPECT_EQ(env[0], "E=flag_timespan=1");
  // The first call put defaultRedefSpec back, so this call rewrites nothing.
  auto again = c.RedefSpec(c, {"X-Moonquill-Query: flag_timespan=1"}, {});
  EXPECT_EQ(again.first[0], "X-Moonquill-Query: flag_timespan=1") << "the hook acts once";
}

TEST(InterruptedStatus, OnlyASeriesCutShortWithoutFailure) {
  EXPECT_EQ(InterruptedStatus(0, false, 0), 0);
  EXPECT_EQ(InterruptedStatus(0, true, SIGINT), 130);
  EXPECT_EQ(InterruptedStatus(0, true, SIGTERM), 143);
  // Any non-zero status is kept over the signal's code, even when cut short.
  EXPECT_EQ(InterruptedStatus(65, true, SIGINT), 65);
  EXPECT_EQ(InterruptedStatus(7, false, 0), 7);
}

}  // namespace
}  // namespace moonquill::agent::cli
