// moonquill-job-shell: what an interactive shell does for job control, for
// tests. It leads a session whose controlling terminal is its standard
// input (a pseudo terminal), runs the command as a job in a process group
// of its own in the terminal's foreground, and tells the test on
// descriptor 3 what becomes of the job. When the job stops it takes the
// terminal back and waits for a byte on descriptor 4; then it does what fg
// does: gives the job the terminal and continues its group.
//
//   moonquill-job-shell COMMAND [ARGS...]   (started with setsid, as a session leader)
//
// Lines on descriptor 3: "started PID", "stopped SIGNAL", "continued",
// then "exited CODE" or "killed SIGNAL". Exit status 0 once the job has
// ended, 1 when the job cannot be set up.
//
// The job's group is not orphaned (its parent, this shell, is in the same
// session but another group), so the terminal's Ctrl-Z stops it.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

constexpr int kReport = 3;
constexpr int kResume = 4;
constexpr int kJobSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU, SIGINT, SIGQUIT};

void Report(const std::string& line) {
  std::string text = line + "\n";
  ssize_t n = write(kReport, text.data(), text.size());
  (void)n;
}

int Fail(const char* what) {
  std::perror(what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: moonquill-job-shell COMMAND [ARGS...]\n", stderr);
    return 1;
  }
  if (ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0) return Fail("job shell: TIOCSCTTY");
  // A shell ignores what the terminal sends its jobs, and may set the
  // foreground group while it is not in it.
  for (int sig : kJobSignals) signal(sig, SIG_IGN);

  pid_t job = fork();
  if (job < 0) return Fail("job shell: fork");
  if (job == 0) {
    setpgid(0, 0);
    tcsetpgrp(STDIN_FILENO, getpid());
    for (int sig : kJobSignals) signal(sig, SIG_DFL);
    close(kReport);
    close(kResume);
    execvp(argv[1], argv + 1);
    std::perror("job shell: exec");
    _exit(127);
  }
  // Both sides set the group, whichever runs first.
  setpgid(job, job);
  tcsetpgrp(STDIN_FILENO, job);
  Report("started " + std::to_string(job));

  while (true) {
    int status = 0;
    pid_t r = waitpid(job, &status, WUNTRACED);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail("job shell: waitpid");
    }
    if (WIFSTOPPED(status)) {
      tcsetpgrp(STDIN_FILENO, getpgrp());
      Report("stopped " + std::to_string(WSTOPSIG(status)));
      char b;
      while (read(kResume, &b, 1) < 0 && errno == EINTR) {
      }
      tcsetpgrp(STDIN_FILENO, job);
      kill(-job, SIGCONT);
      Report("continued");
      continue;
    }
    if (WIFEXITED(status)) {
      Report("exited " + std::to_string(WEXITSTATUS(status)));
    } else {
      Report("killed " + std::to_string(WTERMSIG(status)));
    }
    return 0;
  }
}
