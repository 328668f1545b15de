// Helpers for this package's tests: a guard for ErrorWriter and a capture
// of what the program logger writes.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include "agent/app/streams.h"
#include "agent/log/log.h"

namespace moonquill::agent::app::testing {

// Points ErrorWriter at a string for the guard's life.
class ErrorCapture {
 public:
  ErrorCapture() : old_(&ErrorWriter()) { SetErrorWriter(&out_); }
  ~ErrorCapture() { SetErrorWriter(old_); }
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::ostream* old_;
};

// Adds a handler in front of the program logger that keeps the messages.
class LogCapture {
 public:
  explicit LogCapture(log::lib::Severity level = log::lib::kWarning)
      : out_(std::make_shared<log::lib::StringStream>()) {
    auto h = log::lib::NewWriteCloserHandler(out_, level);
    h->SetFormatter(std::make_shared<log::lib::LineFormatter>("%level_name%: %message%\n"));
    log::GlobalLogger().PushHandler(h);
  }
  ~LogCapture() { (void)log::GlobalLogger().PopHandler(); }
  std::string str() const { return out_->str(); }

 private:
  std::shared_ptr<log::lib::StringStream> out_;
};

}  // namespace moonquill::agent::app::testing
