#include "agent/cli/cli_test_util.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "agent/app/fix_args.h"
#include "agent/app/streams.h"

namespace moonquill::agent::cli::testutil {

Harness::Harness(bool commands, log::lib::Severity level) : logs_(level) {
  app::SetOutputWriter(&out_);
  app::SetErrorWriter(&err_);
  app::SetRawOutputWriter(&raw_);
  app::SetStdinReader(&in_);
  config_ = std::make_unique<Config>(global_, logs_.logger());
  config_->ExecName = "moonquill";
  config_->redirect_process_stdout = false;
  // Each wait the client asks for is appended to waits_ and returns at once, so tests can check
  // the delays without spending them.
  config_->Sleep = [this](std::chrono::milliseconds d) { waits_.push_back(d); };
  config_->DefineFlags();
  // Flag-parsing messages land in err_ rather than on the real standard error.
  config_->Flags.Fs().SetOutput(&err_);
  if (commands) RegisterCommands(*config_);
}

Harness::~Harness() {
  app::SetOutputWriter(&std::cout);
  app::SetErrorWriter(&std::cerr);
  app::SetRawOutputWriter(&std::cout);
  app::SetStdinReader(&std::cin);
}

Error Harness::Parse(const std::vector<std::string>& args) {
  auto fixed = app::FixArgs(args, config_->GetCommandNames(), config_->Flags);
  Error e = app::ParseArgs(config_->Flags, fixed);
  // Args and Command are filled even when parsing fails; the error is returned only afterwards.
  config_->Args = config_->Flags.Fs().Args();
  if (!config_->Args.empty()) config_->Command = config_->Args.front();
  return e;
}

int Harness::Main(const std::vector<std::string>& args) { return realMain(*config_, args); }

void Harness::ClearOutput() {
  out_.str("");
  err_.str("");
  raw_.str("");
  logs_.clear();
}

void ServiceProcessTest::SetUp() {
  // Start returns an error value, and a non-empty one fails the setup.
  ASSERT_FALSE(service_.Start());
  moonquill::testing::ApiRoutes::Options options;
  options.agent_id = "server-1";
  options.agent_token = "server-token-1";
  routes_ = std::make_unique<moonquill::testing::ApiRoutes>(service_, options);
  nlohmann::json spec = {{"master-public-key", routes_->master_key().KeyText()}};
  spec_ = tmp_.WriteFile("spec.json", spec.dump());
}

void ServiceProcessTest::TearDown() { service_.Stop(); }

void ServiceProcessTest::SignQueriesWith(const std::string& extra, bool resign) {
  service_.Route("POST", "/api/v1/signing", [this, extra, resign](const moonquill::testing::Request&) {
    auto doc = nlohmann::json::parse(routes_->SignatureJson("env-1", "slot-1"));
    // Each request builds the signature document afresh and then appends extra to the query.
    // Without resign, the stored signature still covers only the shorter query.
    std::string query = doc["query_string"].get<std::string>() + extra;
    doc["query_string"] = query;
    if (resign) doc["signature"] = routes_->api_key().SignText(query);
    return moonquill::testing::Answer::Json(200, doc.dump());
  });
}

}  // namespace moonquill::agent::cli::testutil
