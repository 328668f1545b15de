// moonquill-scripted-probe: speaks the probe protocol as a language probe
// would, for tests and the demo. It sends a header block (query, probe
// features, auth), answers the project YAML exchange, reads the agent's
// answer and header section, sends a sample and half-closes. Everything the
// agent wrote goes to standard output.
//
//   moonquill-scripted-probe --address unix:///run/agent.sock --query 'a=1&signature=...'
//       [--features 'moonquill_yml, php-8.2'] [--auth id:secret] [--yaml FILE]
//       [--sample FILE | --sample-text TEXT] [--mode normal|garbage|close-early|slow]
//
// Exit status: 0 when the agent took the sample, 2 on an error answer, 1 on
// any other failure.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "agent/probe/conn.h"
#include "agent/probe/source.h"

using namespace moonquill;
using namespace moonquill::agent::probe;

namespace {

constexpr std::string_view kDefaultSample =
    "file-format: MoonquillProbe\n"
    "Cost-Dimensions: wt cpu mu pmu\n"
    "\n"
    "main()//1 100 80 1000 2000\n"
    "main()==>foo//2 50 40 500 600\n";

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

int Usage() {
  std::cerr << "usage: moonquill-scripted-probe --address ADDR --query QUERY [--features F] [--auth ID:SECRET]\n"
               "       [--yaml FILE] [--sample FILE | --sample-text TEXT] [--mode normal|garbage|close-early|slow]\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address, query, features, auth, yaml_path, sample_path, sample_text, mode = "normal";
  bool have_sample_text = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--address") address = next();
    else if (arg == "--query") query = next();
    else if (arg == "--features") features = next();
    else if (arg == "--auth") auth = next();
    else if (arg == "--yaml") yaml_path = next();
    else if (arg == "--sample") sample_path = next();
    else if (arg == "--sample-text") sample_text = next(), have_sample_text = true;
    else if (arg == "--mode") mode = next();
    else return Usage();
  }
  if (address.empty()) return Usage();
  std::string sample(kDefaultSample);
  if (!sample_path.empty() && !ReadFile(sample_path, &sample)) {
    std::cerr << "cannot read " << sample_path << "\n";
    return 1;
  }
  if (have_sample_text) sample = sample_text;
  std::string yaml;
  if (!yaml_path.empty() && !ReadFile(yaml_path, &yaml)) {
    std::cerr << "cannot read " << yaml_path << "\n";
    return 1;
  }

  Source source(address);
  auto conn = Dial(source.Protocol(), source.Addr(), std::chrono::seconds(5));
  if (!conn.ok()) {
    std::cerr << conn.error().message() << "\n";
    return 1;
  }
  if (mode == "garbage") {
    (void)(*conn)->WriteAll("GET / HTTP/1.1\r\nHost: example\r\n\r\n");
  } else {
    std::string headers = "Moonquill-Query: " + query + "\n";
    if (!features.empty()) headers += "Moonquill-Probe: " + features + "\n";
    if (!auth.empty()) headers += "Moonquill-Auth: " + auth + "\n";
    if (mode == "close-early") {
      (void)(*conn)->WriteAll(headers);
      return 0;
    }
    headers += "\n";
    if (mode == "slow") {
      for (char c : headers) {
        (void)(*conn)->WriteAll(std::string_view(&c, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else if (Error e = (*conn)->WriteAll(headers)) {
      std::cerr << e.message() << "\n";
      return 1;
    }
  }

  BufReader br(**conn);
  auto answer = br.ReadLine(1 << 20);
  if (!answer.ok()) {
    std::cerr << "no answer: " << answer.error().message() << "\n";
    return 1;
  }
  std::cout << *answer;
  bool is_error = answer->starts_with("Moonquill-Error");
  if (answer->find("moonquill_yml=true") != std::string::npos) {
    (void)(*conn)->WriteAll("Moonquill-Yaml-Size: " + std::to_string(yaml.size()) + "\n" + yaml);
  }
  while (true) {
    auto line = br.ReadLine(1 << 20);
    if (!line.ok()) break;
    std::cout << *line;
    if (*line == "\n") break;
  }
  std::cout.flush();
  if (is_error || mode == "garbage") return 2;
  if (features.find("noop") != std::string::npos) return 0;
  if (Error e = (*conn)->WriteAll(sample)) {
    std::cerr << e.message() << "\n";
    return 1;
  }
  (void)(*conn)->CloseWrite();
  std::string rest;
  (void)br.ReadAll(&rest, 1 << 20);
  std::cout << rest;
  return 0;
}
