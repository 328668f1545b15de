#include "agent/cli/collector.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/app/exit.h"
#include "agent/app/signals.h"
#include "agent/cli/progress.h"
#include "agent/log/log.h"
#include "base/signal_notify.h"
#include "base/text.h"

namespace moonquill::agent::cli {

Writer DiscardWriter() {
  return [](std::string_view) {};
}

Writer StreamWriter(std::ostream& out) {
  return [&out](std::string_view chunk) {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    out.flush();
  };
}

Writer setupDescriptorAsTty(Writer first, Writer second) {
  return [first = std::move(first), second = std::move(second)](std::string_view chunk) {
    first(chunk);
    second(chunk);
  };
}

void CaptureBuffer::Write(std::string_view chunk) {
  written_ += chunk.size();
  if (keep_ == Keep::kFirst) {
    if (data_.size() < limit_) data_.append(chunk.substr(0, limit_ - data_.size()));
    return;
  }
  if (chunk.size() >= limit_) {
    data_.assign(chunk.substr(chunk.size() - limit_));
    return;
  }
  data_.append(chunk);
  // Drop the head only once it is as large as what is kept, so that each
  // byte is moved at most once on average.
  if (data_.size() >= 2 * limit_) data_.erase(0, data_.size() - limit_);
}

void CaptureBuffer::Reset() {
  data_.clear();
  written_ = 0;
}

std::string_view CaptureBuffer::View() const {
  std::string_view v(data_);
  if (v.size() > limit_) v.remove_prefix(v.size() - limit_);
  return v;
}

namespace {

// Why `path` is no program to start: 0 when it is one, else the error
// number (a folder is EISDIR, another file that is not a regular one
// EACCES, as execve would say).
int NotExecutable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (access(path.c_str(), X_OK) != 0) return errno;
  return 0;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  auto executable = [](const std::string& path) { return NotExecutable(path) == 0; };
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    int why = NotExecutable(n);
    if (why == 0) return n;
    return Error(fmt::format("exec: {}: {}", Quote(n), std::strerror(why)));
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!n.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // A relative entry would make the working folder choose the program.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + n;
      if (executable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Error(fmt::format("exec: {}: executable file not found in $PATH", Quote(n)));
}

void defaultAfterFunc(Collector&) {}

std::pair<StringList, StringList> defaultRedefSpec(Collector&, StringList args, StringList env) {
  return {std::move(args), std::move(env)};
}

void Collector::Stop(bool asFailure) {
  stopped.store(true);
  if (asFailure) CommandStatus = app::kExitProfilingFailed;
}

void Collector::Interrupt() {
  {
    std::lock_guard<std::mutex> lock(interrupt_mu_);
    CommandInterrupted.store(true);
    stopped.store(true);
  }
  interrupt_cv_.notify_all();
}

void Collector::AwaitInterrupt() {
  std::unique_lock<std::mutex> lock(interrupt_mu_);
  interrupt_cv_.wait_for(lock, kInterruptNotice, [this] { return CommandInterrupted.load(); });
}

std::pair<Writer, Writer> Collector::setupDescriptors(int n) {
  Writer out = (n > 1 || DiscardStdout || Stdout == nullptr) ? DiscardWriter() : StreamWriter(*Stdout);
  Writer err = (n > 1 || DiscardStderr || Stderr == nullptr) ? DiscardWriter() : StreamWriter(*Stderr);
  CommandOut.Reset();
  CommandErr.Reset();
  return setupDescriptorsAsTty(std::move(out), std::move(err));
}

std::pair<Writer, Writer> Collector::setupDescriptorsAsTty(Writer out, Writer err) {
  Writer to_out = [this](std::string_view chunk) { CommandOut.Write(chunk); };
  Writer to_err = [this](std::string_view chunk) { CommandErr.Write(chunk); };
  return {setupDescriptorAsTty(std::move(out), std::move(to_out)),
          setupDescriptorAsTty(std::move(err), std::move(to_err))};
}

ChildCommand Collector::createCommand(std::istream* stdin_reader, Writer stdout_writer, Writer stderr_writer,
                                      const StringList& args, const StringList& env) {
  ChildCommand cmd;
  cmd.args = args;
  cmd.env = env;
  cmd.stdin_reader = stdin_reader;
  cmd.stdout_writer = std::move(stdout_writer);
  cmd.stderr_writer = std::move(stderr_writer);
  auto path = LookPath(args.empty() ? std::string_view() : std::string_view(args.front()));
  if (path.ok()) {
    cmd.path = *path;
  } else {
    cmd.lookup_error = path.error();
  }
  return cmd;
}

int Collector::Collect(StringList args, StringList env, int n) {
  std::ostream& console = Stdout ? *Stdout : std::cout;
  ProgressDrawer draw(drawProgressFunc("Profiling: ", false), console);
  if (!Runner) Runner = std::make_shared<runner>(l, *this);
  for (int i = 0; i < n;) {
    if (stopped.load()) {
      // Nothing follows the bar after an interrupt (the log is silent by
      // then): the shell's prompt would land on it.
      if (CommandInterrupted.load()) draw.EndOpenLine();
      return i;
    }
    std::string_view prefix = n == 1 ? "" : "\r\n";
    auto [out, err] = setupDescriptors(n);
    CommandErrored = false;
    ChildCommand cmd = createCommand(Stdin, std::move(out), std::move(err), args, env);
    if (n > 1) draw(i + 1, n);
    auto [error, status] = Runner->Run(cmd);
    // A child that a stop signal ended has most often died of the signal the
    // client got too (the terminal's, or one passed on), whose notice may
    // still be on its way: the run is judged once it has come.
    if (error && status > 128 && app::IsStopSignal(status - 128)) AwaitInterrupt();
    if (!error) {
      Sampled = i + 1;
    } else if (IgnoreExitStatus) {
      l.Debugf("{}Ignoring error while running command: {}\n", prefix, error.message());
      CommandStatus = 0;
      Sampled = i + 1;
    } else {
      l.Errorf("{}Error while running command: {}\n", prefix, error.message());
      CommandErrored = true;
      // A run that an interrupt ended has not failed: the interrupt
      // decides what the command reports.
      if (!CommandInterrupted.load()) CommandStatus = status;
    }
    ++i;
    Done = i == n;
    // Copies: a hook may replace itself while it runs.
    AfterFuncType after = AfterFunc;
    after(*this);
    RedefSpecFunc redef = RedefSpec;
    std::tie(args, env) = redef(*this, std::move(args), std::move(env));
  }
  return n;
}

void Collector::RunOnce(StringList args, StringList env, AfterFuncType afterFunc) {
  AfterFuncType kept = std::move(AfterFunc);
  AfterFunc = std::move(afterFunc);
  Collect(std::move(args), std::move(env), 1);
  AfterFunc = std::move(kept);
}

namespace {

std::string SignalName(int sig) {
  const char* d = sigdescr_np(sig);
  std::string name = d ? d : fmt::format("signal {}", sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

Error Errno(std::string_view what, int err) { return Error(fmt::format("{}: {}", what, std::strerror(err))); }

using Clock = std::chrono::steady_clock;

// Every signal that would end the client while its child runs, but not the
// job-control ones: their default actions are what a shell's job control
// needs. At Ctrl-Z the whole job stops, the client with its child, and the
// shell takes the terminal back; fg continues both.
std::vector<int> SignalsHeldDuringARun() {
  std::vector<int> held;
  for (int sig : AllSignals()) {
    if (sig != SIGTSTP && sig != SIGTTIN && sig != SIGTTOU && sig != SIGCONT) held.push_back(sig);
  }
  return held;
}

// Passes on to the child every signal that another process sent the
// client (one from the terminal reached the child's process group
// already), and makes `wake` readable at every stop signal. Ends when the
// queue is closed, which comes before the child is reaped, so `pid` still
// names it.
void ForwardSignals(SignalEventChan& signals, pid_t pid, int wake) {
  while (std::optional<SignalEvent> e = signals.Recv()) {
    if (e->from_other_process) ::kill(pid, e->number);
    if (app::IsStopSignal(e->number)) {
      unsigned char b = 1;
      ssize_t n = write(wake, &b, 1);  // a full pipe is awake already
      (void)n;
    }
  }
}

// How one run waits for its child.
struct ChildWatch {
  pid_t pid = -1;
  int ended = -1;  // the child's pidfd, readable once it has ended; -1: unknown
  int wake = -1;   // readable after a stop signal
  std::optional<Clock::time_point> kill_at;
  bool stopping = false;  // a stop signal came, or the child was killed
};

// Reads what a pipe holds now (the child has ended; what a process it left
// behind still writes is not waited for).
void DrainPipe(int fd, const Writer& to, std::string& buf) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (int chunks = 0; chunks < 64; ++chunks) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    to(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

// Copies a child's output pipes to their writers until both are at their
// end and the child has ended, killing the child when `kill_at` passes. A
// stop signal arms the kill kStopGrace later; once the child has ended
// after one, what the pipes hold is read and the copying ends.
void CopyOutputs(ChildWatch& w, int out_fd, const Writer& out, int err_fd, const Writer& err) {
  enum { kOut, kErr, kEnded, kWake };
  struct pollfd fds[4] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {w.ended, POLLIN, 0}, {w.wake, POLLIN, 0}};
  const Writer* writers[2] = {&out, &err};
  std::string buf(64 * 1024, '\0');
  bool killed = false;
  while (fds[kOut].fd >= 0 || fds[kErr].fd >= 0 || fds[kEnded].fd >= 0) {
    if (w.stopping && w.ended >= 0 && fds[kEnded].fd < 0) {
      for (int i : {kOut, kErr}) {
        if (fds[i].fd >= 0) DrainPipe(fds[i].fd, *writers[i], buf);
      }
      return;
    }
    int timeout = -1;
    if (w.kill_at && !killed) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*w.kill_at - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60 * 1000));
    }
    int r = poll(fds, 4, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (w.kill_at && !killed && Clock::now() >= *w.kill_at) {
      ::kill(w.pid, SIGKILL);
      killed = true;
      w.stopping = true;
    }
    if (fds[kEnded].revents != 0) fds[kEnded].fd = -1;
    if (fds[kWake].revents != 0) {
      unsigned char b[16];
      ssize_t n = read(w.wake, b, sizeof b);
      (void)n;
      if (!w.stopping) {
        w.stopping = true;
        auto grace = Clock::now() + kStopGrace;
        if (!w.kill_at || grace < *w.kill_at) w.kill_at = grace;
      }
    }
    for (int i : {kOut, kErr}) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      (*writers[i])(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
  }
}

// Feeds a child's standard input from a stream other than the process's
// own; ends when the stream or the child's end of the pipe does.
void FeedInput(std::istream* in, int fd) {
  // The broken-pipe signal of a child that stopped reading is this
  // thread's alone; blocked, it leaves only the EPIPE error.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  char buf[16 * 1024];
  while (*in) {
    in->read(buf, sizeof buf);
    std::streamsize got = in->gcount();
    const char* p = buf;
    while (got > 0) {
      ssize_t w = write(fd, p, static_cast<size_t>(got));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        close(fd);
        return;
      }
      p += w;
      got -= w;
    }
  }
  close(fd);
}

}  // namespace

std::pair<Error, int> runner::Run(ChildCommand& command) {
  if (command.path.empty()) {
    return {command.lookup_error ? command.lookup_error : Error("exec: no command"), 0};
  }

  // Caught before the child exists, so that no interrupt between its start
  // and the wait can end the client and orphan it; those that come before
  // the start wait in the queue and are passed on once the child exists.
  SignalEventChan signals(8);
  NotifySignals(&signals, SignalsHeldDuringARun());
  ChildWatch watch;
  // An interrupt that came before this run found no child to reach.
  watch.stopping = collector_.CommandInterrupted.load();
  std::thread forwarder;
  int wake_pipe[2] = {-1, -1};
  auto unsubscribe = [&] {
    StopSignals(&signals);
    signals.Close();
    if (forwarder.joinable()) forwarder.join();
  };

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {out_pipe, err_pipe, in_pipe, wake_pipe}) {
      for (int i = 0; i < 2; ++i) {
        if (p[i] >= 0) close(p[i]);
        p[i] = -1;
      }
    }
    if (watch.ended >= 0) close(watch.ended);
    watch.ended = -1;
  };
  bool own_stdin = command.stdin_reader != nullptr && command.stdin_reader->rdbuf() == std::cin.rdbuf();
  bool feed_stdin = command.stdin_reader != nullptr && !own_stdin;
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0 || (feed_stdin && pipe2(in_pipe, O_CLOEXEC) != 0)) {
    int e = errno;
    unsubscribe();
    close_all();
    return {Errno("pipe", e), 0};
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (feed_stdin) {
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  } else if (!own_stdin) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // Whatever a library opened without close-on-exec stays with the client.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, reset;
  sigemptyset(&empty);
  sigfillset(&reset);
  sigdelset(&reset, SIGKILL);
  sigdelset(&reset, SIGSTOP);
  // What the client's own start left ignored (nohup's SIGHUP) is the
  // child's to inherit, as from a shell; the rest is reset.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (IgnoredAtStart(sig)) sigdelset(&reset, sig);
  }
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &reset);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (auto& a : command.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : command.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, command.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    unsubscribe();
    close_all();
    return {Error(fmt::format("fork/exec {}: {}", command.path, std::strerror(rc))), 0};
  }
  const Clock::time_point started = Clock::now();
  watch.pid = pid;
  watch.wake = wake_pipe[0];
  // Without a pidfd (an old kernel) the end of the pipes stands for the
  // child's end. (The C library's own wrapper lacks C linkage in some
  // releases.)
  watch.ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (command.time_limit.count() > 0) watch.kill_at = started + command.time_limit;
  if (watch.stopping) {
    auto grace = started + kStopGrace;
    if (!watch.kill_at || grace < *watch.kill_at) watch.kill_at = grace;
  }
  forwarder = std::thread(ForwardSignals, std::ref(signals), pid, wake_pipe[1]);
  // The child's ends belong to the child now.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_pipe[1] = err_pipe[1] = -1;
  std::thread feeder;
  if (feed_stdin) {
    close(in_pipe[0]);
    int fd = in_pipe[1];
    in_pipe[0] = in_pipe[1] = -1;
    feeder = std::thread(FeedInput, command.stdin_reader, fd);
  }

  Writer out = command.stdout_writer ? command.stdout_writer : DiscardWriter();
  Writer err = command.stderr_writer ? command.stderr_writer : DiscardWriter();
  CopyOutputs(watch, out_pipe[0], out, err_pipe[0], err);
  // No signal is passed on once the child may be reaped: its number could
  // name another process then.
  unsubscribe();

  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  int wait_errno = errno;
  if (feeder.joinable()) feeder.join();
  close_all();

  if (w < 0) return {Errno("wait", wait_errno), 0};
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {Error(), 0};
    return {Error(fmt::format("exit status {}", code)), code};
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return {Error(fmt::format("signal: {}", SignalName(sig))), 128 + sig};
  }
  return {Error(fmt::format("wait status {}", status)), 0};
}

}  // namespace moonquill::agent::cli
