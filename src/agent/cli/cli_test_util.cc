#include "agent/cli/cli_test_util.h"

#include <iostream>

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
  config_->Sleep = [this](std::chrono::milliseconds d) { waits_.push_back(d); };
  config_->DefineFlags();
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

}  // namespace moonquill::agent::cli::testutil
