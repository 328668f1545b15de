/*
 * Builds the program-wide logger on first use and keeps each Logger's DEBUG and TRACE flags and
 * its gate in step with the level of the TraceHandler pushed on it. TheGlobals creates one Globals
 * holding a TraceHandler over a standard-error handler with the daemon formatter, pushed on the
 * global logger. CurrentHandler and SetCurrentHandler read and replace that handler under the
 * Globals mutex. Logger::PushHandler reopens the gate and binds a TraceHandler to its logger, so
 * that the handler's later SetSeverity sets the flags and the gate. CaptureLogger builds the same
 * chain over a string stream.
 */
#include "agent/log/log.h"

#include <memory>
#include <mutex>
#include <vector>

#include "base/text.h"

namespace moonquill::agent::log {

namespace {

// Every Logger constructor calls this, but the TRACE name is registered with the library only
// once.
void AddTraceName() {
  static std::once_flag once;
  std::call_once(once, [] { lib::AddSeverityName(kTrace, "TRACE"); });
}

struct Globals {
  std::mutex mu;
  std::shared_ptr<TraceHandler> current;
  Logger logger;
};

Globals& TheGlobals() {
  static auto* g = [] {
    auto* g = new Globals;
    // The level is given before the handler is pushed, so the flags stay off: DEBUG lines are
    // written, but DebugFn callbacks do not run.
    auto stderr_handler = lib::NewWriteCloserHandler(lib::StderrStream(), lib::kDebug);
    g->current = std::make_shared<TraceHandler>(stderr_handler);
    g->current->SetFormatter(DefaultFormatter());
    g->logger.PushHandler(g->current);
    return g;
  }();
  return *g;
}

}  // namespace

Logger::Logger(std::string name) : lib::Logger(std::move(name)) { AddTraceName(); }

void Logger::PushHandler(std::shared_ptr<lib::HandlerInterface> h) {
  // The new handler's level is known only once its TraceHandler sets it;
  // a handler of another kind may change its level unseen.
  gate_.store(-1, std::memory_order_relaxed);
  // Any other kind of handler sets mixed_, after which SetGate never narrows the gate again.
  if (auto* th = dynamic_cast<TraceHandler*>(h.get())) {
    th->set_logger(this);
  } else {
    mixed_.store(true, std::memory_order_relaxed);
  }
  lib::Logger::PushHandler(std::move(h));
}

void TraceHandler::SetSeverity(lib::Severity sev) {
  wrapped_->SetSeverity(sev);
  if (Logger* l = logger_.load()) {
    // sev > kDebug - 1 means sev is at least kDebug. For example, kDebug gives debug on and trace
    // off, kTrace (8) turns both on, and kInfo turns both off.
    l->SetFlags(sev > lib::kDebug - 1, sev > lib::kDebug);
    l->SetGate(sev);
  }
}

// Never deleted. A verbosity of 0, or above 5, has no entry.
const std::map<int, lib::Severity>& LogLevels() {
  static const auto* levels = new std::map<int, lib::Severity>{
      {1, lib::kError}, {2, lib::kWarning}, {3, lib::kInfo}, {4, lib::kDebug}, {5, kTrace},
  };
  return *levels;
}

std::optional<lib::Severity> LevelOf(int verbosity) {
  const auto& levels = LogLevels();
  auto it = levels.find(verbosity);
  if (it == levels.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<const lib::LineFormatter> DefaultFormatter() {
  // The same shared formatter comes back on every call, so callers can compare pointers.
  static const auto* f = new std::shared_ptr<const lib::LineFormatter>(
      std::make_shared<lib::LineFormatter>(std::string(kDaemonLineFormat), lib::TimeLayout::kRFC3339));
  return *f;
}

Logger& GlobalLogger() { return TheGlobals().logger; }

std::shared_ptr<TraceHandler> CurrentHandler() {
  auto& g = TheGlobals();
  std::lock_guard lock(g.mu);
  return g.current;
}

void SetCurrentHandler(std::shared_ptr<TraceHandler> handler) {
  auto& g = TheGlobals();
  std::lock_guard lock(g.mu);
  // This only records the handler; the logger's handler stack is left as it is.
  g.current = std::move(handler);
}

CaptureLogger::CaptureLogger(lib::Severity level, std::string line_format)
    : out_(std::make_shared<lib::StringStream>()), logger_(std::make_shared<Logger>()) {
  handler_ = std::make_shared<TraceHandler>(lib::NewWriteCloserHandler(out_, level));
  handler_->SetFormatter(std::make_shared<lib::LineFormatter>(std::move(line_format)));
  logger_->PushHandler(handler_);
  // This runs after PushHandler, so the handler already knows its logger. In the reverse order,
  // the flags and the gate would not follow `level`.
  handler_->SetSeverity(level);
}

std::string Visible(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  return ForTerminal(text);
}

CaptureLogger& CaptureLogger::Lasting(lib::Severity level) {
  // Never deleted, so each logger lives until exit. Each call adds a new logger, and the mutex
  // serialises the appends.
  static auto* kept = new std::vector<std::unique_ptr<CaptureLogger>>;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  kept->push_back(std::make_unique<CaptureLogger>(level));
  return *kept->back();
}

}  // namespace moonquill::agent::log
