/*
 * Checks the logging library from the outside. Handlers write into StringStreams, so each test
 * compares the captured text with the lines it expects. Short LineFormatter templates keep
 * timestamps out, except where a test is about them. Time formatting is checked under chosen TZ
 * values, and a last test logs from several threads while the handler stack changes.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

namespace moonquill::log {
namespace {

using std::chrono::system_clock;

// A StringStream plus a handler that accepts `level` and writes into it with `format`, which has
// no datetime, so output is exact.
struct Capture {
  std::shared_ptr<StringStream> out = std::make_shared<StringStream>();
  std::shared_ptr<WriteCloserHandler> handler;
  explicit Capture(Severity level, std::string format = "%level_name%: %message%\n") {
    handler = NewWriteCloserHandler(out, level);
    handler->SetFormatter(std::make_shared<LineFormatter>(std::move(format)));
  }
};

// Both handlers share one stream, so its text shows the order. An error reaches both, debug first
// because it was pushed last; info (6) passes the debug handler's 7 but not the error handler's 3.
TEST(LoggerTest, EveryAcceptingHandlerWritesFrontFirst) {
  Logger logger("test");
  auto order = std::make_shared<StringStream>();
  auto debug = NewWriteCloserHandler(order, kDebug);
  debug->SetFormatter(std::make_shared<LineFormatter>("debug:%message%\n"));
  auto error = NewWriteCloserHandler(order, kError);
  error->SetFormatter(std::make_shared<LineFormatter>("error:%message%\n"));
  logger.PushHandler(error);
  logger.PushHandler(debug);  // front

  logger.AddError("one");
  logger.AddInfo("two");
  EXPECT_EQ(order->str(), "debug:one\nerror:one\ndebug:two\n");
}

// Without a handler even an error builds no record, and the processor count shows processors run
// only for accepted records. With a handler at 3, S(4) fails because 3 >= 4 is false.
TEST(LoggerTest, NoRecordWithoutAcceptingHandler) {
  Logger logger;
  int processed = 0;
  logger.PushProcessor(NewProcessor([&](Record&) { ++processed; }));
  EXPECT_FALSE(logger.AddRecord(kError, "x"));
  Capture c(kError);
  logger.PushHandler(c.handler);
  EXPECT_FALSE(logger.AddRecord(kInfo, "x"));
  EXPECT_EQ(processed, 0);
  EXPECT_TRUE(logger.AddRecord(kError, "x"));
  EXPECT_EQ(processed, 1);
  EXPECT_FALSE(logger.S(kWarning));
  EXPECT_TRUE(logger.S(kCritical));
}

// A failed pop leaves the logger usable; once its only handler is popped, Errorf reaches no
// stream.
TEST(LoggerTest, PopOnEmptyStacksFailsAndKeepsGoing) {
  Logger logger;
  EXPECT_TRUE(Is(logger.PopHandler(), kErrHandlersEmpty));
  EXPECT_EQ(logger.PopHandler().message(), "Handlers stack is empty");
  EXPECT_EQ(logger.PopProcessor().message(), "Processors stack is empty");
  Capture c(kDebug);
  logger.PushHandler(c.handler);
  EXPECT_TRUE(logger.PopHandler().ok());
  EXPECT_TRUE(Is(logger.PopHandler(), kErrHandlersEmpty));
  EXPECT_EQ(c.handler->PopProcessor().message(), "Processors stack is empty");
  logger.Errorf("after {}", "pop");
  EXPECT_EQ(c.out->str(), "");
}

// Logger processors run newest first (b, then a), then the handler's own in its Prepare, so "x"
// becomes "xbah".
TEST(LoggerTest, ProcessorsRunNewestFirst) {
  Logger logger;
  Capture c(kDebug, "%message%\n");
  logger.PushHandler(c.handler);
  logger.PushProcessor(NewProcessor([](Record& r) { r.message += "a"; }));
  logger.PushProcessor(NewProcessor([](Record& r) { r.message += "b"; }));
  c.handler->PushProcessor(NewProcessor([](Record& r) { r.message += "h"; }));
  logger.AddInfo("x");
  EXPECT_EQ(c.out->str(), "xbah\n");
}

TEST(LoggerTest, MessageForms) {
  struct Case {
    std::function<void(Logger&)> log;
    std::string want;
  };
  // Print adds a blank only between two non-text operands, so "n=" 1 2 "x" 3 gives "n=1 2x3"; an
  // Error is not text, so it gets a blank before 7. Infoln's line feed is removed by %message%,
  // leaving the template's one.
  const Case cases[] = {
      {[](Logger& l) { l.Info("a", "b"); }, "ab"},
      {[](Logger& l) { l.Info(1, 2); }, "1 2"},
      {[](Logger& l) { l.Info("n=", 1, 2, "x", 3); }, "n=1 2x3"},
      {[](Logger& l) { l.Info(1.5, true); }, "1.5 true"},
      {[](Logger& l) { l.Info(Error("boom"), 7); }, "boom 7"},
      {[](Logger& l) { l.Infoln("a", 1, "b"); }, "a 1 b"},
      {[](Logger& l) { l.Infof("{} is {:d}", "x", 5); }, "x is 5"},
      {[](Logger& l) { l.Infof("error: {}", Error("bad")); }, "error: bad"},
  };
  for (const auto& tc : cases) {
    Logger logger;
    Capture c(kDebug, "%message%\n");
    logger.PushHandler(c.handler);
    tc.log(logger);
    EXPECT_EQ(c.out->str(), tc.want + "\n") << tc.want;
  }
}

TEST(LoggerTest, PrintSeparatesOnlyNonTextOperands) {
  EXPECT_EQ(detail::Print(1, 2), "1 2");
  EXPECT_EQ(detail::Print("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(detail::Println("a", 1), "a 1\n");
}

TEST(LoggerTest, EachLevelUsesItsSeverity) {
  Logger logger;
  // Level 9 accepts all eight named severities and 9 itself; 9 has no name, so its line is empty.
  Capture c(9, "%level_name%\n");
  logger.PushHandler(c.handler);
  logger.Emergency("x");
  logger.Alertf("x");
  logger.Criticalln("x");
  logger.AddError("x");
  logger.Warning("x");
  logger.Notice("x");
  logger.Info("x");
  logger.Debug("x");
  logger.AddRecord(9, "x");
  EXPECT_EQ(c.out->str(), "EMERGENCY\nALERT\nCRITICAL\nERROR\nWARNING\nNOTICE\nINFO\nDEBUG\n\n");
}

TEST(LineFormatterTest, Lines) {
  struct Case {
    std::string format;
    std::string message;
    std::string want;
  };
  // Trailing line feeds collapse into the template's one, inserted "%extra%" is not scanned again,
  // and unknown placeholders and "%%" stay literal. The default template with empty context and
  // extra leaves two blanks before the line feed.
  const Case cases[] = {
      {"%message%\n", "done\n\n", "done\n"},
      {"%message%\n", "keeps %extra% literally", "keeps %extra% literally\n"},
      {"%channel%.%level_name%: %message%", "m", "chan.WARNING: m"},
      {"%nothing% 50%% %message%%", "m", "%nothing% 50%% m%"},
      {"%%message%", "m", "%m"},
      {std::string(kDefaultLineFormat).substr(std::string_view("[%datetime%] ").size()), "message",
       "chan.WARNING: message  \n"},
  };
  for (const auto& tc : cases) {
    Record r;
    r.channel = "chan";
    r.level = kWarning;
    r.level_name = SeverityName(kWarning);
    r.message = tc.message;
    LineFormatter(tc.format).Format(r);
    EXPECT_EQ(r.formatted, tc.want) << tc.format;
  }
}

// The first record installs a LineFormatter with the default template, which the handler keeps;
// the line starts with the bracketed datetime.
TEST(LineFormatterTest, HandlerWithoutFormatterGetsTheLibraryDefault) {
  Logger logger("prog");
  auto out = std::make_shared<StringStream>();
  auto h = NewWriteCloserHandler(out, kDebug);
  EXPECT_EQ(h->GetFormatter(), nullptr);
  logger.PushHandler(h);
  logger.AddInfo("message");
  auto f = std::dynamic_pointer_cast<const LineFormatter>(h->GetFormatter());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->line_format(), kDefaultLineFormat);
  std::string line = out->str();
  ASSERT_EQ(line.front(), '[');
  EXPECT_TRUE(line.ends_with("] prog.INFO: message  \n")) << line;
}

TEST(SeverityTest, Names) {
  EXPECT_EQ(SeverityName(0), "EMERGENCY");
  EXPECT_EQ(SeverityName(7), "DEBUG");
  EXPECT_EQ(SeverityName(9), "");
  EXPECT_EQ(SeverityName(-1), "");
}

// Sets TZ for one test and puts it back.
class TimeZone {
 public:
  // tzset makes local-time conversion use the new TZ at once; had_ lets the destructor tell an
  // unset TZ from a set one.
  explicit TimeZone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(FormatTimeTest, RFC3339UnderTwoZones) {
  // 2017-03-28T09:34:20Z plus 120 ms.
  auto t = system_clock::time_point(std::chrono::seconds(1490693660)) + std::chrono::milliseconds(120);
  auto whole = system_clock::time_point(std::chrono::seconds(1490693660));
  struct Case {
    const char* tz;
    system_clock::time_point t;
    TimeLayout layout;
    std::string want;
  };
  // POSIX TZ offsets count west of UTC, so "XST-2" is +02:00 and "YST+5:30" is -05:30, turning
  // 09:34:20 into 04:04:20. The nano layout drops trailing zeros: .12 for 120 ms, no fraction for
  // a whole second.
  const Case cases[] = {
      {"UTC0", t, TimeLayout::kRFC3339, "2017-03-28T09:34:20Z"},
      {"UTC0", t, TimeLayout::kRFC3339Nano, "2017-03-28T09:34:20.12Z"},
      {"UTC0", whole, TimeLayout::kRFC3339Nano, "2017-03-28T09:34:20Z"},
      {"XST-2", t, TimeLayout::kRFC3339, "2017-03-28T11:34:20+02:00"},
      {"XST-2", t + std::chrono::nanoseconds(1), TimeLayout::kRFC3339Nano, "2017-03-28T11:34:20.120000001+02:00"},
      {"YST+5:30", whole, TimeLayout::kRFC3339, "2017-03-28T04:04:20-05:30"},
  };
  for (const auto& tc : cases) {
    TimeZone zone(tc.tz);
    EXPECT_EQ(FormatTime(tc.t, tc.layout), tc.want) << tc.tz;
  }
}

TEST(WriteCloserHandlerTest, CloseClosesTheStream) {
  Capture c(kDebug);
  EXPECT_TRUE(c.handler->Close().ok());
  EXPECT_TRUE(c.out->closed());
}

// The WriteCloserHandler and its inner Handler share one level.
TEST(WriteCloserHandlerTest, SharedHandlerStateChangesThroughEither) {
  Capture c(kError);
  c.handler->handler()->SetSeverity(kDebug);
  EXPECT_TRUE(c.handler->S(kDebug));
  c.handler->SetSeverity(kWarning);
  EXPECT_EQ(c.handler->handler()->level(), kWarning);
}

class FailingStream : public WriteCloser {
 public:
  Error Write(std::string_view) override { return Error("disk full"); }
  Error Close() override { return {}; }
};

// The failing handler, pushed last, gets the record first; its error is dropped and the capture
// handler still writes.
TEST(WriteCloserHandlerTest, WriteFailureLosesTheRecordForThatHandlerOnly) {
  Logger logger;
  Capture c(kDebug);
  logger.PushHandler(c.handler);
  logger.PushHandler(NewWriteCloserHandler(std::make_shared<FailingStream>(), kDebug));
  logger.AddError("kept");
  EXPECT_EQ(c.out->str(), "ERROR: kept\n");
}

// Several threads log while another pops and pushes the handler: no line is
// torn, none written after the last pop, and the sanitizers see no race.
TEST(LoggerConcurrencyTest, LoggingWhilePoppingTheHandler) {
  Logger logger;
  Capture c(kDebug, "%message%\n");
  logger.PushHandler(c.handler);
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&, t] {
      while (!stop.load()) {
        logger.Infof("line from {}", t);
        // S also takes the logger's lock, so it races with the pops as well.
        logger.S(kDebug);
      }
    });
  }
  // Each round leaves the stack briefly empty, then pushes the handler back, flips its level
  // between 3 and 7 and swaps its formatter.
  for (int i = 0; i < 200; ++i) {
    (void)logger.PopHandler();
    (void)logger.PopHandler();  // a second pop on the empty stack is harmless
    logger.PushHandler(c.handler);
    c.handler->SetSeverity(i % 2 ? kDebug : kError);
    c.handler->SetFormatter(std::make_shared<LineFormatter>("%message%\n"));
  }
  c.handler->SetSeverity(kDebug);
  EXPECT_TRUE(logger.PopHandler().ok());
  size_t before = c.out->str().size();
  logger.Info("after the pop");
  stop = true;
  for (auto& th : loggers) th.join();
  std::string all = c.out->str();
  // The threads keep logging until stop, so an unchanged size shows nothing is written once the
  // handler is popped.
  EXPECT_EQ(all.size(), before);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(all.data() + start, end - start);
    // "line from " is ten characters and t one digit, so a whole line has eleven; a torn or mixed
    // line fails.
    EXPECT_TRUE(line.starts_with("line from ") && line.size() == 11) << line;
    start = end + 1;
  }
}

}  // namespace
}  // namespace moonquill::log
