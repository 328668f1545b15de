// A small leveled logging library on the syslog severity scale.
//
// A Logger holds a stack of handlers and a stack of processors. Every log
// call builds one Record (only when some handler accepts its severity), lets
// the processors add to it and hands a copy to every accepting handler. The
// one concrete handler, WriteCloserHandler, formats the record into a line
// with a LineFormatter and writes it to a stream.
//
//   auto logger = std::make_shared<Logger>("prog");
//   logger->PushHandler(NewWriteCloserHandler(StderrStream(), kDebug));
//   logger->Warningf("cannot read {}: {}", path, err);  // fmt-style
//   logger->Info("took", 3, "ms");                      // print-style
//
// Thread safety: a Logger may be used from any number of threads. Its mutex
// serialises AddRecord, S and the push and pop operations, so lines never
// interleave and a handler may be popped while other threads log. A handler's
// level is atomic and its formatter and processors are under its own lock,
// so SetSeverity and SetFormatter may also run while others log.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/error_format.h"
#include "base/text.h"
#include "log/value.h"

namespace moonquill::log {

// Smaller is more severe.
using Severity = int;
inline constexpr Severity kEmergency = 0;
inline constexpr Severity kAlert = 1;
inline constexpr Severity kCritical = 2;
inline constexpr Severity kError = 3;
inline constexpr Severity kWarning = 4;
inline constexpr Severity kNotice = 5;
inline constexpr Severity kInfo = 6;
inline constexpr Severity kDebug = 7;

// The name of a severity ("EMERGENCY" ... "DEBUG"); "" when it has none.
std::string SeverityName(Severity sev);
// Adds a name to the table. Meant for start-up, before records are built
// from other threads; safe at any time all the same.
void AddSeverityName(Severity sev, std::string name);

// Failures of the pop operations.
extern const Error kErrHandlersEmpty;    // "Handlers stack is empty"
extern const Error kErrProcessorsEmpty;  // "Processors stack is empty"

struct Record {
  std::string message;
  std::string formatted;  // the finished line, filled by the formatter
  Severity level = 0;
  std::string level_name;
  std::string channel;
  std::chrono::system_clock::time_point time;
  Value context;
  Extra extra;
};

// Date layouts of a LineFormatter.
enum class TimeLayout {
  kRFC3339Nano,  // 2006-01-02T15:04:05.999999999Z07:00, trailing zeros dropped
  kRFC3339,      // 2006-01-02T15:04:05Z07:00
};

// A point in time in the local time zone ("Z" when its offset is zero).
std::string FormatTime(std::chrono::system_clock::time_point t, TimeLayout layout);

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual void Format(Record& record) const = 0;
};

// Fills a template whose placeholders are %datetime%, %channel%,
// %level_name%, %message% (trailing line feeds removed), %context% and
// %extra%, in one left-to-right pass: inserted text is never scanned again.
class LineFormatter : public Formatter {
 public:
  explicit LineFormatter(std::string line_format, TimeLayout time_layout = TimeLayout::kRFC3339Nano)
      : line_format_(std::move(line_format)), time_layout_(time_layout) {}
  void Format(Record& record) const override;
  const std::string& line_format() const { return line_format_; }
  TimeLayout time_layout() const { return time_layout_; }

 private:
  const std::string line_format_;
  const TimeLayout time_layout_;
};

// The template a handler without formatter uses.
inline constexpr std::string_view kDefaultLineFormat =
    "[%datetime%] %channel%.%level_name%: %message% %context% %extra%\n";

class Processor {
 public:
  virtual ~Processor() = default;
  virtual void Process(Record& record) const = 0;
};
std::shared_ptr<Processor> NewProcessor(std::function<void(Record&)> fn);
// Adds "cpus" (processors of the machine), "runtime" (the compiler that
// built the program) and "tasks" (running threads) to Extra.
std::shared_ptr<Processor> NewStatsProcessor();

class HandlerInterface {
 public:
  virtual ~HandlerInterface() = default;
  virtual Error Close() = 0;
  virtual std::shared_ptr<const Formatter> GetFormatter() const = 0;
  // Receives its own copy of the record.
  virtual void Handle(Record record) = 0;
  virtual Error PopProcessor() = 0;
  virtual void PushProcessor(std::shared_ptr<Processor> p) = 0;
  // Whether the handler accepts `sev`.
  virtual bool S(Severity sev) const = 0;
  virtual void SetFormatter(std::shared_ptr<const Formatter> f) = 0;
  virtual void SetSeverity(Severity sev) = 0;
};

// The state common to concrete handlers: the least severe level accepted,
// the formatter (may be absent) and the handler's own processors.
class Handler {
 public:
  explicit Handler(Severity level) : level_(level) {}
  void SetSeverity(Severity sev) { level_.store(sev, std::memory_order_relaxed); }
  Severity level() const { return level_.load(std::memory_order_relaxed); }
  bool S(Severity sev) const { return level() >= sev; }
  void SetFormatter(std::shared_ptr<const Formatter> f);
  std::shared_ptr<const Formatter> GetFormatter() const;
  void PushProcessor(std::shared_ptr<Processor> p);
  Error PopProcessor();
  // Runs the processors on `record`, gives the handler the library's default
  // formatter when it has none (kept for later records), then formats.
  void Prepare(Record& record);

 private:
  std::atomic<Severity> level_;
  mutable std::mutex mu_;
  std::shared_ptr<const Formatter> formatter_;
  std::vector<std::shared_ptr<Processor>> processors_;  // newest first
};

// A stream a handler writes to and closes.
class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  virtual Error Write(std::string_view data) = 0;
  virtual Error Close() = 0;
};

// A stream over a file descriptor; Close closes it only when `owned`.
std::shared_ptr<WriteCloser> NewFdStream(int fd, bool owned);
// Standard error; closing it does nothing.
std::shared_ptr<WriteCloser> StderrStream();

// Collects what is written, for tests. Safe to read while others write.
class StringStream : public WriteCloser {
 public:
  Error Write(std::string_view data) override;
  Error Close() override;
  std::string str() const;
  bool closed() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::string buf_;
  bool closed_ = false;
};

// Formats each record and writes it to the stream; write errors are ignored
// (the record is lost for this handler only).
class WriteCloserHandler : public HandlerInterface {
 public:
  WriteCloserHandler(std::shared_ptr<WriteCloser> stream, std::shared_ptr<Handler> handler)
      : stream_(std::move(stream)), handler_(std::move(handler)) {}

  Error Close() override { return stream_->Close(); }
  std::shared_ptr<const Formatter> GetFormatter() const override { return handler_->GetFormatter(); }
  void Handle(Record record) override;
  Error PopProcessor() override { return handler_->PopProcessor(); }
  void PushProcessor(std::shared_ptr<Processor> p) override { handler_->PushProcessor(std::move(p)); }
  bool S(Severity sev) const override { return handler_->S(sev); }
  void SetFormatter(std::shared_ptr<const Formatter> f) override { handler_->SetFormatter(std::move(f)); }
  void SetSeverity(Severity sev) override { handler_->SetSeverity(sev); }

  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<WriteCloser> stream_;
  std::shared_ptr<Handler> handler_;
};

std::shared_ptr<WriteCloserHandler> NewWriteCloserHandler(std::shared_ptr<WriteCloser> stream, Severity level);

namespace detail {

template <typename T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
void AppendOperand(std::string& out, const T& v) {
  if constexpr (kIsText<T>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    out += FormatNumber(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Duration>) {
    out += FormatDuration(v);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// Operands one after the other, a blank between two operands when neither
// is text.
template <typename... Args>
std::string Print(const Args&... args) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  auto one = [&](const auto& v) {
    constexpr bool is_text = kIsText<std::decay_t<decltype(v)>>;
    if (!first && !prev_text && !is_text) out += ' ';
    AppendOperand(out, v);
    prev_text = is_text;
    first = false;
  };
  (one(args), ...);
  return out;
}

// Operands separated by single blanks, then a line feed.
template <typename... Args>
std::string Println(const Args&... args) {
  std::string out;
  bool first = true;
  auto one = [&](const auto& v) {
    if (!first) out += ' ';
    AppendOperand(out, v);
    first = false;
  };
  (one(args), ...);
  out += '\n';
  return out;
}

}  // namespace detail

#define MOONQUILL_LOG_LEVEL_OPS(Name, sev)                                      \
  void Add##Name(std::string message, ::moonquill::log::Value context = {}) {  \
    AddRecord(sev, std::move(message), std::move(context));                     \
  }                                                                             \
  template <typename... Args>                                                   \
  void Name(const Args&... args) {                                              \
    AddRecord(sev, ::moonquill::log::detail::Print(args...), {});               \
  }                                                                             \
  template <typename... Args>                                                   \
  void Name##f(fmt::format_string<Args...> format, Args&&... args) {            \
    AddRecord(sev, fmt::format(format, std::forward<Args>(args)...), {});     \
  }                                                                             \
  template <typename... Args>                                                   \
  void Name##ln(const Args&... args) {                                          \
    AddRecord(sev, ::moonquill::log::detail::Println(args...), {});             \
  }

class Logger {
 public:
  explicit Logger(std::string name = "") : name_(std::move(name)) {}
  virtual ~Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The channel of every record.
  std::string Name() const;
  void SetName(std::string name);

  // Puts `h` in front of the handler stack.
  virtual void PushHandler(std::shared_ptr<HandlerInterface> h);
  // Removes the front handler; kErrHandlersEmpty on an empty stack.
  moonquill::Error PopHandler();
  void PushProcessor(std::shared_ptr<Processor> p);
  moonquill::Error PopProcessor();

  // Whether some handler accepts `sev`.
  bool S(Severity sev) const;

  // Builds a record when some handler accepts `sev`, runs the processors and
  // hands a copy to every accepting handler, front first. False when no
  // handler wanted it.
  bool AddRecord(Severity sev, std::string message, Value context = {});

  MOONQUILL_LOG_LEVEL_OPS(Emergency, kEmergency)
  MOONQUILL_LOG_LEVEL_OPS(Alert, kAlert)
  MOONQUILL_LOG_LEVEL_OPS(Critical, kCritical)
  MOONQUILL_LOG_LEVEL_OPS(Error, kError)
  MOONQUILL_LOG_LEVEL_OPS(Warning, kWarning)
  MOONQUILL_LOG_LEVEL_OPS(Notice, kNotice)
  MOONQUILL_LOG_LEVEL_OPS(Info, kInfo)
  MOONQUILL_LOG_LEVEL_OPS(Debug, kDebug)

 private:
  mutable std::mutex mu_;
  std::string name_;
  std::vector<std::shared_ptr<HandlerInterface>> handlers_;  // newest first
  std::vector<std::shared_ptr<Processor>> processors_;      // newest first
};

}  // namespace moonquill::log
