// Signals to the built client in its long-running commands: the agent
// command stopped while its start-up calls to the service hang or trickle,
// with its standard error a pipe whose reader has gone, and by SIGHUP; and
// Ctrl-Z on a terminal with job control while curl or run runs its
// program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/cli/cli_test_util.h"
#include "testing/child_process.h"
#include "testing/fault_answers.h"
#include "testing/service_standin.h"

namespace moonquill::agent::cli {
namespace {

using moonquill::testing::Answer;
using moonquill::testing::ChildProcess;
using moonquill::testing::CleanEnv;
using moonquill::testing::Gate;
using namespace std::chrono_literals;

const std::string kClient = MOONQUILL_CLIENT_BINARY;
const std::string kProbe = SCRIPTED_PROBE_BINARY;
const std::string kProbeChild = PROBE_CHILD_BINARY;
const std::string kJobShell = JOB_SHELL_BINARY;

// Far beyond what a stop takes; only a command that does not end, or a job
// that does not stop, reaches it.
constexpr auto kHang = 60s;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Polls `done` every 10 ms until it holds; false after kHang.
template <typename F>
bool Eventually(F done) {
  for (auto end = std::chrono::steady_clock::now() + kHang; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

std::string TrappedLine(int sig) { return std::string("Trapped signal '") + sigdescr_np(sig) + "'. Ordering shutdown\n"; }

class ClientSignalsTest : public testutil::ServiceProcessTest {
 protected:
  void SetUp() override {
    ServiceProcessTest::SetUp();
    socket_ = tmp_.Path("agent.sock");
  }

  std::vector<std::string> Env() {
    return CleanEnv(tmp_.path(), {{"MOONQUILL_CLIENT_ID", "client-1"}, {"MOONQUILL_CLIENT_TOKEN", "client-token-1"}});
  }
  std::vector<std::string> AgentArgs() {
    return {kClient, "agent", "-endpoint", service_.url(), "-spec", spec_, "-socket", "unix://" + socket_, "-v", "4"};
  }
  int Probe() {
    std::string query = routes_->SignedQuery("env-1", "slot-1") + "&aggreg_samples=1";
    return moonquill::testing::Run({kProbe, "--address", "unix://" + socket_, "--query", query}, Env()).code;
  }
  size_t UploadRequests() { return service_.RequestsTo("POST", "/agent-api/v1/profile-slots/slot-1").size(); }

  std::string socket_;
};

// A stop while a start-up call hangs or trickles (the account's agent
// credentials, the keys, the specification) ends the agent command at
// once with the code of a stop; the socket never opened.
TEST_F(ClientSignalsTest, AStopDuringAStartUpCallEndsTheAgentCommandAtOnce) {
  struct Case {
    std::string path;
    size_t calls;  // the requests up to the one that hangs
    bool trickles;
    int signal;
  };
  // Later calls first: an answer put on a route stays.
  for (const Case& tc : {
           Case{"/agent-api/v1/specs", 3, true, SIGTERM},
           Case{"/agent-api/v1/public-keys", 2, false, SIGTERM},
           Case{"/agent-api/v1/public-keys", 2, false, SIGINT},
           Case{"/agent-api/v1/public-keys", 2, true, SIGTERM},
           Case{"/agent-api/v1/public-keys", 2, true, SIGINT},
           Case{"/agent-api/v1/public-keys", 2, false, SIGHUP},
           Case{"/api/v1/agents", 1, false, SIGTERM},
       }) {
    const std::string what = tc.path + (tc.trickles ? " trickling, " : " silent, ") + sigabbrev_np(tc.signal);
    auto gate = std::make_shared<Gate>();
    Answer whole = Answer::Json(200, std::string(100000, ' ') + "{}");
    service_.Answer("GET", tc.path,
                    tc.trickles ? moonquill::testing::Trickling(whole, 50ms, gate) : moonquill::testing::Hanging(gate));
    service_.ClearRequests();
    ChildProcess client(AgentArgs(), Env());
    ASSERT_TRUE(client.Start()) << what;
    ASSERT_TRUE(service_.WaitForRequests(tc.calls)) << what << client.Err();
    client.Signal(tc.signal);
    EXPECT_EQ(client.Wait(kHang), 0) << what << "\n" << client.Out() << client.Err();
    EXPECT_NE(client.Err().find(TrappedLine(tc.signal)), std::string::npos) << what << client.Err();
    EXPECT_EQ(client.Err().find("Error while retrieving"), std::string::npos) << what << client.Err();
    EXPECT_EQ(client.Out().find("Agent listening on"), std::string::npos) << what << client.Out();
    EXPECT_FALSE(Exists(socket_)) << what;
    gate->Open();
  }
}

// With standard error a pipe whose reader has gone, the agent command loses
// its log lines, not its profiles; SIGHUP then stops it as SIGTERM does,
// uploading what it holds and removing its socket.
TEST_F(ClientSignalsTest, TheAgentCommandOutlivesAClosedStandardErrorAndStopsInOrderOnHangup) {
  auto gate = std::make_shared<Gate>();
  service_.Answer("POST", "/agent-api/v1/profile-slots/*", Answer::Json(200, "{}").HeldBy(gate));
  ChildProcess client(AgentArgs(), Env());
  client.CloseErrAfterFirstLine();
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(client.WaitForErr("\n"));
  ASSERT_TRUE(Eventually([&] { return Exists(socket_); })) << client.Out();
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Probe(), 0) << "probe " << i;
  ASSERT_TRUE(Eventually([&] { return UploadRequests() >= 1; }));
  client.Signal(SIGHUP);
  // Closed, the agent removes its socket; then the loop drains, and the
  // held uploads end once the service answers.
  EXPECT_TRUE(Eventually([&] { return !Exists(socket_); }));
  EXPECT_TRUE(client.Running());
  gate->Open();
  EXPECT_EQ(client.Wait(kHang), 0) << client.Out();
  EXPECT_EQ(UploadRequests(), 6u);
  EXPECT_FALSE(Exists(socket_));
}

// A SIGHUP ignored when the agent command started (nohup) stays ignored
// and leaves it serving; another stop signal still stops it in order. A
// SIGINT ignored at start (a shell's background job) is no such case: it
// stops the command.
TEST_F(ClientSignalsTest, AHangupIgnoredAtStartLeavesTheAgentCommandServing) {
  struct Case {
    int ignored;
    int stop;
  };
  for (const Case& tc : {
           Case{SIGHUP, SIGTERM},
           Case{SIGHUP, SIGINT},
       }) {
    const std::string what = std::string(sigabbrev_np(tc.ignored)) + " ignored";
    service_.ClearRequests();
    ChildProcess client(AgentArgs(), Env());
    client.IgnoreAtStart({tc.ignored});
    ASSERT_TRUE(client.Start()) << what;
    ASSERT_TRUE(client.WaitForOut("Agent listening on")) << what << client.Err();
    EXPECT_TRUE(moonquill::testing::HasSignal(moonquill::testing::StatusSignals(client.pid(), "SigIgn"), tc.ignored))
        << what;
    client.Signal(tc.ignored);
    ASSERT_EQ(Probe(), 0) << what << client.Err();
    ASSERT_TRUE(Eventually([&] { return UploadRequests() >= 1; })) << what << client.Err();
    // Had the ignored signal been taken, sent before a probe was served,
    // it would be the one trapped.
    client.Signal(tc.stop);
    EXPECT_EQ(client.Wait(kHang), 0) << what << "\n" << client.Err();
    EXPECT_NE(client.Err().find(TrappedLine(tc.stop)), std::string::npos) << what << client.Err();
    EXPECT_EQ(client.Err().find(std::string("Trapped signal '") + sigdescr_np(tc.ignored) + "'"), std::string::npos)
        << what << client.Err();
    EXPECT_FALSE(Exists(socket_)) << what;
  }
}

// The client run as a job of a shell with job control on a pseudo terminal
// (moonquill-job-shell): the terminal's Ctrl-Z goes to the job's process
// group, the shell reports what becomes of the job and, when asked, does
// what fg does.
class Job {
 public:
  Job(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    master_ = master;
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int report[2], resume[2];
    if (slave < 0 || ::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(resume, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{kJobShell};
    args.insert(args.end(), argv.begin(), argv.end());
    shell_ = moonquill::testing::SpawnProcess(args, env, {{slave, 0}, {slave, 1}, {slave, 2}, {report[1], 3}, {resume[0], 4}},
                                              POSIX_SPAWN_SETSID);
    ::close(slave);
    ::close(report[1]);
    ::close(resume[0]);
    resume_ = resume[1];
    screen_reader_ = std::thread([this] { Read(master_, &screen_); });
    report_reader_ = std::thread([this, fd = report[0]] {
      Read(fd, &reports_);
      ::close(fd);
    });
  }
  ~Job() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    if (shell_ > 0) {
      ::kill(shell_, SIGKILL);
      int status;
      ::waitpid(shell_, &status, 0);
    }
    if (report_reader_.joinable()) report_reader_.join();
    if (master_ >= 0) ::close(master_);
    if (screen_reader_.joinable()) screen_reader_.join();
    if (resume_ >= 0) ::close(resume_);
  }

  bool Started() {
    std::string line = WaitForReport("started ");
    if (line.empty()) return false;
    pid_ = std::stoi(line.substr(8));
    return true;
  }
  pid_t pid() const { return pid_; }
  // Typed on the terminal.
  void Type(std::string_view keys) { (void)!::write(master_, keys.data(), keys.size()); }
  // What fg does.
  void Foreground() { (void)!::write(resume_, "f", 1); }

  // The first report line that begins with `prefix`; "" after kHang.
  std::string WaitForReport(const std::string& prefix) {
    std::unique_lock<std::mutex> lock(mu_);
    std::string line;
    cv_.wait_for(lock, kHang, [&] {
      for (size_t at = 0; at < reports_.size();) {
        size_t end = reports_.find('\n', at);
        if (end == std::string::npos) break;
        if (reports_.compare(at, prefix.size(), prefix) == 0) {
          line = reports_.substr(at, end - at);
          return true;
        }
        at = end + 1;
      }
      return false;
    });
    return line;
  }
  bool WaitForScreen(std::string_view text) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kHang, [&] { return screen_.find(text) != std::string::npos; });
  }
  std::string Screen() {
    std::lock_guard<std::mutex> lock(mu_);
    return screen_;
  }
  std::string Reports() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }

 private:
  void Read(int fd, std::string* into) {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      into->append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }

  int master_ = -1, resume_ = -1;
  pid_t shell_ = -1, pid_ = -1;
  std::thread screen_reader_, report_reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string screen_, reports_;
};

// Ctrl-Z while curl or run runs its program suspends the whole job, the
// client with its program, and gives the shell its terminal back; fg
// continues both and the command ends as it would have.
TEST_F(ClientSignalsTest, CtrlZSuspendsTheWholeJobAndFgResumesIt) {
  struct Case {
    std::string command;
    int code;
    std::string ending;  // on the terminal
  };
  for (const Case& tc : {
           Case{"run", 0, "Moonquill Run completed"},
           // The page answers without a probe: the command's usual failure.
           Case{"curl", 65, "Are you authorized to profile this page?"},
       }) {
    auto page = std::make_shared<Gate>();
    service_.Answer("GET", "/page", Answer::Status(200).HeldBy(page));
    std::vector<std::string> argv{kClient, tc.command, "-endpoint", service_.url(), "-spec", spec_};
    if (tc.command == "run") {
      argv.insert(argv.end(), {kProbeChild, "--wait-line"});
    } else {
      argv.push_back(service_.url() + "/page");
    }
    Job job(argv, Env());
    ASSERT_TRUE(job.Started()) << tc.command << job.Reports();
    // The program is under way and waits: for a line typed, or for the page.
    if (tc.command == "run") {
      ASSERT_TRUE(job.WaitForScreen("waiting for a line")) << job.Screen();
    } else {
      ASSERT_TRUE(Eventually([&] { return !service_.RequestsTo("GET", "/page").empty(); })) << job.Screen();
    }

    job.Type("\x1a");
    ASSERT_EQ(job.WaitForReport("stopped "), "stopped " + std::to_string(SIGTSTP))
        << tc.command << ": the client did not stop\n"
        << job.Screen();
    std::vector<pid_t> members = moonquill::testing::ProcessGroupMembers(job.pid());
    EXPECT_GE(members.size(), 2u) << tc.command << ": the client and its program";
    for (pid_t member : members) {
      EXPECT_TRUE(Eventually([&] { return moonquill::testing::ProcessState(member) == 'T'; }))
          << tc.command << ": process " << member << " of the job is not stopped";
    }

    job.Foreground();
    ASSERT_FALSE(job.WaitForReport("continued").empty()) << tc.command;
    if (tc.command == "run") {
      job.Type("go\n");
    } else {
      page->Open();
    }
    EXPECT_EQ(job.WaitForReport("exited "), "exited " + std::to_string(tc.code)) << tc.command << job.Screen();
    EXPECT_NE(job.Screen().find(tc.ending), std::string::npos) << tc.command << job.Screen();
    page->Open();
  }
}

}  // namespace
}  // namespace moonquill::agent::cli
