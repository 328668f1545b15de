#include "agent/ratelimiter/rate_limiter.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/chan.h"
#include "base/text.h"

namespace moonquill::agent::ratelimiter {

const Error kErrNegativeActions("The number of actions cannot be inferior than 0");

namespace {

constexpr auto kTick = std::chrono::milliseconds(50);
// Ticks per second: one slice's count scaled to a per-second figure.
constexpr double kTicksPerSecond = 20;

// The larger of the two, NaN when either is NaN (as the rate test expects:
// a NaN cap never refuses).
double Larger(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  return a > b ? a : b;
}

// a - b, held to the range of int64_t: a reset time comes from the service
// and may be any 64-bit number.
int64_t Minus(int64_t a, int64_t b) {
  int64_t d = 0;
  if (!__builtin_sub_overflow(a, b, &d)) return d;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t HeaderInt(const HeaderLookup& header, std::string_view name, int64_t fallback) {
  auto v = ParseInt(header(name), 10, 64);
  return v.ok() ? *v : fallback;
}

}  // namespace

SimpleMovingAverage::SimpleMovingAverage(int64_t size)
    : values_(new double[size > 0 ? size : 1]()), size_(size > 0 ? size : 1) {}

void SimpleMovingAverage::Add(double value) {
  values_[index_] = value;
  index_ = (index_ + 1) % size_;
}

double SimpleMovingAverage::Value() const {
  double sum = 0;
  for (int64_t i = 0; i < size_; ++i) sum += values_[i];
  return sum / static_cast<double>(size_);
}

struct RateLimiterImpl::State {
  mutable std::shared_mutex rw;
  int64_t count = 0;
  int64_t actions = 0;
  double rate = 0;
  SimpleMovingAverage sma{kWindowSamples};
  double max_rate = kDefaultMaxRate;
  int64_t limit = kUnknown;
  int64_t remaining = kUnknown;
  int64_t reset = kUnknown;
  int64_t concurrent = kDefaultConcurrent;

  Chan<bool> kill{0};
  std::once_flag closed;
  std::thread sampler;
};

std::unique_ptr<RateLimiter> NewRateLimiter(const Clock& clock) {
  return std::make_unique<RateLimiterImpl>(clock);
}

RateLimiterImpl::RateLimiterImpl(const Clock& clock, bool sample)
    : clock_(clock), state_(std::make_unique<State>()) {
  if (sample) state_->sampler = std::thread([this] { Run(); });
}

RateLimiterImpl::~RateLimiterImpl() { Close(); }

void RateLimiterImpl::Run() {
  auto next = std::chrono::steady_clock::now() + kTick;
  while (true) {
    bool timed_out = false;
    state_->kill.RecvFor(next - std::chrono::steady_clock::now(), &timed_out);
    if (!timed_out) return;  // closed
    Tick();
    next += kTick;
    // After a stall (a suspended process) do not fire a burst of ticks.
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + kTick;
  }
}

void RateLimiterImpl::Tick() {
  std::unique_lock lock(state_->rw);
  state_->sma.Add(static_cast<double>(state_->count) * kTicksPerSecond);
  state_->rate = state_->sma.Value();
  state_->count = 0;
}

void RateLimiterImpl::Close() {
  std::call_once(state_->closed, [this] {
    state_->kill.Close();
    if (state_->sampler.joinable()) state_->sampler.join();
  });
}

int64_t RateLimiterImpl::NowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

bool RateLimiterImpl::Allow() const {
  int64_t now = NowSeconds();
  std::shared_lock lock(state_->rw);
  const State& s = *state_;
  // The announced window is over: nothing it said holds any more, the
  // concurrency count included. Without this a limiter told "nothing
  // remains" would stay shut for good, since a refused request brings no
  // response that could reopen it.
  if (s.reset != kUnknown && Minus(s.reset, now) < 0) return true;
  if (s.actions > s.concurrent) return false;
  if (s.limit == kUnknown) return true;
  if (s.remaining == kUnknown) return true;
  if (s.rate > s.max_rate) return false;
  if (s.remaining == 0) return false;
  return true;
}

void RateLimiterImpl::Update(int64_t limit, int64_t remaining, int64_t concurrent, int64_t reset) {
  int64_t now = NowSeconds();
  // One answer must not shut the client out for longer than the service
  // can mean it: a negative count is no count, and a window is never taken
  // to last more than kMaxResetAhead.
  if (limit < 0) limit = kUnknown;
  if (remaining < 0) remaining = kUnknown;
  if (concurrent < 0) concurrent = kDefaultConcurrent;
  if (Minus(reset, now) > kMaxResetAhead) reset = now + kMaxResetAhead;
  std::unique_lock lock(state_->rw);
  State& s = *state_;
  s.limit = limit;
  s.remaining = remaining;
  s.concurrent = concurrent;
  s.reset = reset;
  int64_t d = Minus(reset, now);
  if (d < 0) {
    s.limit = kUnknown;
    s.remaining = kUnknown;
    s.reset = kUnknown;
    s.concurrent = kDefaultConcurrent;
    s.max_rate = kDefaultMaxRate;
  }
  s.max_rate = Larger(static_cast<double>(remaining) / static_cast<double>(d), kDefaultMaxRate);
}

Error RateLimiterImpl::UpdateFromResponse(const HeaderLookup& header) {
  int64_t limit = HeaderInt(header, kHeaderLimit, kUnknown);
  int64_t remaining = HeaderInt(header, kHeaderRemaining, kUnknown);
  int64_t reset = HeaderInt(header, kHeaderReset, kUnknown);
  int64_t concurrent = HeaderInt(header, kHeaderConcurrent, kDefaultConcurrent);
  Update(limit, remaining, concurrent, reset);
  return {};
}

void RateLimiterImpl::Start() {
  std::unique_lock lock(state_->rw);
  ++state_->actions;
}

Error RateLimiterImpl::End() {
  std::unique_lock lock(state_->rw);
  if (state_->actions == 0) return kErrNegativeActions;
  --state_->actions;
  return {};
}

void RateLimiterImpl::Increment() {
  std::unique_lock lock(state_->rw);
  ++state_->count;
}

int64_t RateLimiterImpl::Limit() const {
  std::shared_lock lock(state_->rw);
  return state_->limit;
}
int64_t RateLimiterImpl::Remaining() const {
  std::shared_lock lock(state_->rw);
  return state_->remaining;
}
int64_t RateLimiterImpl::Reset() const {
  std::shared_lock lock(state_->rw);
  return state_->reset;
}
int64_t RateLimiterImpl::Concurrent() const {
  std::shared_lock lock(state_->rw);
  return state_->concurrent;
}
double RateLimiterImpl::Rate() const {
  std::shared_lock lock(state_->rw);
  return state_->rate;
}
int64_t RateLimiterImpl::Actions() const {
  std::shared_lock lock(state_->rw);
  return state_->actions;
}
double RateLimiterImpl::MaxRate() const {
  std::shared_lock lock(state_->rw);
  return state_->max_rate;
}

}  // namespace moonquill::agent::ratelimiter
