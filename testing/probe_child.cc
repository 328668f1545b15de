// moonquill-probe-child: the program that `moonquill run` profiles in tests
// and in the demo. Like a language probe loaded into it, it reads the agent
// address from MOONQUILL_AGENT_SOCKET and the signed query from
// MOONQUILL_QUERY, and sends one sample per run.
//
//   moonquill-probe-child [--exit N] [--no-connect] [--garbage] [--env-file FILE]
//       [--sample-text TEXT] [--sleep-ms N] [--ignore-signals] [--wait-line]
//
//   --exit N          exit with status N after the run (default 0)
//   --no-connect      behave as a program without the probe: send nothing
//   --garbage         send a sample that is not a profile
//   --env-file FILE   append the environment to FILE: one entry a line, an
//                     empty line after the run
//   --sample-text T   the sample to send instead of the built-in one
//   --sleep-ms N      wait before connecting (a run that takes a while)
//   --ignore-signals  ignore SIGINT, SIGTERM and SIGHUP (a program that goes on)
//   --wait-line       write "waiting for a line" and a line feed, then read
//                     a line from standard input before connecting (a run
//                     that lasts until the test lets it go)
//
// A failed exchange is reported on standard error and gives status 1 unless
// --exit says otherwise.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "agent/probe/probe_client.h"
#include "agent/probe/source.h"

extern char** environ;

using namespace moonquill;
using namespace moonquill::agent::probe;

namespace {

constexpr std::string_view kDefaultSample =
    "file-format: MoonquillProbe\n"
    "Cost-Dimensions: wt cpu mu pmu\n"
    "\n"
    "main()//1 100 80 1000 2000\n"
    "main()==>foo//2 50 40 500 600\n";

int Usage() {
  std::cerr << "usage: moonquill-probe-child [--exit N] [--no-connect] [--garbage] [--env-file FILE]\n"
               "       [--sample-text TEXT] [--sleep-ms N] [--ignore-signals] [--wait-line]\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int exit_status = 0;
  bool exit_given = false, connect = true, garbage = false, wait_line = false;
  std::string env_file, sample(kDefaultSample);
  int sleep_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--exit") {
      exit_status = std::atoi(next().c_str());
      exit_given = true;
    } else if (arg == "--no-connect") {
      connect = false;
    } else if (arg == "--garbage") {
      garbage = true;
    } else if (arg == "--env-file") {
      env_file = next();
    } else if (arg == "--sample-text") {
      sample = next();
    } else if (arg == "--sleep-ms") {
      sleep_ms = std::atoi(next().c_str());
    } else if (arg == "--ignore-signals") {
      std::signal(SIGINT, SIG_IGN);
      std::signal(SIGTERM, SIG_IGN);
      std::signal(SIGHUP, SIG_IGN);
    } else if (arg == "--wait-line") {
      wait_line = true;
    } else {
      return Usage();
    }
  }

  if (!env_file.empty()) {
    std::ofstream out(env_file, std::ios::app | std::ios::binary);
    for (char** e = environ; *e; ++e) out << *e << "\n";
    out << "\n";
  }
  if (sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  if (wait_line) {
    std::cout << "waiting for a line" << std::endl;
    std::string line;
    std::getline(std::cin, line);
  }

  int status = 0;
  if (connect) {
    const char* socket = std::getenv("MOONQUILL_AGENT_SOCKET");
    const char* query = std::getenv("MOONQUILL_QUERY");
    if (!socket || !query) {
      std::cerr << "probe child: MOONQUILL_AGENT_SOCKET and MOONQUILL_QUERY must be set\n";
      status = 1;
    } else {
      Source source(socket);
      Probe probe = NewProbe(source.Protocol(), source.Addr());
      std::string payload = garbage ? std::string("this is not a profile\n\x01\x02\n") : sample;
      if (Error err = probe.Send(payload, query)) {
        std::cerr << "probe child: " << err.message() << "\n";
        status = 1;
      }
    }
  }
  return exit_given ? exit_status : status;
}
