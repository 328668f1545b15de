// Test helper: runs a built program as a child process with an environment
// of the test's making, feeds its standard input (a pipe, or a pseudo
// terminal), collects both outputs while it runs and signals it.
//
//   ChildProcess p({kAgent, "-test"}, CleanEnv(home));
//   ASSERT_TRUE(p.Start());
//   p.WaitForErr("Trapped signal");
//   p.Signal(SIGTERM);
//   EXPECT_EQ(p.Wait(), 0);
//
// Thread safety: one test thread drives a ChildProcess; the outputs are
// collected by reader threads behind a mutex.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace moonquill::testing {

// The test's environment without any MOONQUILL_* variable, proxy variable
// or ProgramData, with HOME set to `home`, plus `extra` (name -> value).
std::vector<std::string> CleanEnv(const std::string& home, const std::map<std::string, std::string>& extra = {});

class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env, bool terminal = false);
  ~ChildProcess();  // kills a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Before Start: the child leads a process group of its own (as a shell
  // starts a job), so that the group can be signalled as the terminal
  // does and checked for what the child left behind.
  void OwnProcessGroup() { own_group_ = true; }
  // Before Start, with a terminal: its width in columns.
  void TerminalColumns(int columns) { columns_ = columns; }
  // Before Start: standard error is read up to its first line end, then
  // its reading end is closed, as in `program 2>&1 | head -1`; what the
  // child writes there later fails with a broken pipe. Once WaitForErr
  // has seen that line end, the end is closed.
  void CloseErrAfterFirstLine() { close_err_after_line_ = true; }
  // Before Start: the child starts with these signals ignored, as nohup
  // (SIGHUP) or a shell's background job (SIGINT) starts a program.
  void IgnoreAtStart(std::vector<int> signals) { ignored_ = std::move(signals); }
  bool Start();
  pid_t pid() const { return pid_; }

  // Standard input: a pipe, or the pseudo terminal that is also the child's
  // standard output (then Out() holds what the terminal showed).
  bool Write(std::string_view text);
  void CloseStdin();

  // With a terminal: waits until the child has turned its echo off; false
  // after `limit`.
  bool WaitForNoEcho(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  void Signal(int sig);
  // With OwnProcessGroup: signals every process of the group.
  void SignalGroup(int sig);
  // With OwnProcessGroup: the processes of the group (the child's own
  // children among them), the child excluded once it has been waited for.
  std::vector<pid_t> GroupMembers() const;
  // The exit code (-1 for a death by signal); waits at most `limit`, then
  // kills the child and returns -2.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(90));
  // Whether the child is still running (without waiting).
  bool Running();

  std::string Out() const;
  std::string Err() const;
  // Waits until the output holds `text`; false after `limit`.
  bool WaitForOut(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool WaitForErr(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  bool WaitFor(const std::string& which, std::string_view text, std::chrono::milliseconds limit) const;
  void Reader(int fd, std::string* into);

  std::vector<std::string> argv_;
  std::vector<std::string> env_;
  bool terminal_;
  bool own_group_ = false;
  bool close_err_after_line_ = false;
  std::vector<int> ignored_;
  int columns_ = 0;
  pid_t pid_ = -1;
  int exit_code_ = -3;
  int stdin_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::thread out_reader_, err_reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string out_, err_;
};

// Starts `argv` (its first entry a path, not looked up) with exactly `env`,
// each (from, to) of `fds` duplicated onto `to`, an empty signal mask and
// default dispositions; `flags` may add POSIX_SPAWN_SETPGROUP (a process
// group of its own) or POSIX_SPAWN_SETSID (a session of its own). The
// child's pid, or -1.
pid_t SpawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::vector<std::pair<int, int>>& fds, short flags = 0);

// The processes of the process group `pgid`, as /proc lists them.
std::vector<pid_t> ProcessGroupMembers(pid_t pgid);
// The state letter of a process ('R', 'S', 'T' for stopped...); 0 when it
// is gone.
char ProcessState(pid_t pid);

// A signal mask line of /proc/PID/status ("SigIgn", "SigCgt"; "SigBlk" is
// the main thread's, all signals while it starts a thread): bit sig - 1
// for each signal; 0 when the process is gone.
uint64_t StatusSignals(pid_t pid, std::string_view field);
inline bool HasSignal(uint64_t mask, int sig) { return (mask >> (sig - 1)) & 1; }

// Resident memory (VmRSS, KiB), its high-water mark (VmHWM, KiB) and thread
// count of a running process, read from /proc; -1 each when it cannot be
// read.
struct ProcessUsage {
  long rss_kib = -1;
  long threads = -1;
  long peak_rss_kib = -1;
};
ProcessUsage UsageOf(pid_t pid);

// Runs to the end with `input` on standard input; {code, out, err}.
struct Outcome {
  int code = -3;
  std::string out, err;
};
Outcome Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string_view input = "");

}  // namespace moonquill::testing
