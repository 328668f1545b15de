// moonquill-page-server: a web page whose server carries a language probe,
// for tests, benchmarks and the demo of the curl command. A request with an
// "X-Moonquill-Query" header is profiled as a probe would: the query goes
// to the agent named on the command line, a small sample follows, and the
// agent's answer comes back in an "X-Moonquill-Response" (or
// "X-Moonquill-Error") header. Other modes script what a page may answer.
//
//   moonquill-page-server [--agent tcp://127.0.0.1:8307 | unix:///path] [--mode MODE]
//       [--log FILE] [--delay MS] [--size BYTES] [--sample-text TEXT]
//
// Modes:
//   probe      the default: the probe's work as above
//   no-header  a plain page, no probe answer
//   error      "X-Moonquill-Error: 101 Probe failure for tests"
//   maybe      "X-Moonquill-Response: continue=maybe"
//   wait       "X-Moonquill-Response: continue=true&wait=250"
//   continue   "X-Moonquill-Response: continue=true&progress=0&wait=0", no agent
//   varnish    no probe answer, "Via: 1.1 varnish (cache)"
//   redirect   "/" answers 302 to "/landing" with the probe's answer;
//              "/landing" is a plain page
//   slow       the probe's work, then the answer after --delay ms
//   big        a body of --size bytes, "X-Moonquill-Response: continue=false"
//
// Prints "listening on http://127.0.0.1:PORT" once it accepts connections;
// with --log, appends one line per request: its path, a tab, its query
// header. Ends on SIGINT or SIGTERM.
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "agent/probe/probe_client.h"
#include "agent/probe/source.h"
#include "base/text.h"

using namespace moonquill;

namespace {

constexpr std::string_view kSample =
    "file-format: MoonquillProbe\n"
    "Cost-Dimensions: wt cpu mu pmu\n"
    "\n"
    "main()//1 100 80 1000 2000\n"
    "main()==>render//2 50 40 500 600\n";

struct Settings {
  std::string agent;
  std::string mode = "probe";
  std::string log;
  std::string sample{kSample};
  int delay_ms = 1000;
  int64_t size = 500 * 1000 * 1000;
};

std::string Trimmed(std::string s) { return std::string(TrimSpace(s)); }

// The probe's part: hands the query and a sample to the agent and gives
// the header the page answers with.
std::pair<std::string, std::string> Profile(const Settings& s, const std::string& query) {
  agent::probe::Source source(s.agent);
  auto probe = agent::probe::NewProbe(source.Protocol(), source.Addr());
  auto answer = probe.SendSignature(query);
  if (!answer.ok()) return {"X-Moonquill-Error", "101 " + answer.error().message()};
  const auto& response = *answer;
  if (response->IsError()) {
    probe.Close();
    return {"X-Moonquill-Error", Trimmed(response->String())};
  }
  if (!response->IsAborted()) {
    if (Error e = probe.ReadHeaders(); !e) {
      (void)probe.Write(s.sample);
    }
  }
  probe.Close();
  return {"X-Moonquill-Response", Trimmed(response->String())};
}

int Usage() {
  std::cerr << "usage: moonquill-page-server [--agent ADDR] [--mode MODE] [--log FILE] [--delay MS] [--size BYTES]"
               " [--sample-text TEXT]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--agent") {
      s.agent = value;
    } else if (arg == "--mode") {
      s.mode = value;
    } else if (arg == "--log") {
      s.log = value;
    } else if (arg == "--sample-text") {
      s.sample = value;
    } else if (arg == "--delay" || arg == "--size") {
      auto n = ParseInt(value);
      if (!n.ok() || *n < 0) return Usage();
      if (arg == "--delay") s.delay_ms = static_cast<int>(*n);
      else s.size = *n;
    } else {
      return Usage();
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::mutex log_mu;
  httplib::Server server;
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::string query = req.get_header_value("X-Moonquill-Query");
    if (!s.log.empty()) {
      std::lock_guard<std::mutex> lock(log_mu);
      std::ofstream(s.log, std::ios::app) << req.path << "\t" << query << "\n";
    }
    res.set_content("<html>page</html>\n", "text/html");
    const std::string& m = s.mode;
    if (m == "no-header") return;
    if (m == "error") return res.set_header("X-Moonquill-Error", "101 Probe failure for tests");
    if (m == "maybe") return res.set_header("X-Moonquill-Response", "continue=maybe");
    if (m == "wait") return res.set_header("X-Moonquill-Response", "continue=true&wait=250");
    if (m == "continue") return res.set_header("X-Moonquill-Response", "continue=true&progress=0&wait=0");
    if (m == "varnish") return res.set_header("Via", "1.1 varnish (cache)");
    if (m == "redirect" && req.path == "/landing") return;
    if (m == "big") {
      res.set_header("X-Moonquill-Response", "continue=false");
      static const std::string block(64 * 1024, 'x');
      res.set_content_provider(static_cast<size_t>(s.size), "application/octet-stream",
                               [](size_t, size_t length, httplib::DataSink& sink) {
                                 return sink.write(block.data(), std::min(length, block.size()));
                               });
      return;
    }
    if (!query.empty() && !s.agent.empty()) {
      auto [name, value] = Profile(s, query);
      res.set_header(name, value);
    }
    if (m == "redirect") {
      res.status = 302;
      res.set_header("Location", "/landing");
    }
    if (m == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms));
  });

  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "moonquill-page-server: cannot listen\n";
    return 1;
  }
  // Bound and listening already: connections wait in the backlog until
  // the accept loop runs.
  std::thread serving([&] { server.listen_after_bind(); });
  std::printf("listening on http://127.0.0.1:%d\n", port);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  server.stop();
  serving.join();
  return 0;
}
