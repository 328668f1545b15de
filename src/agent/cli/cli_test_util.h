// Helpers of the client's tests: a Config of its own over a fresh flag set,
// with the stream variables pointed at strings, log lines captured, the
// standard output left alone under -json and the waits of the result
// printing recorded instead of slept; and the fixture of the tests that run
// the built client as a process against the service stand-in.
//
// Thread safety: one test thread; the stream variables are program-wide,
// so one harness at a time. The stand-in serves on threads of its own.
#pragma once

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/app/flag_set.h"
#include "agent/cli/commands.h"
#include "agent/cli/config.h"
#include "agent/log/log.h"
#include "testing/api_routes.h"
#include "testing/service_standin.h"
#include "testing/temp_dir.h"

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

// The service stand-in with the routes of an account whose agent is
// "server-1" (token "server-token-1"), and in tmp_ a specification file
// (spec_) that trusts the stand-in's master key. The stand-in stops in
// TearDown, before its routes go: a subclass with children of its own
// ends them first, then calls this one.
class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // From now on the signing route answers a query with `extra` appended,
  // signed over the longer text when `resign`, else with the signature of
  // the query without it.
  void SignQueriesWith(const std::string& extra, bool resign);

  moonquill::testing::TempDir tmp_;
  moonquill::testing::ServiceStandIn service_;
  std::unique_ptr<moonquill::testing::ApiRoutes> routes_;
  std::string spec_;
};

}  // namespace moonquill::agent::cli::testutil
