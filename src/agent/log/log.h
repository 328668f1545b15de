// The program logger: the one logger through which every package logs.
//
// API in short:
//   Logger& GlobalLogger();        the program-wide logger (standard error,
//                                  "[%datetime%] %level_name%: %message%\n")
//   logger.Errorf("cannot open {}: {}", path, err);   fmt-style, per level:
//       Emergency Alert Critical Error Warning Notice Info Debug Trace
//       (also print-style Error(a, b), Errorln(a, b) and AddError(text))
//   logger.DebugFn([&] { return Dump(x); });   the text is built only when
//   logger.TraceFn([&] { return Dump(x); });   DEBUG / TRACE is on
//   LogLevels(), LevelOf(verbosity)   verbosity 1..5 -> ERROR..TRACE
//   CurrentHandler(), SetCurrentHandler(h)   the handler on standard error
//   Visible(text)                     a peer's or the service's text, made
//                                     safe to put in a line of the log
//   CaptureLogger                     a logger writing into a string (tests)
//
// Once a TraceHandler's level is set, records below it are dropped before
// their text is formatted or any lock is taken.
//
// A package that may run without a logger takes a `Logger*` and checks it;
// one that always logs takes a `Logger&` (GlobalLogger() in the programs).
//
// Logger extends the library logger of log/log.h with the TRACE severity (8)
// and two flags that tell whether DEBUG and TRACE texts are wanted. A
// TraceHandler wraps a handler; once pushed through Logger::PushHandler, its
// SetSeverity keeps the logger's flags in step with its level.
//
// Thread safety: everything may be called from any thread. DebugFn and
// TraceFn cost one relaxed atomic load when their level is off. Writing is
// serialised by the library logger's mutex.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "log/log.h"

namespace moonquill::agent::log {

namespace lib = moonquill::log;

inline constexpr lib::Severity kTrace = 8;

// Line templates of the two programs.
inline constexpr std::string_view kDaemonLineFormat = "[%datetime%] %level_name%: %message%\n";
inline constexpr std::string_view kClientLineFormat = "%message%\n";

class Logger : public lib::Logger {
 public:
  explicit Logger(std::string name = "");

  // Pushes `h`; a TraceHandler first learns that it belongs to this logger.
  void PushHandler(std::shared_ptr<lib::HandlerInterface> h) override;

  bool IsDebug() const { return is_debug_.load(std::memory_order_relaxed); }
  bool IsTrace() const { return is_trace_.load(std::memory_order_relaxed); }
  // What a TraceHandler sets from its level.
  void SetFlags(bool debug, bool trace) {
    is_debug_.store(debug, std::memory_order_relaxed);
    is_trace_.store(trace, std::memory_order_relaxed);
  }

  // Calls `cb` and logs its text at DEBUG (TRACE) only when that level is on.
  template <typename F>
  void DebugFn(F&& cb) {
    if (IsDebug()) AddRecord(lib::kDebug, std::string(cb()));
  }
  template <typename F>
  void TraceFn(F&& cb) {
    if (IsTrace()) AddRecord(kTrace, std::string(cb()));
  }

  // The level the handlers write, as its TraceHandler last set it; until
  // then (and for good once a handler of another kind was pushed) every
  // record goes to the handlers, which decide.
  void SetGate(lib::Severity sev) {
    if (!mixed_.load(std::memory_order_relaxed)) gate_.store(sev, std::memory_order_relaxed);
  }
  // False only when the record would be dropped anyway: then nothing is
  // formatted and no lock is taken.
  bool Wants(lib::Severity sev) const {
    int gate = gate_.load(std::memory_order_relaxed);
    return gate < 0 || sev <= gate;
  }
  moonquill::Error PopHandler() {
    gate_.store(-1, std::memory_order_relaxed);
    return lib::Logger::PopHandler();
  }

#define MOONQUILL_AGENT_LOG_LEVEL_OPS(Name, sev)                                \
  void Add##Name(std::string message, lib::Value context = {}) {               \
    if (Wants(sev)) AddRecord(sev, std::move(message), std::move(context));    \
  }                                                                            \
  template <typename... Args>                                                  \
  void Name(const Args&... args) {                                             \
    if (Wants(sev)) AddRecord(sev, lib::detail::Print(args...), {});           \
  }                                                                            \
  template <typename... Args>                                                  \
  void Name##f(fmt::format_string<Args...> format, Args&&... args) {           \
    if (Wants(sev)) AddRecord(sev, fmt::format(format, std::forward<Args>(args)...), {}); \
  }                                                                            \
  template <typename... Args>                                                  \
  void Name##ln(const Args&... args) {                                         \
    if (Wants(sev)) AddRecord(sev, lib::detail::Println(args...), {});         \
  }

  MOONQUILL_AGENT_LOG_LEVEL_OPS(Emergency, lib::kEmergency)
  MOONQUILL_AGENT_LOG_LEVEL_OPS(Alert, lib::kAlert)
  MOONQUILL_AGENT_LOG_LEVEL_OPS(Critical, lib::kCritical)
  MOONQUILL_AGENT_LOG_LEVEL_OPS(Error, lib::kError)
  MOONQUILL_AGENT_LOG_LEVEL_OPS(Warning, lib::kWarning)
  MOONQUILL_AGENT_LOG_LEVEL_OPS(Notice, lib::kNotice)
  MOONQUILL_AGENT_LOG_LEVEL_OPS(Info, lib::kInfo)
  MOONQUILL_AGENT_LOG_LEVEL_OPS(Debug, lib::kDebug)
  MOONQUILL_AGENT_LOG_LEVEL_OPS(Trace, kTrace)
#undef MOONQUILL_AGENT_LOG_LEVEL_OPS

 private:
  std::atomic<bool> is_debug_{false};
  std::atomic<bool> is_trace_{false};
  std::atomic<int> gate_{-1};
  std::atomic<bool> mixed_{false};
};

// Forwards everything to the wrapped handler; SetSeverity also sets the
// flags of the logger it was pushed on through Logger::PushHandler.
class TraceHandler : public lib::HandlerInterface {
 public:
  explicit TraceHandler(std::shared_ptr<lib::HandlerInterface> wrapped) : wrapped_(std::move(wrapped)) {}

  moonquill::Error Close() override { return wrapped_->Close(); }
  std::shared_ptr<const lib::Formatter> GetFormatter() const override { return wrapped_->GetFormatter(); }
  void Handle(lib::Record record) override { wrapped_->Handle(std::move(record)); }
  moonquill::Error PopProcessor() override { return wrapped_->PopProcessor(); }
  void PushProcessor(std::shared_ptr<lib::Processor> p) override { wrapped_->PushProcessor(std::move(p)); }
  bool S(lib::Severity sev) const override { return wrapped_->S(sev); }
  void SetFormatter(std::shared_ptr<const lib::Formatter> f) override { wrapped_->SetFormatter(std::move(f)); }
  void SetSeverity(lib::Severity sev) override;

  void set_logger(Logger* logger) { logger_.store(logger); }
  const std::shared_ptr<lib::HandlerInterface>& wrapped() const { return wrapped_; }

 private:
  std::shared_ptr<lib::HandlerInterface> wrapped_;
  std::atomic<Logger*> logger_{nullptr};
};

// Verbosity 1..5 -> ERROR, WARNING, INFO, DEBUG, TRACE.
const std::map<int, lib::Severity>& LogLevels();
std::optional<lib::Severity> LevelOf(int verbosity);

// The daemon's formatter: kDaemonLineFormat, RFC 3339 to the second.
std::shared_ptr<const lib::LineFormatter> DefaultFormatter();

// The program logger, built on first use: channel "" until the start-up
// names it after the program, one handler (CurrentHandler) on standard
// error at DEBUG with DefaultFormatter. Never destroyed.
Logger& GlobalLogger();

// The handler the programs change levels and formats on; the daemon
// replaces it when it logs to a file.
std::shared_ptr<TraceHandler> CurrentHandler();
void SetCurrentHandler(std::shared_ptr<TraceHandler> handler);

// Text that a peer, the service or a file chose, as a log line may hold
// it: its control characters in the visible form of ForTerminal, so that
// no line of the log starts with it, and without the trailing line feeds
// that the line format drops anyway.
std::string Visible(std::string_view text);

// A logger whose one handler writes into a string: for tests. Its flags
// follow `level` (the default, TRACE, turns both on).
class CaptureLogger {
 public:
  explicit CaptureLogger(lib::Severity level = kTrace, std::string line_format = "%level_name%: %message%\n");
  // One that is never destroyed, like the programs' own logger: for a test
  // whose detached tasks (an agent's aggregations) may still log after the
  // test ended.
  static CaptureLogger& Lasting(lib::Severity level = kTrace);
  Logger& logger() { return *logger_; }
  Logger* operator->() { return logger_.get(); }
  std::string str() const { return out_->str(); }
  void clear() { out_->clear(); }
  const std::shared_ptr<TraceHandler>& handler() const { return handler_; }

 private:
  std::shared_ptr<lib::StringStream> out_;
  std::shared_ptr<TraceHandler> handler_;
  std::shared_ptr<Logger> logger_;
};

}  // namespace moonquill::agent::log
