// The peak resident memory of `moonquill status` when the service pads its
// answer (the environments and their slots) to many megabytes, in the
// shapes that cost the client most once parsed: lists of empty lists,
// lists of small objects, such padding and long texts inside a value the
// records keep whole (and copy), and one long name made of bytes the
// terminal form writes four times as long. Memory is read from outside: the kernel's peak for the
// child (wait4's ru_maxrss).
//
//   build/release/bench/answer_memory [client binary] [megabytes...]
//
// The client defaults to the one built with this program; the sizes to
// 20 30 60 200. One line per shape and size: the client's exit code and
// its peak in MiB.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/child_process.h"
#include "testing/service_standin.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

using moonquill::testing::Answer;
using moonquill::testing::ServiceStandIn;
using moonquill::testing::TempDir;

// `head`, then `piece` repeated (comma-separated) until the whole is about
// `bytes` long, then `tail`.
std::string Padded(const std::string& head, const std::string& piece, const std::string& tail, size_t bytes) {
  std::string out = head;
  out.reserve(bytes + tail.size() + piece.size() + 1);
  bool first = true;
  while (out.size() + tail.size() < bytes) {
    if (!first) out += ',';
    out += piece;
    first = false;
  }
  return out + tail;
}

struct Shape {
  const char* name;
  std::function<std::string(size_t)> body;
};

const std::vector<Shape> kShapes = {
    {"empty lists beside the environments",
     [](size_t n) { return Padded(R"({"collabTokens":[],"x":[)", "[]", "]}", n); }},
    {"one-member objects beside the environments",
     [](size_t n) { return Padded(R"({"collabTokens":[],"x":[)", R"({"":[]})", "]}", n); }},
    {"empty lists in a slot's metadata (kept whole)",
     [](size_t n) {
       return Padded(R"({"collabTokens":[{"collabToken":"env-1","name":"n","profileSlots":[{"id":"s","number":1,)"
                     R"("label":"l","metadata":{"metadata":{"x":[)",
                     "[]", "]}}}]}]}", n);
     }},
    {"text members in a slot's metadata (kept whole)",
     [](size_t n) {
       return Padded(R"({"collabTokens":[{"collabToken":"env-1","name":"n","profileSlots":[{"id":"s","number":1,)"
                     R"("label":"l","metadata":{"metadata":{"x":[)",
                     R"({"a-key-that-is-not-short":"a value that is longer than a short string"})", "]}}}]}]}", n);
     }},
    {"an environment name of DEL bytes",
     [](size_t n) {
       std::string head = R"({"collabTokens":[{"collabToken":"env-1","type":"team","name":")";
       std::string tail = R"(","profileSlots":[]}]})";
       return head + std::string(n > head.size() + tail.size() ? n - head.size() - tail.size() : 0, '\x7f') + tail;
     }},
};

// Spawns `argv` with its output thrown away and waits for it; its exit
// code and the kernel's peak resident KiB for it.
std::pair<int, long> SpawnAndWait(std::vector<std::string> args, char** envp) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) std::abort();
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return {code, usage.ru_maxrss};
}

// The kernel starts a spawned program's peak at its parent's when the two
// shared their memory until the exec (as posix_spawn does), and this
// process holds the padded answers. So the client is started by a fresh
// copy of this program (`--measure <file> <client> <args...>`), small, that
// writes the client's exit code and peak to <file>.
int Measure(int argc, char** argv) {
  std::vector<std::string> args(argv + 3, argv + argc);
  auto [code, peak_kib] = SpawnAndWait(std::move(args), environ);
  std::FILE* f = std::fopen(argv[2], "w");
  if (f == nullptr) return 1;
  std::fprintf(f, "%d %ld\n", code, peak_kib);
  return std::fclose(f) == 0 ? 0 : 1;
}

std::pair<int, long> Run(const std::string& client, const std::vector<std::string>& env, const TempDir& dir) {
  const std::string out = dir.Path("measured");
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  SpawnAndWait({"/proc/self/exe", "--measure", out, client, "status"}, envp.data());
  int code = -1;
  long peak_kib = -1;
  if (std::FILE* f = std::fopen(out.c_str(), "r")) {
    if (std::fscanf(f, "%d %ld", &code, &peak_kib) != 2) code = -1;
    std::fclose(f);
  }
  return {code, peak_kib};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--measure") return Measure(argc, argv);
  std::string client = MOONQUILL_CLIENT_BINARY;
  std::vector<size_t> megabytes;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos) {
      megabytes.push_back(std::stoul(arg));
    } else {
      client = arg;
    }
  }
  if (megabytes.empty()) megabytes = {20, 30, 60, 200};

  ServiceStandIn service;
  if (service.Start()) return 1;
  TempDir home;
  home.WriteFile(".moonquill.ini", "[moonquill]\nendpoint=" + service.url() +
                                       "\nclient-id=client-1\nclient-token=client-secret-1\n");
  const auto env = moonquill::testing::CleanEnv(home.path());
  fmt::print("client: {}\n", client);
  for (const Shape& shape : kShapes) {
    for (size_t mb : megabytes) {
      service.Answer("GET", "/api/v1/collab-tokens", Answer::Json(200, shape.body(mb * 1000 * 1000)));
      auto [code, peak_kib] = Run(client, env, home);
      fmt::print("{:<48} {:>4} MB: exit {:>3}, peak {:>6.0f} MiB\n", shape.name, mb, code, peak_kib / 1024.0);
      std::fflush(stdout);
    }
  }
  return 0;
}
