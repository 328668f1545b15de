// Helpers of the client's tests: a Config of its own over a fresh flag set,
// with the stream variables pointed at strings, log lines captured, the
// standard output left alone under -json and the waits of the result
// printing recorded instead of slept.
//
// Thread safety: one test thread; the stream variables are program-wide,
// so one harness at a time.
#pragma once

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/app/flag_set.h"
#include "agent/cli/commands.h"
#include "agent/cli/config.h"
#include "agent/log/log.h"

namespace moonquill::agent::cli::testutil {

class Harness {
 public:
  // With `commands`, the command table too; log lines from `level` on
  // (the API client's own debug lines would drown the tested ones).
  explicit Harness(bool commands = true, log::lib::Severity level = log::lib::kInfo);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  Config& config() { return *config_; }
  // Parses the arguments as the program would (reordering first) without
  // running a command; the parse error.
  Error Parse(const std::vector<std::string>& args);
  // realMain on the arguments.
  int Main(const std::vector<std::string>& args);

  void SetInput(std::string text) { in_.str(std::move(text)); in_.clear(); }

  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }
  std::string raw() const { return raw_.str(); }
  std::string logs() const { return logs_.str(); }
  const std::vector<std::chrono::milliseconds>& waits() const { return waits_; }
  void ClearOutput();

 private:
  app::FlagSet global_;
  log::CaptureLogger logs_;
  std::unique_ptr<Config> config_;
  std::ostringstream out_, err_, raw_;
  std::istringstream in_;
  std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace moonquill::agent::cli::testutil
