// Runs the built client as a process: version lines, unknown flags. (The
// daemon's process tests are in its own folder.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/app/start.h"

extern char** environ;

namespace moonquill::agent::cli {
namespace {

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Starts `argv` with the test's environment and collects both outputs.
Outcome RunProgram(const std::vector<std::string>& argv) {
  Outcome r;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return r;
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* bufs[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

const std::string kClient = MOONQUILL_CLIENT_BINARY;

TEST(ClientProgramTest, Version) {
  for (const auto& args : std::vector<std::vector<std::string>>{{kClient, "version"}, {kClient, "version", "-v", "4"},
                                                                {kClient, "-v", "4", "version"}}) {
    Outcome r = RunProgram(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kClient + " " + app::VersionFields() + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(ClientProgramTest, UnknownFlag) {
  for (const auto& flag : {"-nosuch", "--nosuch"}) {
    Outcome r = RunProgram({kClient, flag});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -nosuch\nUsage: " + kClient + " command [options]\n"))
        << r.err;
  }
}

TEST(ClientProgramTest, HelpAndNoCommand) {
  Outcome help = RunProgram({kClient, "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err,
            "Usage: " + kClient + " command [options]\n" + "See '" + kClient +
                " help <command>' to read about command options\n"
                "\nAvailable commands:\n"
                "  help\t\tProvide help\n"
                "  version\tPrint the version number\n"
                "\nGlobally available options:\n"
                "  -v=\"3\": log verbosity level (4: debug, 3: info, 2: warning, 1: error)\n");
  EXPECT_EQ(RunProgram({kClient, "help"}).code, 0);
  Outcome none = RunProgram({kClient});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, help.err);
  EXPECT_EQ(RunProgram({kClient, "nosuch"}).code, 1);
}

}  // namespace
}  // namespace moonquill::agent::cli
