/*
 * Runs a program under test as a child through posix_spawn. Standard input and output go to pipes
 * or to one pseudo terminal, and standard error always goes to a pipe. After Start spawns, two
 * reader threads append the outputs to buffers under mu_ and notify cv_, which WaitFor blocks on.
 * Wait polls waitpid until exit or a deadline, then joins the readers, so Out and Err are complete
 * after it. exit_code_ stays -3 until the child is reaped, which Signal, Running and the
 * destructor check. Free functions read /proc for group members, state, signal masks and memory
 * use.
 */
#include "testing/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

// The test's own environment, which CleanEnv filters.
extern char** environ;

namespace moonquill::testing {

std::vector<std::string> CleanEnv(const std::string& home, const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    std::string lower;
    // ASCII lowercasing makes the proxy names match in any case, so HTTPS_PROXY and https_proxy
    // are both dropped, while the MOONQUILL_ prefix and HOME match case-sensitively.
    for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (name.starts_with("MOONQUILL_") || name == "ProgramData" || name == "HOME" || lower == "http_proxy" ||
        lower == "https_proxy" || lower == "no_proxy" || lower == "all_proxy") {
      continue;
    }
    // A variable also named in `extra` is skipped here, so extra replaces it rather than appearing
    // twice.
    if (extra.count(std::string(name))) continue;
    env.emplace_back(kv);
  }
  env.push_back("HOME=" + home);
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env, bool terminal)
    : argv_(std::move(argv)), env_(std::move(env)), terminal_(terminal) {}

ChildProcess::~ChildProcess() {
  // Kill and reap only a child not yet reaped; after a reap the pid may belong to another process.
  if (pid_ > 0 && exit_code_ == -3) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  // Whatever the child left behind in its group goes too.
  if (pid_ > 0 && own_group_) ::kill(-pid_, SIGKILL);
  // Closing our input end (the terminal master, for a terminal) lets the readers finish; they use
  // `this`, so they are joined before the members go away.
  CloseStdin();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

pid_t SpawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::vector<std::pair<int, int>>& fds, short flags) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 in the child clears close-on-exec on the target, so only 0, 1 and 2 survive the exec,
  // while the O_CLOEXEC originals close.
  for (auto [from, to] : fds) posix_spawn_file_actions_adddup2(&fa, from, to);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask and default dispositions keep blocked or ignored signals of the test process
  // from reaching the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Process group 0 makes the child's own pid the group id.
  if (flags & POSIX_SPAWN_SETPGROUP) posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | flags));
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does no PATH lookup, so args[0] must be a path; it returns an error number, not -1
  // with errno.
  int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

bool ChildProcess::Start() {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  int child_in = -1, child_out = -1;
  if (terminal_) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // grantpt and unlockpt must succeed before the slave side can be opened.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return false;
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return false;
    if (columns_ > 0) {
      struct winsize ws = {};
      ws.ws_row = 24;
      ws.ws_col = static_cast<unsigned short>(columns_);
      // The row count is fixed at 24; the width is set only when TerminalColumns gave one.
      if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return false;
    }
    stdin_fd_ = master;
    // A second descriptor for the master lets the output reader and the input end be closed
    // independently.
    out_fd_ = ::dup(master);
    ::fcntl(out_fd_, F_SETFD, FD_CLOEXEC);
    // The slave serves as both stdin and stdout, which is why it is closed only once below.
    child_in = child_out = slave;
  } else {
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    stdin_fd_ = in[1];
    out_fd_ = out[0];
    child_in = in[0];
    child_out = out[1];
  }
  // Standard error is a pipe even with a terminal, so Err never mixes with what the terminal
  // showed.
  if (::pipe2(err, O_CLOEXEC) != 0) return false;
  err_fd_ = err[0];

  std::vector<std::string> argv = argv_;
  if (!ignored_.empty()) {
    // env sets the dispositions and then execs the program in its place,
    // so the pid is the program's.
    std::string names;
    // sigabbrev_np gives names without "SIG", so {SIGHUP, SIGINT} becomes --ignore-signal=HUP,INT.
    for (int sig : ignored_) names += (names.empty() ? "" : ",") + std::string(sigabbrev_np(sig));
    argv.insert(argv.begin(), {"/usr/bin/env", "--ignore-signal=" + names, "--"});
  }
  pid_ = SpawnProcess(argv, env_, {{child_in, 0}, {child_out, 1}, {err[1], 2}},
                      own_group_ ? POSIX_SPAWN_SETPGROUP : 0);
  // The parent closes its copies of the child's ends, so the readers see end of file once the
  // child side has closed them.
  const bool started = pid_ > 0;
  ::close(child_in);
  if (child_out != child_in) ::close(child_out);
  ::close(err[1]);
  if (!started) return false;
  out_reader_ = std::thread([this] { Reader(out_fd_, &out_); });
  err_reader_ = std::thread([this] { Reader(err_fd_, &err_); });
  return true;
}

void ChildProcess::Reader(int fd, std::string* into) {
  // Only standard error uses single-line mode, and only when CloseErrAfterFirstLine was set.
  const bool one_line = close_err_after_line_ && into == &err_;
  char buf[4096];
  while (true) {
    // One byte at a time for a single line, so that nothing after it is
    // taken from the pipe.
    ssize_t n = ::read(fd, buf, one_line ? 1 : sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the reader, which then closes its descriptor.
    if (n <= 0) break;
    // Checking buf[0] suffices because single-line mode reads one byte at a time.
    const bool line_ended = one_line && buf[0] == '\n';
    // Closed before the line is shown, so that whoever saw it knows the
    // reader has gone.
    if (line_ended) ::close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    into->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
    // The descriptor was already closed above, so return without reaching the close at the end.
    if (line_ended) return;
  }
  ::close(fd);
}

bool ChildProcess::Write(std::string_view text) {
  while (!text.empty()) {
    // Partial writes are resumed until all text is written; 0 or an error, such as a closed pipe,
    // returns false.
    ssize_t n = ::write(stdin_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ChildProcess::CloseStdin() {
  // Safe to call twice: the descriptor is reset to -1.
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

bool ChildProcess::WaitForNoEcho(std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The child's stdin, which with a terminal is the slave side, is reopened through /proc so its
  // termios can be polled every 5 ms.
  const std::string tty = "/proc/" + std::to_string(pid_) + "/fd/0";
  while (std::chrono::steady_clock::now() < deadline) {
    struct termios t {};
    int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    bool quiet = fd >= 0 && ::tcgetattr(fd, &t) == 0 && !(t.c_lflag & ECHO);
    if (fd >= 0) ::close(fd);
    if (quiet) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void ChildProcess::Signal(int sig) {
  // A no-op once the child is reaped, so a reused pid is never signalled.
  if (pid_ > 0 && exit_code_ == -3) ::kill(pid_, sig);
}

void ChildProcess::SignalGroup(int sig) {
  // A negative pid signals the whole group, which still works after the leader has exited.
  if (pid_ > 0 && own_group_) ::kill(-pid_, sig);
}

std::vector<pid_t> ChildProcess::GroupMembers() const {
  if (pid_ <= 0 || !own_group_) return {};
  return ProcessGroupMembers(pid_);
}

namespace {

// The fields of /proc/PID/stat after the command name in parentheses
// (which may hold blanks and parentheses); empty when the process is gone.
std::string StatFields(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last ')' ends the command name, even when the name itself holds parentheses.
  size_t close = stat.rfind(')');
  return close == std::string::npos ? "" : stat.substr(close + 1);
}

}  // namespace

char ProcessState(pid_t pid) {
  std::istringstream fields(StatFields(std::to_string(pid)));
  std::string state;
  fields >> state;
  return state.empty() ? 0 : state[0];
}

std::vector<pid_t> ProcessGroupMembers(pid_t pgid) {
  std::vector<pid_t> members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  while (struct dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not all digits, such as "self".
    if (pid <= 0 || *end != '\0') continue;
    // The group is the fifth field of /proc/PID/stat.
    std::istringstream fields(StatFields(e->d_name));
    std::string state;
    long ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    // An empty state means the process vanished between readdir and the read.
    if (!state.empty() && pgrp == pgid) members.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return members;
}

bool ChildProcess::Running() {
  if (pid_ <= 0 || exit_code_ != -3) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // The code is kept so a later Wait returns it at once; a death by signal is -1.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  // Never started: -3, the value exit_code_ holds until a reap.
  if (pid_ <= 0) return -3;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (exit_code_ == -3) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    // On timeout the child is killed and reaped, and the result is -2.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      exit_code_ = -2;
      break;
    }
    ::usleep(2000);
  }
  // A pseudo terminal's master never sees the end of its output while we
  // hold it open: close our end once the child is gone.
  if (terminal_) CloseStdin();
  // Joining after the exit makes Out and Err hold everything the child wrote.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return exit_code_;
}

std::string ChildProcess::Out() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string ChildProcess::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

bool ChildProcess::WaitFor(const std::string& which, std::string_view text, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  const std::string& buf = which == "out" ? out_ : err_;
  // The predicate is checked before waiting, so text already present returns at once; each append
  // wakes the waiter.
  return cv_.wait_for(lock, limit, [&] { return buf.find(text) != std::string::npos; });
}

bool ChildProcess::WaitForOut(std::string_view text, std::chrono::milliseconds limit) const {
  return WaitFor("out", text, limit);
}

bool ChildProcess::WaitForErr(std::string_view text, std::chrono::milliseconds limit) const {
  return WaitFor("err", text, limit);
}

Outcome Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string_view input) {
  ChildProcess p(argv, env);
  Outcome o;
  if (!p.Start()) return o;
  // The write result is ignored, since the child may exit without reading its input.
  if (!input.empty()) (void)p.Write(input);
  // Closing stdin gives a child that reads to end of file its end.
  p.CloseStdin();
  o.code = p.Wait();
  o.out = p.Out();
  o.err = p.Err();
  return o;
}

uint64_t StatusSignals(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    // The masks are hexadecimal; for example, "SigIgn: 0000000000000001" gives 1, which is bit 0,
    // SIGHUP.
    if (line.starts_with(prefix)) return std::strtoull(line.c_str() + prefix.size(), nullptr, 16);
  }
  return 0;
}

ProcessUsage UsageOf(pid_t pid) {
  ProcessUsage u;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // stol skips the blanks after the label and stops at " kB", so "VmRSS:    1234 kB" gives 1234.
    if (line.starts_with("VmRSS:")) u.rss_kib = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) u.threads = std::stol(line.substr(8));
    if (line.starts_with("VmHWM:")) u.peak_rss_kib = std::stol(line.substr(6));
  }
  return u;
}

}  // namespace moonquill::testing
