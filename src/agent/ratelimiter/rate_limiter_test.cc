/*
 * Checks the limiter through RateLimiterImpl built with sampling off, so each test moves time by
 * setting a FixedClock and moves the one-second rate window by calling Tick itself. Answers come
 * through Headers, a case-blind HeaderLookup over a map, or straight through Update with reset
 * times relative to kNow. The cases pin down when Allow refuses, how out-of-range counts and reset
 * times are brought into range, how MaxRate follows remaining over the seconds left, and what
 * missing or unreadable headers do. Only ConcurrentUse runs the real sampling thread, from several
 * threads at once.
 */
#include "agent/ratelimiter/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

#include "base/text.h"

namespace moonquill::agent::ratelimiter {
namespace {

// A wall clock that stands still until the test moves it.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(int64_t unix_seconds) : now_(unix_seconds) {}
  // Whole seconds since the Unix epoch; being atomic, the time can be read on any thread while Set
  // moves it.
  SystemTime Now() const override { return SystemTime(std::chrono::seconds(now_.load())); }
  void Set(int64_t unix_seconds) { now_ = unix_seconds; }

 private:
  std::atomic<int64_t> now_;
};

constexpr int64_t kNow = 1700000000;

// The map is moved into the lambda, so the lookup owns its headers. It answers the first key equal
// to the asked name when letter case is ignored, and an empty string when none is, as HeaderLookup
// requires of an absent header.
HeaderLookup Headers(std::map<std::string, std::string> h) {
  return [h = std::move(h)](std::string_view name) -> std::string {
    for (const auto& [k, v] : h) {
      if (EqualFold(k, name)) return v;
    }
    return "";
  };
}

TEST(RateLimiterTest, FreshLimiterAllows) {
  FixedClock clock(kNow);
  RateLimiterImpl rl(clock, false);
  EXPECT_TRUE(rl.Allow());
  // -1 is kUnknown: with no announced window, only more running actions than the 8 allowed could
  // refuse.
  EXPECT_EQ(rl.Limit(), -1);
  EXPECT_EQ(rl.Remaining(), -1);
  EXPECT_EQ(rl.Reset(), -1);
  EXPECT_EQ(rl.Concurrent(), 8);
  EXPECT_EQ(rl.MaxRate(), 10);
}

TEST(RateLimiterTest, NothingRemainingRefusesUntilCleared) {
  FixedClock clock(kNow);
  RateLimiterImpl rl(clock, false);
  rl.UpdateFromResponse(Headers({{"x-rate-limit-limit", "100"},
                                 {"X-Rate-Limit-Remaining", "0"},
                                 {"X-RATE-LIMIT-RESET", std::to_string(kNow + 60)}}));
  EXPECT_EQ(rl.Limit(), 100);
  EXPECT_EQ(rl.Remaining(), 0);
  EXPECT_FALSE(rl.Allow());
  rl.Update(-1, -1, 8, -1);
  EXPECT_TRUE(rl.Allow());
}

TEST(RateLimiterTest, OpensAgainOnceTheAnnouncedWindowIsOver) {
  FixedClock clock(kNow);
  RateLimiterImpl rl(clock, false);
  rl.Update(100, 0, 8, kNow + 60);
  EXPECT_FALSE(rl.Allow());
  clock.Set(kNow + 60);  // the reset second itself still belongs to the window
  EXPECT_FALSE(rl.Allow());
  clock.Set(kNow + 61);
  EXPECT_TRUE(rl.Allow());
}

TEST(RateLimiterTest, MaxRateFollowsRemainingOverTimeLeft) {
  struct Case {
    int64_t remaining;
    int64_t reset_in;
    double max_rate;
  };
  // Each case is remaining, seconds until reset and the expected MaxRate: 50 over 2 s gives 25 and
  // 1000 over 10 s gives 100, while 5 over 10 s (0.5) is expected as 10, and a negative count,
  // taken as unknown, gives the default 10.
  for (const Case& c : std::vector<Case>{{50, 2, 25}, {5, 10, 10}, {1000, 10, 100}, {-5, 10, 10}}) {
    FixedClock clock(kNow);
    RateLimiterImpl rl(clock, false);
    rl.Update(100, c.remaining, 8, kNow + c.reset_in);
    EXPECT_EQ(rl.MaxRate(), c.max_rate) << c.remaining << " in " << c.reset_in;
  }
}

TEST(RateLimiterTest, ResetDueNowFollowsFloatingPointDivision) {
  FixedClock clock(kNow);
  RateLimiterImpl rl(clock, false);
  // The reset equal to now leaves zero seconds, and MaxRate reports just what floating-point
  // division gives: 5 over 0 is +infinity, 0 over 0 is NaN.
  rl.Update(100, 5, 8, kNow);
  EXPECT_TRUE(std::isinf(rl.MaxRate()));
  EXPECT_TRUE(rl.Allow());
  rl.Update(100, 0, 8, kNow);
  EXPECT_TRUE(std::isnan(rl.MaxRate()));
  EXPECT_FALSE(rl.Allow());  // nothing remains
  rl.Update(100, -3, 8, kNow);
  EXPECT_EQ(rl.MaxRate(), 10);
}

TEST(RateLimiterTest, PastResetClearsEverything) {
  FixedClock clock(kNow);
  RateLimiterImpl rl(clock, false);
  // A reset one second past outweighs every other header, the concurrency of 2 included, and
  // leaves the defaults NewRateLimiter starts with.
  rl.UpdateFromResponse(Headers({{"X-Rate-Limit-Limit", "100"},
                                 {"X-Rate-Limit-Remaining", "0"},
                                 {"X-Rate-Limit-Concurrent", "2"},
                                 {"X-Rate-Limit-Reset", std::to_string(kNow - 1)}}));
  EXPECT_EQ(rl.Limit(), -1);
  EXPECT_EQ(rl.Remaining(), -1);
  EXPECT_EQ(rl.Reset(), -1);
  EXPECT_EQ(rl.Concurrent(), 8);
  EXPECT_EQ(rl.MaxRate(), 10);
  EXPECT_TRUE(rl.Allow());
}

TEST(RateLimiterTest, ConcurrentHeader) {
  FixedClock clock(kNow);
  // A negative count is no count: -1 would otherwise shut the client out
  // for the whole window.
  for (auto [value, allowed] : std::vector<std::pair<std::string, bool>>{{"-1", true}, {"-9", true}, {"0", true}, {"x", true}, {"+2", true}}) {
    RateLimiterImpl rl(clock, false);
    // The count only holds within an announced window.
    rl.UpdateFromResponse(Headers({{"X-Rate-Limit-Limit", "100"},
                                   {"X-Rate-Limit-Remaining", "50"},
                                   {"X-Rate-Limit-Reset", std::to_string(kNow + 10)},
                                   {"X-Rate-Limit-Concurrent", value}}));
    EXPECT_EQ(rl.Allow(), allowed) << value;
  }
}

TEST(RateLimiterTest, ValuesNoServiceCanMeanAreNotTakenAsTheyCome) {
  struct Case {
    const char* name;
    int64_t limit, remaining, concurrent, reset_in;
    int64_t want_limit, want_remaining, want_concurrent, want_reset_in;
  };
  constexpr int64_t kMonth = 30 * 24 * 3600;
  // reset_in is seconds after kNow; INT64_MAX - kNow makes the sent reset exactly INT64_MAX, which
  // must still come back as one hour ahead.
  for (const Case& c : std::vector<Case>{
           {"negative counts are unknown", -5, -7, -1, 10, -1, -1, 8, 10},
           {"a reset a month ahead is an hour ahead", 100, 0, 8, kMonth, 100, 0, 8, kMaxResetAhead},
           {"a reset an hour ahead stays", 100, 0, 8, kMaxResetAhead, 100, 0, 8, kMaxResetAhead},
           {"the largest reset", 100, 0, 8, INT64_MAX - kNow, 100, 0, 8, kMaxResetAhead},
           {"a negative concurrency a month ahead", 100, 50, -1, kMonth, 100, 50, 8, kMaxResetAhead},
       }) {
    FixedClock clock(kNow);
    RateLimiterImpl rl(clock, false);
    rl.Update(c.limit, c.remaining, c.concurrent, kNow + c.reset_in);
    EXPECT_EQ(rl.Limit(), c.want_limit) << c.name;
    EXPECT_EQ(rl.Remaining(), c.want_remaining) << c.name;
    EXPECT_EQ(rl.Concurrent(), c.want_concurrent) << c.name;
    EXPECT_EQ(rl.Reset(), kNow + c.want_reset_in) << c.name;
    // Only a known remaining of 0 refuses here: no tick ran, so the measured rate is zero, and no
    // action was started.
    EXPECT_EQ(rl.Allow(), c.want_remaining != 0) << c.name;
    // However long the answer said, an hour and a second later it is open.
    clock.Set(kNow + kMaxResetAhead + 1);
    EXPECT_TRUE(rl.Allow()) << c.name;
  }
}

// A reset time is any 64-bit number the service sends: the extremes are
// taken as a window long over and one too far ahead, also on a clock set
// before 1970, without overflow.
TEST(RateLimiterTest, ResetTimesAtTheEndsOfTheRangeAreHeldToIt) {
  struct Case {
    const char* reset;
    int64_t now;
    int64_t want_reset;  // kUnknown, or seconds after `now`
    bool allowed;
  };
  // The strings are the smallest, next-smallest and largest int64_t; at -kNow the clock lies
  // before 1970, and now + kMaxResetAhead must still come out right.
  for (const Case& c : std::vector<Case>{
           {"-9223372036854775808", kNow, kUnknown, true},
           {"-9223372036854775807", kNow, kUnknown, true},
           {"9223372036854775807", kNow, kMaxResetAhead, false},
           {"9223372036854775807", -kNow, kMaxResetAhead, false},
           {"-9223372036854775808", -kNow, kUnknown, true},
       }) {
    FixedClock clock(c.now);
    RateLimiterImpl rl(clock, false);
    rl.UpdateFromResponse(
        Headers({{"X-Rate-Limit-Limit", "100"}, {"X-Rate-Limit-Remaining", "0"}, {"X-Rate-Limit-Reset", c.reset}}));
    const std::string name = std::string(c.reset) + " at " + std::to_string(c.now);
    EXPECT_EQ(rl.Reset(), c.want_reset == kUnknown ? kUnknown : c.now + c.want_reset) << name;
    EXPECT_EQ(rl.Allow(), c.allowed) << name;
    // The default in every case: a far-past reset clears the window, and 0 remaining over 3600 s
    // is expected as 10, not 0.
    EXPECT_EQ(rl.MaxRate(), kDefaultMaxRate) << name;
    clock.Set(c.now + kMaxResetAhead + 1);
    EXPECT_TRUE(rl.Allow()) << name;
  }
}

TEST(RateLimiterTest, APastResetOpensWhateverTheOtherFieldsSay) {
  FixedClock clock(kNow);
  RateLimiterImpl rl(clock, false);
  // Both a concurrency of 0 under one running action and a remaining of 0 refuse, yet one second
  // past the reset the limiter opens.
  rl.Update(100, 0, 0, kNow + 10);
  rl.Start();  // one action running, none allowed at once
  EXPECT_FALSE(rl.Allow());
  clock.Set(kNow + 11);
  EXPECT_TRUE(rl.Allow());
}

TEST(RateLimiterTest, UnreadableResetClearsTheOthers) {
  FixedClock clock(kNow);
  RateLimiterImpl rl(clock, false);
  // An unreadable reset counts as no window, so the limit and remaining sent with it are dropped.
  rl.UpdateFromResponse(Headers({{"X-Rate-Limit-Limit", "100"},
                                 {"X-Rate-Limit-Remaining", "0"},
                                 {"X-Rate-Limit-Reset", "soon"}}));
  EXPECT_EQ(rl.Limit(), -1);
  EXPECT_EQ(rl.Remaining(), -1);
  EXPECT_TRUE(rl.Allow());
}

TEST(RateLimiterTest, NoHeadersRestoresTheInitialState) {
  FixedClock clock(kNow);
  RateLimiterImpl rl(clock, false);
  rl.Update(100, 50, 3, kNow + 2);
  rl.UpdateFromResponse(Headers({}));
  EXPECT_EQ(rl.Limit(), -1);
  EXPECT_EQ(rl.Concurrent(), 8);
  EXPECT_EQ(rl.MaxRate(), 10);
}

TEST(RateLimiterTest, RateIsTheCountOfTheLastSecond) {
  FixedClock clock(kNow);
  RateLimiterImpl rl(clock, false);
  // The 30 requests counted before the first tick stay in the 20-sample window for 20 ticks, one
  // second at 50 ms, and drop out on the 21st.
  for (int i = 0; i < 30; ++i) rl.Increment();
  rl.Tick();
  EXPECT_EQ(rl.Rate(), 30);
  for (int i = 0; i < 19; ++i) rl.Tick();
  EXPECT_EQ(rl.Rate(), 30);
  rl.Tick();
  EXPECT_EQ(rl.Rate(), 0);
}

TEST(RateLimiterTest, MeasuredRateAboveTheCapRefuses) {
  FixedClock clock(kNow);
  RateLimiterImpl rl(clock, false);
  rl.Update(100, 50, 8, kNow + 10);  // cap 10 per second
  // Eleven requests in one tick measure 11, above the cap of 10, while remaining 50 and 8 free
  // slots alone would allow.
  for (int i = 0; i < 11; ++i) rl.Increment();
  rl.Tick();
  EXPECT_FALSE(rl.Allow());
}

TEST(RateLimiterTest, RunningActions) {
  FixedClock clock(kNow);
  RateLimiterImpl rl(clock, false);
  EXPECT_TRUE(Is(rl.End(), kErrNegativeActions));
  EXPECT_EQ(rl.End().message(), "The number of actions cannot be inferior than 0");
  EXPECT_EQ(rl.Actions(), 0);
  rl.Update(-1, -1, 1, kNow + 10);
  rl.Start();
  rl.Start();
  EXPECT_FALSE(rl.Allow());
  EXPECT_TRUE(rl.End().ok());
  EXPECT_TRUE(rl.Allow());
}

TEST(SimpleMovingAverageTest, AveragesWithUnwrittenSlotsAsZero) {
  SimpleMovingAverage sma(4);
  sma.Add(8);
  // One of 4 slots is written: (8 + 0 + 0 + 0) / 4 = 2. Four more adds overwrite every slot,
  // leaving a mean of 1.
  EXPECT_EQ(sma.Value(), 2);
  for (int i = 0; i < 4; ++i) sma.Add(1);
  EXPECT_EQ(sma.Value(), 1);
}

// Many tasks ask and update while the sampler ticks; run under the tsan
// preset this shows the lock covers every field.
TEST(RateLimiterTest, ConcurrentUse) {
  // NewRateLimiter starts the sampling thread on the system clock, so ticks run beside the four
  // workers.
  auto rl = NewRateLimiter();
  std::vector<std::thread> threads;
  std::atomic<int> allowed{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto* impl = static_cast<RateLimiterImpl*>(rl.get());
      for (int i = 0; i < 2000; ++i) {
        if (rl->Allow()) ++allowed;
        if (i % 10 == t) rl->UpdateFromResponse(Headers({{"X-Rate-Limit-Limit", "5"}}));
        rl->Increment();
        (void)impl->MaxRate();
        (void)rl->Rate();
      }
    });
  }
  for (auto& t : threads) t.join();
  rl->Close();
  rl->Close();
  EXPECT_GT(allowed.load(), 0);
}

}  // namespace
}  // namespace moonquill::agent::ratelimiter
