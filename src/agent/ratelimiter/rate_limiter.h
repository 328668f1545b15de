// The client-side limiter that every service API client consults before it
// sends a request, fed with the service's rate-limit answer headers.
//
// A limiter refuses when more actions run than the service allows at once,
// or when the service announced a limit and either the measured request rate
// is above the allowed rate or nothing remains in the current window. Once
// the announced window is over the limiter opens again by itself, even when
// no response arrives to tell it so, whatever the other values said. Values
// no service can mean are not taken as they come: negative counts count as
// unknown, and a window is taken to end within kMaxResetAhead.
//
// Each limiter runs one sampling thread (a tick every 50 ms) that measures
// the request rate over a one-second moving window; Close stops and joins it,
// and the destructor closes a limiter that is still open.
//
// Thread safety: every member may be called from any thread. Allow and the
// getters take a read lock; Update, Start, End, Increment and the tick take
// the write lock. Nothing else is locked while that lock is held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timer.h"

namespace moonquill::agent::ratelimiter {

// The rate-limit answer headers and their values when missing or unreadable.
inline constexpr std::string_view kHeaderLimit = "X-Rate-Limit-Limit";
inline constexpr std::string_view kHeaderRemaining = "X-Rate-Limit-Remaining";
inline constexpr std::string_view kHeaderReset = "X-Rate-Limit-Reset";
inline constexpr std::string_view kHeaderConcurrent = "X-Rate-Limit-Concurrent";

inline constexpr int64_t kUnknown = -1;
inline constexpr int64_t kDefaultConcurrent = 8;
inline constexpr double kDefaultMaxRate = 10;
inline constexpr int kWindowSamples = 20;
// The latest reset taken from an answer, in seconds from now; a later one
// is brought forward to it.
inline constexpr int64_t kMaxResetAhead = 3600;

// Reports the first value of a response header, looked up without regard to
// letter case; empty when the header is absent.
using HeaderLookup = std::function<std::string(std::string_view name)>;

// "The number of actions cannot be inferior than 0": End without Start.
extern const Error kErrNegativeActions;

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;

  virtual bool Allow() const = 0;
  // Stops the sampling thread and waits for it; later calls do nothing.
  virtual void Close() = 0;
  virtual int64_t Concurrent() const = 0;
  // One fewer running action; kErrNegativeActions when none was running.
  virtual Error End() = 0;
  // Counts one request toward the measured rate.
  virtual void Increment() = 0;
  virtual int64_t Limit() const = 0;
  virtual double Rate() const = 0;
  virtual int64_t Remaining() const = 0;
  virtual int64_t Reset() const = 0;
  // One more running action.
  virtual void Start() = 0;
  virtual void Update(int64_t limit, int64_t remaining, int64_t concurrent, int64_t reset) = 0;
  // Reads the four rate-limit headers (each falls back on its own) and calls
  // Update. Never fails.
  virtual Error UpdateFromResponse(const HeaderLookup& header) = 0;
};

// A window of the last `size` samples; its value is their mean, counting the
// slots not yet written as 0.
class SimpleMovingAverage {
 public:
  explicit SimpleMovingAverage(int64_t size = kWindowSamples);
  void Add(double value);
  double Value() const;

 private:
  std::unique_ptr<double[]> values_;
  int64_t index_ = 0;
  int64_t size_;
};

class RateLimiterImpl;

// A limiter in the unknown state (no limit, 8 concurrent actions, 10 requests
// per second) with its sampling thread started. `clock` tells when the
// service's window is over; it must outlive the limiter.
std::unique_ptr<RateLimiter> NewRateLimiter(const Clock& clock = SystemClock());

// The concrete limiter, for tests that read what the interface hides.
class RateLimiterImpl final : public RateLimiter {
 public:
  // Without `sample`, no thread runs and tests call Tick themselves.
  explicit RateLimiterImpl(const Clock& clock, bool sample = true);
  ~RateLimiterImpl() override;
  RateLimiterImpl(const RateLimiterImpl&) = delete;
  RateLimiterImpl& operator=(const RateLimiterImpl&) = delete;

  bool Allow() const override;
  void Close() override;
  int64_t Concurrent() const override;
  Error End() override;
  void Increment() override;
  int64_t Limit() const override;
  double Rate() const override;
  int64_t Remaining() const override;
  int64_t Reset() const override;
  void Start() override;
  void Update(int64_t limit, int64_t remaining, int64_t concurrent, int64_t reset) override;
  Error UpdateFromResponse(const HeaderLookup& header) override;

  int64_t Actions() const;
  double MaxRate() const;
  // One sampling tick, as the thread runs it every 50 ms.
  void Tick();

 private:
  struct State;
  void Run();
  int64_t NowSeconds() const;

  const Clock& clock_;
  std::unique_ptr<State> state_;
};

}  // namespace moonquill::agent::ratelimiter
