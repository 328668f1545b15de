// Signals to the built client while the child it runs hangs: the curl
// command (the real curl) against a page that takes the request and never
// answers, and the run command with a program that never ends. One SIGTERM
// to the client alone (as a supervisor or a CI time-out sends it), one
// SIGINT to its whole process group (as the terminal sends Ctrl-C), or one
// SIGHUP (a terminal that closes) ends the command with 128 + the signal's
// number and leaves no process of the group behind; a SIGHUP ignored when
// the client started (nohup) stays ignored, for its program too. The
// client leads a process group of its own here, as a shell's job does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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
#include "testing/temp_dir.h"

namespace moonquill::agent::cli {
namespace {

using moonquill::testing::ChildProcess;
using moonquill::testing::CleanEnv;
using moonquill::testing::ReadFile;
using namespace std::chrono_literals;

const std::string kClient = MOONQUILL_CLIENT_BINARY;
const std::string kProbeChild = PROBE_CHILD_BINARY;

// Far beyond the bound the command keeps to; only a hang reaches it.
constexpr auto kHang = 90s;

// A page that accepts every connection, reads its request and never
// answers; the connections stay open until the page goes.
class SilentPage {
 public:
  SilentPage() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "the silent page cannot listen";
      return;
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~SilentPage() {
    shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    close(listener_);
    for (int fd : conns_) close(fd);
  }

  const std::string& url() const { return url_; }

  // Waits until `n` requests have come; false after `limit`.
  bool WaitForRequests(size_t n, std::chrono::seconds limit = 60s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void Accept() {
    while (true) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::lock_guard<std::mutex> lock(mu_);
      conns_.push_back(fd);
      requests_.push_back(request);
      cv_.notify_all();
    }
  }

  int listener_ = -1;
  std::string url_;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> conns_;
  std::vector<std::string> requests_;
};

struct Delivery {
  int signal;
  bool to_group;  // the terminal's way; else to the client alone
};

std::string Describe(const Delivery& d) {
  return std::string(sigabbrev_np(d.signal)) + (d.to_group ? " to the group" : " to the client");
}

void Deliver(ChildProcess& client, const Delivery& d) {
  if (d.to_group) {
    client.SignalGroup(d.signal);
  } else {
    client.Signal(d.signal);
  }
}

class InterruptTest : public testutil::ServiceProcessTest {
 protected:
  std::vector<std::string> Env() {
    return CleanEnv(tmp_.path(), {{"MOONQUILL_CLIENT_ID", "client-1"}, {"MOONQUILL_CLIENT_TOKEN", "client-token-1"}});
  }
};

TEST_F(InterruptTest, CurlAgainstAPageThatNeverAnswers) {
  struct Case {
    Delivery delivery;
    std::string samples;
    int code;
    size_t requests;  // the cancellation included
  };
  for (const Case& tc : {
           Case{{SIGTERM, false}, "3", 143, 2},
           Case{{SIGINT, true}, "3", 130, 2},
           Case{{SIGINT, false}, "3", 130, 2},
           Case{{SIGTERM, true}, "3", 143, 2},
           Case{{SIGHUP, true}, "3", 129, 2},
           Case{{SIGHUP, false}, "3", 129, 2},
           // The only run: no cancellation follows.
           Case{{SIGTERM, false}, "1", 143, 1},
       }) {
    const std::string what = Describe(tc.delivery) + ", " + tc.samples + " samples";
    SilentPage page;
    ChildProcess client({kClient, "curl", "-endpoint", service_.url(), "-samples", tc.samples, page.url()}, Env());
    client.OwnProcessGroup();
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(page.WaitForRequests(1)) << what << client.Err();
    Deliver(client, tc.delivery);
    EXPECT_EQ(client.Wait(kHang), tc.code) << what << "\n" << client.Out() << client.Err();
    EXPECT_EQ(client.GroupMembers(), std::vector<pid_t>{}) << what << ": a curl survived";
    auto requests = page.Requests();
    ASSERT_EQ(requests.size(), tc.requests) << what;
    if (tc.requests == 2) {
      EXPECT_NE(requests[1].find("&aggreg_samples=0\r\n"), std::string::npos) << what << requests[1];
    }
    // Nothing follows the progress bar after an interrupt: the line is
    // ended, so that the shell's prompt starts on a line of its own.
    if (tc.samples != "1") {
      EXPECT_TRUE(client.Out().ends_with("\r\n")) << what << client.Out();
    }
  }
}

TEST_F(InterruptTest, RunOfAProgramThatNeverEnds) {
  struct Case {
    Delivery delivery;
    bool ignores;  // the program ignores SIGINT, SIGTERM and SIGHUP
  };
  const std::string env_file = tmp_.Path("child.env");
  for (const Case& tc : {
           Case{{SIGTERM, false}, false},
           Case{{SIGINT, true}, false},
           Case{{SIGINT, false}, false},
           Case{{SIGHUP, true}, false},
           Case{{SIGHUP, false}, false},
           // Killed once it has had its time to end.
           Case{{SIGTERM, false}, true},
           Case{{SIGINT, true}, true},
           Case{{SIGHUP, true}, true},
       }) {
    const std::string what = Describe(tc.delivery) + (tc.ignores ? ", ignored" : "");
    std::remove(env_file.c_str());
    std::vector<std::string> argv{kClient,       "run",      "-endpoint",    service_.url(), "-spec",
                                  spec_,         "-samples", "3",            kProbeChild,    "--env-file",
                                  env_file,      "--no-connect", "--sleep-ms", "3600000"};
    if (tc.ignores) argv.push_back("--ignore-signals");
    ChildProcess client(argv, Env());
    client.OwnProcessGroup();
    ASSERT_TRUE(client.Start());
    // The program has started once it wrote its environment.
    for (int i = 0; i < 3000 && ReadFile(env_file).value_or("").find("\n\n") == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(client.Running()) << what << client.Err();
    Deliver(client, tc.delivery);
    const int want = 128 + tc.delivery.signal;
    EXPECT_EQ(client.Wait(kHang), want) << what << "\n" << client.Out() << client.Err();
    EXPECT_EQ(client.GroupMembers(), std::vector<pid_t>{}) << what << ": the program survived";
    EXPECT_TRUE(client.Out().ends_with("\r\n")) << what << client.Out();
    EXPECT_TRUE(routes_->Uploads().empty()) << what;
  }
}

// Under nohup the SIGHUP of a closed terminal reaches the whole job and
// ends nothing: the client leaves it ignored, and so does its program,
// which inherited it. A SIGTERM then ends the command as ever.
TEST_F(InterruptTest, AHangupIgnoredAtStartEndsNothing) {
  const std::string env_file = tmp_.Path("child.env");
  for (const std::string command : {"run", "curl"}) {
    SilentPage page;
    std::remove(env_file.c_str());
    std::vector<std::string> argv{kClient, command, "-endpoint", service_.url(), "-samples", "3"};
    if (command == "run") {
      argv.insert(argv.end(), {"-spec", spec_, kProbeChild, "--env-file", env_file, "--no-connect", "--sleep-ms",
                               "3600000"});
    } else {
      argv.push_back(page.url());
    }
    ChildProcess client(argv, Env());
    client.OwnProcessGroup();
    client.IgnoreAtStart({SIGHUP});
    ASSERT_TRUE(client.Start()) << command;
    if (command == "run") {
      for (int i = 0; i < 3000 && ReadFile(env_file).value_or("").find("\n\n") == std::string::npos; ++i) {
        std::this_thread::sleep_for(20ms);
      }
    } else {
      ASSERT_TRUE(page.WaitForRequests(1)) << command << client.Err();
    }
    std::vector<pid_t> programs;
    for (pid_t member : client.GroupMembers()) {
      if (member != client.pid()) programs.push_back(member);
    }
    ASSERT_EQ(programs.size(), 1u) << command << client.Err();
    EXPECT_TRUE(moonquill::testing::HasSignal(moonquill::testing::StatusSignals(programs[0], "SigIgn"), SIGHUP))
        << command << ": the program does not ignore SIGHUP";

    client.SignalGroup(SIGHUP);
    client.Signal(SIGTERM);
    EXPECT_EQ(client.Wait(kHang), 128 + SIGTERM) << command << "\n" << client.Out() << client.Err();
    EXPECT_EQ(client.GroupMembers(), std::vector<pid_t>{}) << command << ": a program survived";
    EXPECT_EQ(client.Err().find("hangup"), std::string::npos) << command << client.Err();
  }
}

}  // namespace
}  // namespace moonquill::agent::cli
