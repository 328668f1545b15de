// The repeated-run collector: runs one child program up to N times with the
// same arguments (and an environment a hook may change between runs), draws
// a progress bar, keeps each run's output, and records how the series went.
// The curl and run commands build one per invocation.
//
//   Collector c(GlobalLogger());
//   c.Stdin = &StdinReader(); c.Stdout = &OutputWriter(); c.Stderr = &ErrorWriter();
//   c.DiscardStdout = c.DiscardStderr = true;
//   c.AfterFunc = [](Collector& c) { ... c.Stop(true); ... };
//   int started = c.Collect({"curl", "-v", url}, env, 3);
//   ... c.Sampled, c.CommandStatus, c.Done, c.CommandInterrupted
//
// Each run's output is kept in CommandOut (its last 64 KiB: what a program
// prints last, a timing line for instance) and CommandErr (its first
// 1 MiB: what it prints first, header dumps for instance), so a long
// output does not grow the client.
//
// A child starts from an argument vector (never a shell) with exactly the
// given environment, an empty signal mask, default dispositions but for
// the signals ignored when the client started (nohup's SIGHUP stays
// ignored), and no descriptor of the client but its three standard
// streams. While a child runs, the client catches every signal it can but
// those, so that an interrupt from the console ends the child but not the
// client; a signal that another process sent the client alone (a
// supervisor's SIGTERM) is passed on to the child. A child still running
// kStopGrace after a stop signal (SIGINT, SIGTERM, SIGHUP) reached the
// client is killed, so that one signal always ends the command.
//
// Thread safety: one task (the worker) runs Collect and the hooks; any
// other task may call Interrupt and Stop at any moment (`stopped` and
// CommandInterrupted are atomic). Every other field is the worker's: other
// tasks read them only after the worker has handed over (the commands post
// on ShutdownChan when the series ends).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace moonquill::agent::log {
class Logger;
}  // namespace moonquill::agent::log

namespace moonquill::agent::cli {

using StringList = std::vector<std::string>;

// Where a child's output stream goes, chunk by chunk.
using Writer = std::function<void(std::string_view)>;
Writer DiscardWriter();
// Writes and flushes every chunk.
Writer StreamWriter(std::ostream& out);

// The kept part of an output: the first or the last `limit` bytes of
// everything written since the last Reset.
class CaptureBuffer {
 public:
  enum class Keep { kFirst, kLast };
  CaptureBuffer(Keep keep, size_t limit) : keep_(keep), limit_(limit) {}

  void Write(std::string_view chunk);
  void Reset();
  std::string_view View() const;
  std::string String() const { return std::string(View()); }
  // Bytes written since the last Reset, kept or not.
  size_t Written() const { return written_; }
  bool Truncated() const { return written_ > View().size(); }

 private:
  Keep keep_;
  size_t limit_;
  std::string data_;
  size_t written_ = 0;
};

inline constexpr size_t kCommandOutLimit = 64 * 1024;
inline constexpr size_t kCommandErrLimit = 1024 * 1024;
// The longest series Collect runs: its count and its run numbers are ints.
inline constexpr int64_t kMaxSamples = std::numeric_limits<int>::max();

// The program named by `name`: as it is when it holds a "/", else the
// first executable file of that name in the directories of $PATH (relative
// directories are skipped). Error: exec: "<name>": executable file not
// found in $PATH.
Result<std::string> LookPath(std::string_view name);

// How long a child may take to end once a stop signal reached the client
// (or the run started after one did) before it is killed.
inline constexpr std::chrono::milliseconds kStopGrace{5000};

// How long a run whose child a stop signal ended waits for the client's own
// notice of that signal before it counts as a run that failed.
inline constexpr std::chrono::milliseconds kInterruptNotice{2000};

// A prepared child process.
struct ChildCommand {
  std::string path;    // the program found; empty when the lookup failed
  Error lookup_error;  // why it was not found
  StringList args;     // args[0] as the caller gave it
  StringList env;      // the whole environment, "NAME=value"
  std::istream* stdin_reader = nullptr;  // nullptr: /dev/null
  Writer stdout_writer;
  Writer stderr_writer;
  // A child still running this long after its start is killed; zero: no
  // limit.
  std::chrono::milliseconds time_limit{0};
};

// Runs one prepared child and waits for it: (error, exit status). A child
// that could not start gives its error and status 0; a failed exit gives
// "exit status N" and N; a death by signal gives "signal: <name>" and
// 128 + the signal's number.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual std::pair<Error, int> Run(ChildCommand& command) = 0;
};

class Collector;

using AfterFuncType = std::function<void(Collector&)>;
using RedefSpecFunc = std::function<std::pair<StringList, StringList>(Collector&, StringList args, StringList env)>;

// The hooks every Collector starts with: nothing, and both lists unchanged.
void defaultAfterFunc(Collector&);
std::pair<StringList, StringList> defaultRedefSpec(Collector&, StringList args, StringList env);

// The standard Runner: posix_spawn, output copied while the child runs,
// every catchable signal but the job-control ones caught until it has
// ended, those sent by another process passed on to the child, and the
// child killed kStopGrace after a stop signal (or at its time limit).
class runner final : public Runner {
 public:
  runner(log::Logger& logger, Collector& collector) : l_(logger), collector_(collector) {}
  std::pair<Error, int> Run(ChildCommand& command) override;

 private:
  log::Logger& l_;
  Collector& collector_;
};

class Collector {
 public:
  explicit Collector(log::Logger& logger) : l(logger) {}
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  std::istream* Stdin = nullptr;   // every run's standard input; nullptr: none
  std::ostream* Stdout = nullptr;  // the child's output when kept, and the progress bar
  std::ostream* Stderr = nullptr;  // the child's errors when kept
  bool DiscardStdout = false;
  bool DiscardStderr = false;
  bool IgnoreExitStatus = false;  // a failed run still counts as a sample
  std::atomic<bool> stopped{false};  // no further run starts
  CaptureBuffer CommandOut{CaptureBuffer::Keep::kLast, kCommandOutLimit};
  CaptureBuffer CommandErr{CaptureBuffer::Keep::kFirst, kCommandErrLimit};
  bool CommandErrored = false;  // the last run failed and that was not ignored
  std::atomic<bool> CommandInterrupted{false};
  int CommandStatus = 0;  // the status the command will report
  AfterFuncType AfterFunc = defaultAfterFunc;
  RedefSpecFunc RedefSpec = defaultRedefSpec;
  bool Done = false;  // the run that just ended was run number n
  int Sampled = 0;    // the number of the last run that counted (from 1)
  std::shared_ptr<cli::Runner> Runner;  // empty: Collect installs a runner

  // The series of up to n runs; the number of runs started when it was
  // stopped early, else n.
  int Collect(StringList args, StringList env, int n);
  // One run with `afterFunc` as the AfterFunc, which is put back afterwards.
  void RunOnce(StringList args, StringList env, AfterFuncType afterFunc);
  // No further run; with `asFailure` the status becomes 65.
  void Stop(bool asFailure);
  void Interrupt();

  // The child's standard output and error for a series of n runs.
  std::pair<Writer, Writer> setupDescriptors(int n);
  std::pair<Writer, Writer> setupDescriptorsAsTty(Writer out, Writer err);
  ChildCommand createCommand(std::istream* stdin_reader, Writer stdout_writer, Writer stderr_writer,
                             const StringList& args, const StringList& env);

 private:
  // Waits up to kInterruptNotice for Interrupt.
  void AwaitInterrupt();

  log::Logger& l;
  std::mutex interrupt_mu_;
  std::condition_variable interrupt_cv_;
};

// A writer that writes every chunk to `first`, then to `second`.
Writer setupDescriptorAsTty(Writer first, Writer second);

}  // namespace moonquill::agent::cli
