/*
 * A Logger holds stacks of handlers and processors. AddRecord builds a Record only when some
 * handler's S(sev) is true, runs the logger's processors, then hands the record to each such
 * handler. A WriteCloserHandler passes the record to its Handler, which runs its own processors
 * and a formatter (a LineFormatter by default) to fill record.formatted, then writes that text to
 * its stream. Pushing adds to the front of a stack, so the newest processor runs first. Severity
 * names live in one process-wide table under a shared mutex.
 */
#include "log/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <shared_mutex>
#include <thread>

namespace moonquill::log {

// Returned by the pop methods when their stack is empty.
const Error kErrHandlersEmpty("Handlers stack is empty");
const Error kErrProcessorsEmpty("Processors stack is empty");

namespace {

struct SeverityTable {
  std::shared_mutex mu;
  // An unregistered severity has no entry, and SeverityName gives "" for it.
  std::map<Severity, std::string> names{
      {0, "EMERGENCY"}, {1, "ALERT"}, {2, "CRITICAL"}, {3, "ERROR"},
      {4, "WARNING"},   {5, "NOTICE"}, {6, "INFO"},    {7, "DEBUG"},
  };
};

// Built on first use so that no other start-up code depends on its order.
SeverityTable& Severities() {
  // Heap-allocated and never deleted, so it stays usable during static destruction.
  static auto* table = new SeverityTable;
  return *table;
}

}  // namespace

std::string SeverityName(Severity sev) {
  auto& t = Severities();
  std::shared_lock lock(t.mu);
  auto it = t.names.find(sev);
  return it == t.names.end() ? std::string() : it->second;
}

// Replaces any existing name for that severity.
void AddSeverityName(Severity sev, std::string name) {
  auto& t = Severities();
  std::unique_lock lock(t.mu);
  t.names[sev] = std::move(name);
}

// Floors to whole seconds, so nanos is never negative even before the epoch, then formats local
// time. For example, a fraction of 0.5 s gives 500000000 nanoseconds, trimmed to ".5". An offset
// of 19800 seconds is 330 minutes, written "+05:30".
std::string FormatTime(std::chrono::system_clock::time_point t, TimeLayout layout) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (layout == TimeLayout::kRFC3339Nano && nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // Seconds east of UTC; exactly zero is written as "Z".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    off /= 60;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 60, off % 60);
  }
  return out;
}

// Copies line_format_, replacing each known placeholder with its text. A "%" that starts no
// placeholder is copied as is. Each text is built only when its placeholder occurs.
void LineFormatter::Format(Record& record) const {
  static constexpr std::string_view kPlaceholders[] = {"%datetime%", "%channel%", "%level_name%",
                                                       "%message%",  "%context%", "%extra%"};
  auto text = [&](size_t i) -> std::string {
    switch (i) {
      case 0:
        return FormatTime(record.time, time_layout_);
      case 1:
        return record.channel;
      case 2:
        return record.level_name;
      case 3: {
        std::string_view m = record.message;
        while (!m.empty() && m.back() == '\n') m.remove_suffix(1);
        return std::string(m);
      }
      case 4:
        return MarshalString(record.context);
      default:
        return MarshalString(record.extra);
    }
  };
  std::string out;
  std::string_view f = line_format_;
  size_t i = 0;
  while (i < f.size()) {
    if (f[i] == '%') {
      bool matched = false;
      for (size_t p = 0; p < std::size(kPlaceholders); ++p) {
        if (f.substr(i).starts_with(kPlaceholders[p])) {
          out += text(p);
          i += kPlaceholders[p].size();
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    out += f[i++];
  }
  record.formatted = std::move(out);
}

namespace {

class FnProcessor : public Processor {
 public:
  explicit FnProcessor(std::function<void(Record&)> fn) : fn_(std::move(fn)) {}
  void Process(Record& record) const override { fn_(record); }

 private:
  std::function<void(Record&)> fn_;
};

// Reads the "Threads:" line of the process status file and returns 0 when the file or the number
// cannot be read.
int64_t RunningThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) {
      auto n = ParseInt(TrimSpace(std::string_view(line).substr(8)));
      return n.ok() ? *n : 0;
    }
  }
  return 0;
}

}  // namespace

std::shared_ptr<Processor> NewProcessor(std::function<void(Record&)> fn) {
  return std::make_shared<FnProcessor>(std::move(fn));
}

std::shared_ptr<Processor> NewStatsProcessor() {
  return NewProcessor([](Record& r) {
    r.extra["cpus"] = Value::Int(std::thread::hardware_concurrency());
    // The compiler string is fixed at build time.
    r.extra["runtime"] = Value::Text("gcc " __VERSION__);
    r.extra["tasks"] = Value::Int(RunningThreads());
  });
}

void Handler::SetFormatter(std::shared_ptr<const Formatter> f) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(f);
}

std::shared_ptr<const Formatter> Handler::GetFormatter() const {
  std::lock_guard lock(mu_);
  return formatter_;
}

void Handler::PushProcessor(std::shared_ptr<Processor> p) {
  std::lock_guard lock(mu_);
  // Inserted at the front, so the last pushed runs first and PopProcessor removes it.
  processors_.insert(processors_.begin(), std::move(p));
}

Error Handler::PopProcessor() {
  std::lock_guard lock(mu_);
  if (processors_.empty()) return kErrProcessorsEmpty;
  processors_.erase(processors_.begin());
  return {};
}

// Copies the processors and formatter under the lock and runs them after releasing it, so
// processing does not hold mu_. The first call installs the default LineFormatter.
void Handler::Prepare(Record& record) {
  std::shared_ptr<const Formatter> formatter;
  std::vector<std::shared_ptr<Processor>> processors;
  {
    std::lock_guard lock(mu_);
    processors = processors_;
    if (!formatter_) formatter_ = std::make_shared<LineFormatter>(std::string(kDefaultLineFormat));
    formatter = formatter_;
  }
  for (const auto& p : processors) p->Process(record);
  formatter->Format(record);
}

namespace {

class FdStream : public WriteCloser {
 public:
  FdStream(int fd, bool owned) : fd_(fd), owned_(owned) {}
  // Loops over partial writes and retries on EINTR; any other failure returns errno's text.
  Error Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(std::string("write: ") + std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  Error Close() override {
    // A stream that does not own its descriptor never closes it.
    if (!owned_) return {};
    // The exchange makes a second Close report an error instead of closing the descriptor twice.
    int fd = fd_.exchange(-1);
    if (fd < 0) return Error("close: file already closed");
    if (::close(fd) != 0) return Error(std::string("close: ") + std::strerror(errno));
    return {};
  }

 private:
  std::atomic<int> fd_;
  const bool owned_;
};

}  // namespace

std::shared_ptr<WriteCloser> NewFdStream(int fd, bool owned) { return std::make_shared<FdStream>(fd, owned); }

std::shared_ptr<WriteCloser> StderrStream() {
  // One shared stream, never destroyed; it does not own descriptor 2, so closing it leaves stderr
  // open.
  static auto* stream = new std::shared_ptr<WriteCloser>(NewFdStream(STDERR_FILENO, false));
  return *stream;
}

Error StringStream::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_ += data;
  return {};
}

Error StringStream::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return {};
}

std::string StringStream::str() const {
  std::lock_guard lock(mu_);
  return buf_;
}

bool StringStream::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void StringStream::clear() {
  std::lock_guard lock(mu_);
  buf_.clear();
}

void WriteCloserHandler::Handle(Record record) {
  // Prepare works on this by-value copy; the write result is discarded.
  handler_->Prepare(record);
  (void)stream_->Write(record.formatted);
}

std::shared_ptr<WriteCloserHandler> NewWriteCloserHandler(std::shared_ptr<WriteCloser> stream, Severity level) {
  return std::make_shared<WriteCloserHandler>(std::move(stream), std::make_shared<Handler>(level));
}

std::string Logger::Name() const {
  std::lock_guard lock(mu_);
  return name_;
}

void Logger::SetName(std::string name) {
  std::lock_guard lock(mu_);
  name_ = std::move(name);
}

void Logger::PushHandler(std::shared_ptr<HandlerInterface> h) {
  std::lock_guard lock(mu_);
  handlers_.insert(handlers_.begin(), std::move(h));
}

Error Logger::PopHandler() {
  std::lock_guard lock(mu_);
  if (handlers_.empty()) return kErrHandlersEmpty;
  handlers_.erase(handlers_.begin());
  return {};
}

void Logger::PushProcessor(std::shared_ptr<Processor> p) {
  std::lock_guard lock(mu_);
  processors_.insert(processors_.begin(), std::move(p));
}

Error Logger::PopProcessor() {
  std::lock_guard lock(mu_);
  if (processors_.empty()) return kErrProcessorsEmpty;
  processors_.erase(processors_.begin());
  return {};
}

// True when any handler's S(sev) is true.
bool Logger::S(Severity sev) const {
  std::lock_guard lock(mu_);
  for (const auto& h : handlers_) {
    if (h->S(sev)) return true;
  }
  return false;
}

bool Logger::AddRecord(Severity sev, std::string message, Value context) {
  // mu_ stays held through processing and handling, so the name and both stacks are fixed for the
  // whole record.
  std::lock_guard lock(mu_);
  bool wanted = false;
  for (const auto& h : handlers_) {
    if (h->S(sev)) {
      wanted = true;
      break;
    }
  }
  if (!wanted) return false;
  Record record;
  record.time = std::chrono::system_clock::now();
  record.level = sev;
  // Empty for a severity without a registered name.
  record.level_name = SeverityName(sev);
  record.channel = name_;
  record.message = std::move(message);
  record.context = std::move(context);
  for (const auto& p : processors_) p->Process(record);
  for (const auto& h : handlers_) {
    // S is checked again per handler, so only handlers that say yes get the record.
    if (h->S(sev)) h->Handle(record);
  }
  return true;
}

}  // namespace moonquill::log
