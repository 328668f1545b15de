/*
 * Tests the repeated-run collector, its capture buffer and LookPath. Most series use FakeRunner,
 * which records each run's arguments, replays scripted (error, status) pairs and can act from
 * inside a run through its meanwhile hook. Real runs start the program named by kChild with step
 * arguments such as "out:", "env" or "fds", whose printed results land in CommandOut for
 * comparison. Signal tests change this process's own dispositions and mask and put them back, and
 * some of them take seconds because they wait out kStopGrace or kInterruptNotice.
 */
#include "agent/cli/collector.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/log/log.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace moonquill::agent::cli {
namespace {

using namespace std::chrono_literals;

// The program of every real run; each later argument is one step it carries out in order.
const std::string kChild = COLLECTOR_CHILD;

// The 40-cell bar the collector draws: for run k of n it has 40*k/n cells filled, rounded down, so
// 1/3 gives 13, 2/3 gives 26 and 3/3 gives 40.
std::string Bar(int filled) { return std::string(filled, '#') + std::string(40 - filled, '-'); }

// Members are built in declaration order, so logs exists before c takes its logger; debug level
// lets the "DEBUG: Ignoring error" lines show in logs.str().
struct Fixture {
  log::CaptureLogger logs{log::lib::kDebug};
  std::ostringstream out, err;
  Collector c{logs.logger()};
  Fixture() {
    c.Stdout = &out;
    c.Stderr = &err;
  }
};

// Counts the runs and gives the scripted results.
class FakeRunner : public Runner {
 public:
  // Indexed by run number minus one; a run past the end of this list succeeds with status 0.
  std::vector<std::pair<Error, int>> results;
  std::vector<StringList> seen;
  // Called inside Run, before it returns, so whatever it does happens while the collector still
  // counts the run as going on.
  std::function<void(size_t run)> meanwhile;  // while run number `run` goes on
  // After the push, seen.size() is the 1-based number of the current run, used for meanwhile, the
  // "run N" output and the result lookup.
  std::pair<Error, int> Run(ChildCommand& cmd) override {
    seen.push_back(cmd.args);
    if (meanwhile) meanwhile(seen.size());
    cmd.stdout_writer("run " + std::to_string(seen.size()));
    if (seen.size() <= results.size()) return results[seen.size() - 1];
    return {Error(), 0};
  }
};

// With n = 1 the child's streams go to the console as well as to the buffers, and no bar is drawn.
TEST(Collector, OneRunCopiesTheOutputAndDrawsNoBar) {
  Fixture f;
  EXPECT_EQ(f.c.Collect({kChild, "out:hello", "err:oops"}, {}, 1), 1);
  EXPECT_EQ(f.out.str(), "hello");
  EXPECT_EQ(f.err.str(), "oops");
  EXPECT_EQ(f.c.CommandOut.String(), "hello");
  EXPECT_EQ(f.c.CommandErr.String(), "oops");
  EXPECT_TRUE(f.c.Done);
  EXPECT_EQ(f.c.Sampled, 1);
  EXPECT_EQ(f.c.CommandStatus, 0);
  EXPECT_FALSE(f.c.CommandErrored);
}

// The discard flags only keep the console quiet; CommandOut and CommandErr still get every chunk.
TEST(Collector, DiscardFlagsKeepTheBuffers) {
  Fixture f;
  f.c.DiscardStdout = true;
  f.c.DiscardStderr = true;
  f.c.Collect({kChild, "out:hello", "err:oops"}, {}, 1);
  EXPECT_EQ(f.out.str(), "");
  EXPECT_EQ(f.err.str(), "");
  EXPECT_EQ(f.c.CommandOut.String(), "hello");
  EXPECT_EQ(f.c.CommandErr.String(), "oops");
}

// AfterFunc runs after each run, so drawn_before[k] is the console as it stood after run k+1: each
// bar line is already there, and the last one ends with "\r" and no newline.
TEST(Collector, ThreeRunsDrawTheBarBeforeEachRun) {
  Fixture f;
  std::vector<std::string> drawn_before;
  f.c.AfterFunc = [&](Collector&) { drawn_before.push_back(f.out.str()); };
  EXPECT_EQ(f.c.Collect({kChild, "out:x"}, {}, 3), 3);
  std::string d1 = "Profiling: [" + Bar(13) + "] 1/3\r";
  std::string d2 = "Profiling: [" + Bar(26) + "] 2/3\r";
  std::string d3 = "Profiling: [" + Bar(40) + "] 3/3\r";
  EXPECT_EQ(f.out.str(), d1 + d2 + d3) << "the child's output stays out of the console";
  ASSERT_EQ(drawn_before.size(), 3u);
  EXPECT_EQ(drawn_before[0], d1);
  EXPECT_EQ(drawn_before[1], d1 + d2);
  EXPECT_EQ(f.c.CommandOut.String(), "x");
  EXPECT_TRUE(f.c.Done);
  EXPECT_EQ(f.c.Sampled, 3);
}

// Collect returns n itself when nothing stopped the series, so -2 comes back as -2 without any
// run.
TEST(Collector, NoRunForZeroOrLess) {
  for (int n : {0, -2}) {
    Fixture f;
    auto fake = std::make_shared<FakeRunner>();
    f.c.Runner = fake;
    EXPECT_EQ(f.c.Collect({"x"}, {}, n), n);
    EXPECT_TRUE(fake->seen.empty());
    EXPECT_EQ(f.out.str(), "");
    EXPECT_FALSE(f.c.Done);
  }
}

// A child that died of a stop signal most often shares it with the client,
// whose own notice of it may come a little later: the series waits for that
// notice before it judges the run, and starts no further run after it.
TEST(Collector, AChildEndedByAStopSignalWaitsForTheClientsNotice) {
  // status is what the runner reports for run 1; notice says whether Interrupt reaches the
  // collector shortly after that run.
  struct Case {
    int status;
    bool notice;  // the client got the signal too
    size_t runs;
    int command_status;
  };
  // With a notice the interrupt decides: one run, status left at 0. Without one, after waiting
  // kInterruptNotice (about 2 s) the run counts as failed with 128 + SIGTERM and runs 2 and 3
  // still happen.
  for (const Case& tc : {Case{128 + SIGINT, true, 1, 0}, Case{128 + SIGTERM, true, 1, 0},
                         Case{128 + SIGTERM, false, 3, 128 + SIGTERM}}) {
    Fixture f;
    auto fake = std::make_shared<FakeRunner>();
    fake->results = {{Error("signal: killed"), tc.status}};
    // Declared outside the lambda so it can be joined once Collect has returned; its 50 ms sleep
    // makes Interrupt arrive only after Run has returned.
    std::thread notice;
    fake->meanwhile = [&](size_t run) {
      if (run != 1 || !tc.notice) return;
      // Comes after the run has ended.
      notice = std::thread([&] {
        std::this_thread::sleep_for(50ms);
        f.c.Interrupt();
      });
    };
    f.c.Runner = fake;
    f.c.Collect({"x"}, {}, 3);
    if (notice.joinable()) notice.join();
    EXPECT_EQ(fake->seen.size(), tc.runs) << tc.status << tc.notice;
    EXPECT_EQ(f.c.CommandStatus, tc.command_status) << tc.status << tc.notice;
  }
}

// The failed second run sets CommandErrored and status 2 but leaves Sampled at 1; the third
// succeeds, clears CommandErrored, keeps status 2 and makes Sampled 3.
TEST(Collector, AFailedRunSetsTheStatusAndTheSeriesGoesOn) {
  Fixture f;
  std::vector<std::tuple<bool, int, int>> seen;  // errored, status, sampled
  f.c.AfterFunc = [&](Collector& c) { seen.emplace_back(c.CommandErrored, c.CommandStatus, c.Sampled); };
  auto fake = std::make_shared<FakeRunner>();
  fake->results = {{Error(), 0}, {Error("exit status 2"), 2}, {Error(), 0}};
  f.c.Runner = fake;
  EXPECT_EQ(f.c.Collect({"x"}, {}, 3), 3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_tuple(false, 0, 1));
  EXPECT_EQ(seen[1], std::make_tuple(true, 2, 1));
  EXPECT_EQ(seen[2], std::make_tuple(false, 2, 3)) << "the status stays until a run changes it";
  // With a bar on the console the logged error starts with "\r\n"; the one-run case below logs it
  // without.
  EXPECT_NE(f.logs.str().find("ERROR: \r\nError while running command: exit status 2"), std::string::npos)
      << f.logs.str();
}

TEST(Collector, ARealFailedRunAndIgnoreExitStatus) {
  struct Case {
    bool ignore;
    bool errored;
    int status;
    int sampled;
    std::string log;
  };
  for (const Case& tc : {Case{false, true, 2, 0, "ERROR: Error while running command: exit status 2"},
                         Case{true, false, 0, 1, "DEBUG: Ignoring error while running command: exit status 2"}}) {
    Fixture f;
    f.c.IgnoreExitStatus = tc.ignore;
    // Preset to 7 to show a run overwrites the status: 2 when the failure counts, 0 when it is
    // ignored.
    f.c.CommandStatus = 7;
    f.c.Collect({kChild, "exit:2"}, {}, 1);
    EXPECT_EQ(f.c.CommandErrored, tc.errored);
    EXPECT_EQ(f.c.CommandStatus, tc.status);
    EXPECT_EQ(f.c.Sampled, tc.sampled);
    EXPECT_TRUE(f.c.Done);
    EXPECT_NE(f.logs.str().find(tc.log), std::string::npos) << f.logs.str();
  }
}

TEST(Collector, AProgramThatCannotStartIsAFailureWithStatusZero) {
  Fixture f;
  // Preset to 9: a program that cannot start gives status 0 and is still a failure that does not
  // count as a sample.
  f.c.CommandStatus = 9;
  f.c.Collect({"moonquill-no-such-program-here"}, {}, 1);
  EXPECT_TRUE(f.c.CommandErrored);
  EXPECT_EQ(f.c.CommandStatus, 0);
  EXPECT_EQ(f.c.Sampled, 0);
  EXPECT_NE(f.logs.str().find("exec: \"moonquill-no-such-program-here\": executable file not found in $PATH"),
            std::string::npos)
      << f.logs.str();
}

// Stop(false) from the hook after run 2 of 5: Collect returns the 2 runs started, Done stays false
// and the status stays 0.
TEST(Collector, AHookStoppingAfterRunTwoOfFive) {
  Fixture f;
  auto fake = std::make_shared<FakeRunner>();
  f.c.Runner = fake;
  f.c.AfterFunc = [](Collector& c) {
    if (c.Sampled == 2) c.Stop(false);
  };
  EXPECT_EQ(f.c.Collect({"x"}, {}, 5), 2);
  EXPECT_FALSE(f.c.Done);
  EXPECT_EQ(fake->seen.size(), 2u);
  EXPECT_EQ(f.c.CommandStatus, 0);
}

// Stop(true) sets status 65; Interrupt sets stopped and CommandInterrupted but leaves the status
// at 0, and a later Collect starts no run and returns 0.
TEST(Collector, StopAsFailureAndInterrupt) {
  Fixture f;
  f.c.Stop(true);
  EXPECT_TRUE(f.c.stopped);
  EXPECT_EQ(f.c.CommandStatus, 65);
  Fixture g;
  g.c.Interrupt();
  EXPECT_TRUE(g.c.stopped);
  EXPECT_TRUE(g.c.CommandInterrupted);
  EXPECT_EQ(g.c.CommandStatus, 0);
  auto fake = std::make_shared<FakeRunner>();
  g.c.Runner = fake;
  EXPECT_EQ(g.c.Collect({"x"}, {}, 3), 0);
  EXPECT_TRUE(fake->seen.empty());
}

// RunOnce uses only the hook it is given and puts the installed one back for the next Collect.
TEST(Collector, RunOnceRestoresTheHook) {
  Fixture f;
  auto fake = std::make_shared<FakeRunner>();
  f.c.Runner = fake;
  int installed = 0, once = 0;
  f.c.AfterFunc = [&](Collector&) { ++installed; };
  f.c.RunOnce({"x"}, {}, [&](Collector&) { ++once; });
  EXPECT_EQ(once, 1);
  EXPECT_EQ(installed, 0);
  f.c.Collect({"x"}, {}, 1);
  EXPECT_EQ(installed, 1);
  EXPECT_EQ(once, 1);
}

// RedefSpec gets the arguments of the run before, so its additions pile up: run 3 sees "after-1"
// and "after-2", each added with the Sampled of the run that had just ended.
TEST(Collector, RedefSpecGivesTheNextRunItsArguments) {
  Fixture f;
  auto fake = std::make_shared<FakeRunner>();
  f.c.Runner = fake;
  f.c.RedefSpec = [](Collector& c, StringList args, StringList env) {
    args.push_back("after-" + std::to_string(c.Sampled));
    return std::make_pair(std::move(args), std::move(env));
  };
  f.c.Collect({"x"}, {}, 3);
  ASSERT_EQ(fake->seen.size(), 3u);
  EXPECT_EQ(fake->seen[0], (StringList{"x"}));
  EXPECT_EQ(fake->seen[2], (StringList{"x", "after-1", "after-2"}));
}

// An empty list gives the child no variable at all, so "env" prints nothing.
TEST(Collector, TheChildGetsExactlyTheGivenEnvironment) {
  Fixture f;
  f.c.Collect({kChild, "env"}, {"A=1", "B=two words"}, 1);
  EXPECT_EQ(f.c.CommandOut.String(), "A=1\nB=two words\n");
  Fixture g;
  g.c.Collect({kChild, "env"}, {}, 1);
  EXPECT_EQ(g.c.CommandOut.String(), "");
}

// A descriptor at 3 or above without close-on-exec; the child lists only 0, 1 and 2 (it skips the
// one its directory listing opened).
TEST(Collector, NoDescriptorOfTheClientReachesTheChild) {
  // One descriptor opened the careless way, without close-on-exec.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  Fixture f;
  f.c.Collect({kChild, "fds"}, {}, 1);
  close(leaky);
  EXPECT_EQ(f.c.CommandOut.String(), "0\n1\n2\n");
}

// SIGUSR1 ignored and SIGUSR2 blocked here, after the client started; the child must still report
// no blocked and no ignored signal. Both are restored before the checks.
TEST(Collector, TheChildGetsAnEmptyMaskAndDefaultDispositions) {
  struct sigaction ign = {}, old = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ign, &old);
  sigset_t set, old_mask;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, &old_mask);
  Fixture f;
  f.c.Collect({kChild, "signals"}, {}, 1);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(f.c.CommandOut.String(), "mask:0\nignored:0\n");
}

// A null Stdin gives the child an empty input: "cat" copies nothing and the run succeeds.
TEST(Collector, StandardInputFromAStream) {
  Fixture f;
  std::istringstream in("typed ahead\n");
  f.c.Stdin = &in;
  f.c.Collect({kChild, "cat"}, {}, 1);
  EXPECT_EQ(f.c.CommandOut.String(), "typed ahead\n");
  Fixture g;  // no input at all: the child reads an empty stream
  g.c.Collect({kChild, "cat"}, {}, 1);
  EXPECT_EQ(g.c.CommandOut.String(), "");
  EXPECT_FALSE(g.c.CommandErrored);
}

// Polls for the pidfile up to 3000 × 10 ms; the pidfile step renames a finished temp file into
// place, so a non-empty read holds the whole number.
TEST(Collector, AnInterruptEndsTheChildButNotTheClient) {
  // A program started in the background by a shell inherits SIGINT ignored:
  // the test sets the disposition it expects back, and restores the one it
  // found.
  struct sigaction dfl = {}, found = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGINT, &dfl, &found);
  moonquill::testing::TempDir dir;
  std::string pidfile = dir.Path("pid");
  Fixture f;
  std::thread console([&] {
    for (int i = 0; i < 3000; ++i) {
      auto pid = moonquill::testing::ReadFile(pidfile);
      if (pid.ok() && !pid->empty()) {
        // What a console's Ctrl-C does: the child and the client alike.
        kill(std::stoi(*pid), SIGINT);
        // The client catches SIGINT during the run, so this signal ends neither the test process
        // nor the series.
        kill(getpid(), SIGINT);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  f.c.Collect({kChild, "pidfile:" + pidfile, "sleep:60000", "out:not reached"}, {}, 1);
  console.join();
  EXPECT_TRUE(f.c.CommandErrored);
  EXPECT_EQ(f.c.CommandStatus, 128 + SIGINT);
  EXPECT_EQ(f.c.CommandOut.String(), "");
  EXPECT_NE(f.logs.str().find("Error while running command: signal: interrupt"), std::string::npos) << f.logs.str();
  // Once the child has ended, SIGINT has its earlier disposition again.
  struct sigaction now = {};
  // Puts back the found disposition and, in the same call, reads the one the runner left, which
  // must be the SIG_DFL set above.
  sigaction(SIGINT, &found, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// Waits for the child to write its process id to `pidfile`; 0 after a
// generous while.
pid_t WaitForPid(const std::string& pidfile) {
  for (int i = 0; i < 3000; ++i) {
    auto pid = moonquill::testing::ReadFile(pidfile);
    if (pid.ok() && !pid->empty()) return std::stoi(*pid);
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// The status is 128 plus the signal that ended the child: SIGTERM and SIGINT are passed on as they
// came; the child that ignores them is killed after kStopGrace, giving 128 + SIGKILL.
TEST(Collector, ASignalAnotherProcessSendsTheClientReachesTheChild) {
  // A supervisor that signals the client alone; a child that ignores the
  // signal is killed once it has had its time to end.
  struct Case {
    int signal;
    bool ignores;
    int status;
  };
  for (const Case& tc : {Case{SIGTERM, false, 128 + SIGTERM}, Case{SIGINT, false, 128 + SIGINT},
                         Case{SIGTERM, true, 128 + SIGKILL}}) {
    moonquill::testing::TempDir dir;
    std::string pidfile = dir.Path("pid");
    Fixture f;
    StringList args{kChild};
    if (tc.ignores) args.push_back("ignore");
    // The 600 s sleep means only a signal can end the child before the test times out, and
    // "out:not reached" proves it never got that far.
    for (std::string step : {"pidfile:" + pidfile, std::string("sleep:600000"), std::string("out:not reached")}) {
      args.push_back(step);
    }
    std::thread supervisor([&] {
      if (WaitForPid(pidfile) == 0) return;
      // The kill program is another process than the client. (Not through
      // system(), which ignores SIGINT in its caller meanwhile.)
      std::string name = "-" + std::string(sigabbrev_np(tc.signal)), pid = std::to_string(getpid());
      char* argv[] = {const_cast<char*>("kill"), name.data(), pid.data(), nullptr};
      pid_t killer = -1;
      // Inside the thread's lambda a failed ASSERT only returns from the lambda; the thread still
      // ends and can be joined.
      ASSERT_EQ(posix_spawnp(&killer, "kill", nullptr, nullptr, argv, environ), 0);
      int status = 0;
      EXPECT_EQ(waitpid(killer, &status, 0), killer);
      EXPECT_EQ(status, 0);
    });
    f.c.Collect(args, {}, 1);
    supervisor.join();
    EXPECT_TRUE(f.c.CommandErrored) << tc.signal;
    EXPECT_EQ(f.c.CommandStatus, tc.status) << tc.signal;
    EXPECT_EQ(f.c.CommandOut.String(), "") << tc.signal;
  }
}

TEST(Collector, ARunWithATimeLimitEnds) {
  Fixture f;
  runner r(f.logs.logger(), f.c);
  ChildCommand cmd = f.c.createCommand(nullptr, DiscardWriter(), DiscardWriter(),
                                       {kChild, "sleep:600000", "out:not reached"}, {});
  // The runner kills the child 50 ms after its start, so the sleep never finishes.
  cmd.time_limit = 50ms;
  auto [error, status] = r.Run(cmd);
  EXPECT_EQ(error.message(), "signal: killed");
  EXPECT_EQ(status, 128 + SIGKILL);
}

TEST(Collector, AChildStartedAfterAnInterruptHasTheGraceToEnd) {
  // The interrupt came before the run: no signal reaches the child, which
  // is ended once its time is up.
  Fixture f;
  // An interrupt before the run: the runner passes no signal on and kills the child once
  // kStopGrace has run out, about 5 s later.
  f.c.Interrupt();
  runner r(f.logs.logger(), f.c);
  ChildCommand cmd = f.c.createCommand(nullptr, DiscardWriter(), DiscardWriter(),
                                       {kChild, "sleep:600000", "out:not reached"}, {});
  auto [error, status] = r.Run(cmd);
  EXPECT_EQ(error.message(), "signal: killed");
  EXPECT_EQ(status, 128 + SIGKILL);
}

TEST(Collector, AnInterruptEndsTheBarsLineAndLeavesTheStatusToTheInterrupt) {
  struct Case {
    int interrupted_in;  // the run during which the interrupt comes
    std::string out;
    int status;
    int started;
  };
  std::string d1 = "Profiling: [" + Bar(13) + "] 1/3\r";
  std::string d2 = "Profiling: [" + Bar(26) + "] 2/3\r";
  std::string d3 = "Profiling: [" + Bar(40) + "] 3/3\r";
  // An interrupt during run 2 ends the bar's line with "\n" and stops the series after 2 runs;
  // during run 3 the series is complete and the line stays open. Both leave the status at 0 though
  // the run is marked errored.
  for (const Case& tc : {
           Case{2, d1 + d2 + "\n", 0, 2},
           // The last run: the series has reached its end, the command's
           // next output follows the bar.
           Case{3, d1 + d2 + d3, 0, 3},
       }) {
    Fixture f;
    auto fake = std::make_shared<FakeRunner>();
    f.c.Runner = fake;
    fake->meanwhile = [&](size_t run) {
      if (run == static_cast<size_t>(tc.interrupted_in)) f.c.Interrupt();
    };
    fake->results = {{Error(), 0}, {Error(), 0}, {Error(), 0}};
    fake->results[static_cast<size_t>(tc.interrupted_in - 1)] = {Error("signal: interrupt"), 128 + SIGINT};
    EXPECT_EQ(f.c.Collect({"x"}, {}, 3), tc.started);
    EXPECT_EQ(f.out.str(), tc.out) << tc.interrupted_in;
    EXPECT_TRUE(f.c.CommandErrored) << tc.interrupted_in;
    EXPECT_EQ(f.c.CommandStatus, tc.status) << "the interrupted run has not failed";
  }
}

TEST(Collector, OutputIsBoundedLastOutFirstErr) {
  Fixture f;
  // 3,000,000 bytes then "END" makes 3,000,003 written; only the last 65,536 are kept, ending with
  // "END".
  f.c.Collect({kChild, "big:3000000", "out:END"}, {}, 1);
  std::string_view kept = f.c.CommandOut.View();
  EXPECT_EQ(kept.size(), kCommandOutLimit);
  EXPECT_EQ(kept.substr(kept.size() - 3), "END");
  EXPECT_EQ(f.c.CommandOut.Written(), 3000003u);
  EXPECT_TRUE(f.c.CommandOut.Truncated());
}

TEST(CaptureBuffer, KeepsTheFirstOrTheLastBytes) {
  struct Case {
    CaptureBuffer::Keep keep;
    std::vector<std::string> chunks;
    std::string want;
  };
  using K = CaptureBuffer::Keep;
  for (const Case& tc : {
           // With a limit of 5: kFirst keeps "abcde" of abc+def+ghi, kLast keeps "efghi"; a single
           // chunk longer than the limit keeps only its tail, "defgh".
           Case{K::kFirst, {"abc", "def", "ghi"}, "abcde"},
           Case{K::kFirst, {"ab"}, "ab"},
           Case{K::kLast, {"abc", "def", "ghi"}, "efghi"},
           Case{K::kLast, {"abcdefgh"}, "defgh"},
           Case{K::kLast, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}, "hijkl"},
           Case{K::kLast, {}, ""},
       }) {
    CaptureBuffer b(tc.keep, 5);
    for (const auto& c : tc.chunks) b.Write(c);
    EXPECT_EQ(b.String(), tc.want);
    b.Reset();
    EXPECT_EQ(b.String(), "");
    EXPECT_EQ(b.Written(), 0u);
  }
}

TEST(LookPath, FindsOnThePathAndRefusesRelativeEntries) {
  moonquill::testing::TempDir dir;
  dir.WriteFile("tool", "#!/bin/sh\n", 0755);
  dir.WriteFile("plain", "x", 0644);
  moonquill::testing::EnvGuard env;
  // The relative entry is skipped; "plain" lacks execute permission and is not found; a name with
  // a "/" comes back as given.
  env.Set("PATH", "relative:" + dir.path());
  EXPECT_EQ(LookPath("tool").value_or(""), dir.Path("tool"));
  EXPECT_FALSE(LookPath("plain").ok());
  EXPECT_EQ(LookPath(dir.Path("tool")).value_or(""), dir.Path("tool"));
  EXPECT_EQ(LookPath("nope").error().message(), "exec: \"nope\": executable file not found in $PATH");
}

TEST(LookPath, APathThatIsNoProgramSaysWhy) {
  moonquill::testing::TempDir dir;
  dir.WriteFile("plain", "x", 0644);
  ASSERT_EQ(mkdir(dir.Path("adir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0755), 0);
  struct Case {
    std::string name;
    std::string reason;
  };
  for (const Case& tc : {
           Case{"adir", "Is a directory"},
           Case{"adir/", "Is a directory"},
           Case{"plain", "Permission denied"},
           Case{"fifo", "Permission denied"},
           Case{"missing", "No such file or directory"},
           Case{"plain/below", "Not a directory"},
       }) {
    // Cleared so a message built from a stale errno would show up; a fifo with mode 0755 is still
    // refused with "Permission denied", and "plain/below" goes through a regular file.
    errno = 0;  // what a stale value would show: "Success"
    auto found = LookPath(dir.Path(tc.name));
    ASSERT_FALSE(found.ok()) << tc.name;
    EXPECT_EQ(found.error().message(), "exec: \"" + dir.Path(tc.name) + "\": " + tc.reason);
  }
  // On the search path such names are passed over.
  moonquill::testing::EnvGuard env;
  env.Set("PATH", dir.path());
  // On the search path a directory is passed over, giving the general not-found message instead of
  // "Is a directory".
  EXPECT_EQ(LookPath("adir").error().message(), "exec: \"adir\": executable file not found in $PATH");
}

}  // namespace
}  // namespace moonquill::agent::cli
