/*
 * Checks that a Logger's DEBUG and TRACE flags follow the level set through its TraceHandler, and
 * that only a handler pushed through Logger::PushHandler moves them. Also checks the verbosity
 * table, the global logger's starting handler and daemon line format across time zones, and
 * Visible's escaping. Finally, it logs from four threads while the handler is popped.
 */
#include "agent/log/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

namespace moonquill::agent::log {
namespace {

TEST(ProgramLoggerTest, TraceHasItsName) {
  // Building a Logger registers the TRACE name, so SeverityName finds it.
  Logger logger;
  EXPECT_EQ(lib::SeverityName(kTrace), "TRACE");
  CaptureLogger c;
  c->Tracef("t {}", 1);
  c->AddTrace("u");
  EXPECT_EQ(c.str(), "TRACE: t 1\nTRACE: u\n");
}

TEST(ProgramLoggerTest, FlagsFollowTheHandlerLevel) {
  struct Case {
    int verbosity;
    bool debug;
    bool trace;
  };
  // Verbosity 5 maps to kTrace (both flags on), 4 to kDebug (debug only), and 3 and 1 leave both
  // off. The capture starts at kError, so only the SetSeverity below moves the flags.
  const Case cases[] = {{5, true, true}, {4, true, false}, {3, false, false}, {1, false, false}};
  for (const auto& tc : cases) {
    CaptureLogger c(lib::kError);
    c.handler()->SetSeverity(*LevelOf(tc.verbosity));
    EXPECT_EQ(c->IsDebug(), tc.debug) << tc.verbosity;
    EXPECT_EQ(c->IsTrace(), tc.trace) << tc.verbosity;
  }
}

TEST(ProgramLoggerTest, CallbacksRunOnlyWhenTheirLevelIsOn) {
  CaptureLogger c(lib::kDebug);
  int calls = 0;
  auto text = [&] {
    ++calls;
    return std::string("built");
  };
  c->DebugFn(text);
  c->TraceFn(text);
  // At DEBUG, only the DebugFn callback ran: TraceFn saw its flag off.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(c.str(), "DEBUG: built\n");
  c.handler()->SetSeverity(lib::kInfo);
  c->DebugFn(text);
  // INFO cleared the debug flag, so the callback was skipped.
  EXPECT_EQ(calls, 1);
  c.handler()->SetSeverity(kTrace);
  c->TraceFn(text);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(c.str(), "DEBUG: built\nTRACE: built\n");
}

TEST(ProgramLoggerTest, BeforeAnyLevelIsSetDebugLinesAreWrittenButCallbacksNotRun) {
  // The way the program logger starts: a handler at DEBUG whose level was
  // given before it was pushed, so the flags are still off.
  Logger logger;
  auto out = std::make_shared<lib::StringStream>();
  auto handler = std::make_shared<TraceHandler>(lib::NewWriteCloserHandler(out, lib::kDebug));
  handler->SetFormatter(std::make_shared<lib::LineFormatter>("%message%\n"));
  // The level was set before the push, so the flags stay off. The gate is still -1, so Debugf
  // reaches the handler, which writes it at DEBUG.
  logger.PushHandler(handler);
  logger.Debugf("plain {}", "debug");
  bool called = false;
  logger.DebugFn([&] {
    called = true;
    return "x";
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(out->str(), "plain debug\n");
}

TEST(ProgramLoggerTest, TraceHandlerPushedOnTheLibraryLoggerNeverChangesFlags) {
  Logger program;
  auto handler = std::make_shared<TraceHandler>(
      lib::NewWriteCloserHandler(std::make_shared<lib::StringStream>(), lib::kError));
  // This calls the library's PushHandler directly and skips the override, so set_logger is never
  // called. SetSeverity then changes only the wrapped handler.
  static_cast<lib::Logger&>(program).lib::Logger::PushHandler(handler);
  handler->SetSeverity(kTrace);
  EXPECT_TRUE(handler->S(kTrace));
  EXPECT_FALSE(program.IsDebug());
  EXPECT_FALSE(program.IsTrace());
}

TEST(ProgramLoggerTest, LogLevels) {
  EXPECT_EQ(LogLevels().size(), 5u);
  EXPECT_EQ(LevelOf(1), lib::kError);
  EXPECT_EQ(LevelOf(2), lib::kWarning);
  EXPECT_EQ(LevelOf(3), lib::kInfo);
  EXPECT_EQ(LevelOf(4), lib::kDebug);
  EXPECT_EQ(LevelOf(5), kTrace);
  EXPECT_EQ(LevelOf(0), std::nullopt);
  EXPECT_EQ(LevelOf(6), std::nullopt);
}

TEST(ProgramLoggerTest, VerbosityTwoDropsNoticeAndInfo) {
  // Verbosity 2 is WARNING. Notice and Info are less severe, so the gate drops them before any
  // formatting.
  CaptureLogger c(*LevelOf(2));
  c->Notice("n");
  c->Info("i");
  c->Warning("w");
  EXPECT_EQ(c.str(), "WARNING: w\n");
}

TEST(GlobalLoggerTest, StartsWithOneDebugHandlerInTheDaemonFormat) {
  auto h = CurrentHandler();
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->S(lib::kDebug));
  EXPECT_FALSE(h->S(kTrace));
  // The handler holds the very formatter object that DefaultFormatter returns.
  EXPECT_EQ(h->GetFormatter(), DefaultFormatter());
  EXPECT_EQ(DefaultFormatter()->line_format(), "[%datetime%] %level_name%: %message%\n");
  EXPECT_EQ(DefaultFormatter()->time_layout(), lib::TimeLayout::kRFC3339);
  EXPECT_FALSE(GlobalLogger().IsDebug());
  // The flags are off, yet the handler takes DEBUG records: this is the starting state that
  // GlobalLogger builds.
  EXPECT_TRUE(GlobalLogger().S(lib::kDebug));
}

TEST(GlobalLoggerTest, DaemonLine) {
  lib::Record r;
  r.time = std::chrono::system_clock::now();
  r.level_name = "ERROR";
  r.message = "boom\n";
  // The message's own trailing line feed is not doubled: the line ends with a single "\n".
  DefaultFormatter()->Format(r);
  // "[" + 20 to 25 characters of date + "] ERROR: boom\n"
  ASSERT_TRUE(r.formatted.starts_with("["));
  EXPECT_TRUE(r.formatted.ends_with("] ERROR: boom\n")) << r.formatted;
  // RFC 3339 here carries whole seconds only.
  EXPECT_EQ(r.formatted.find('.'), std::string::npos) << "no fraction of a second";
}

// The daemon's line under two time zones (TZ rules that need no zone files).
TEST(GlobalLoggerTest, DaemonLineUnderTwoTimeZones) {
  // The caller's TZ is saved so that it can be restored after the loop.
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    std::string want;
  };
  const Case cases[] = {
      {"UTC0", "[2017-03-28T09:34:20Z] ERROR: boom\n"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "[2017-03-28T11:34:20+02:00] ERROR: boom\n"},
      {"EST5EDT,M3.2.0,M11.1.0", "[2017-03-28T05:34:20-04:00] ERROR: boom\n"},
  };
  for (const auto& tc : cases) {
    setenv("TZ", tc.tz, 1);
    tzset();
    lib::Record r;
    // This adds 999 ms, yet every expected line shows :20, so the fraction is cut off, not
    // rounded.
    r.time = std::chrono::system_clock::time_point(std::chrono::seconds(1490693660)) + std::chrono::milliseconds(999);
    r.level_name = "ERROR";
    r.message = "boom\n";
    DefaultFormatter()->Format(r);
    EXPECT_EQ(r.formatted, tc.want) << tc.tz;
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Without this tzset, later code would keep using the last test zone.
  tzset();
}

// A peer's text in a log line: its control characters shown as the
// terminal shows them, the trailing line feeds the line format drops left
// out, ordinary text unchanged.
TEST(VisibleTest, ControlCharactersAreShownAndOrdinaryTextKept) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text, d\xc3\xa9j\xc3\xa0 vu \\n", "plain text, d\xc3\xa9j\xc3\xa0 vu \\n"},
      {"x\n[2000-01-01T00:00:00Z] ERROR: forged", "x\\n[2000-01-01T00:00:00Z] ERROR: forged"},
      {"a\rb\tc\x1b[2J\x07", "a\\rb\\tc\\x1b[2J\\x07"},
      {"ends in line feeds\n\n", "ends in line feeds"},
      {"\n", ""},
  };
  // Control characters come out as escapes, trailing line feeds are dropped, and non-ASCII text
  // and a literal backslash-n are unchanged.
  for (const auto& c : cases) EXPECT_EQ(Visible(c.in), c.out) << c.in;
  CaptureLogger logs(lib::kInfo, "%level_name%: %message%\n");
  // The forged second line stays inside the one ERROR line.
  logs->Errorf("Request signature '{}' cannot be validated", Visible("x\n[2000-01-01T00:00:00Z] ERROR: forged"));
  EXPECT_EQ(logs.str(), "ERROR: Request signature 'x\\n[2000-01-01T00:00:00Z] ERROR: forged' cannot be validated\n");
}

// Several tasks log through the program logger while another pops its
// handler, as the client does on an interrupt.
TEST(GlobalLoggerConcurrencyTest, LoggingWhilePoppingTheHandler) {
  CaptureLogger c(lib::kInfo, "%message%\n");
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        c->Infof("line");
        // At INFO, the debug flag is off, so this callback never runs.
        c->DebugFn([] { return "never"; });
        ++written;
      }
    });
  }
  while (written < 100) std::this_thread::yield();
  // PopHandler also reopens the gate, so records still reach the library logger, which now has no
  // handler.
  EXPECT_TRUE(c->PopHandler().ok());
  std::string after = c.str();
  while (written < 200) std::this_thread::yield();
  (void)c->PopHandler();
  stop = true;
  for (auto& t : threads) t.join();
  // Nothing was written after the first pop, even under concurrent logging.
  EXPECT_EQ(c.str(), after);
}

}  // namespace
}  // namespace moonquill::agent::log
