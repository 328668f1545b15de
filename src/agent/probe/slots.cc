#include "agent/probe/slots.h"

#include <malloc.h>

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "agent/graph/native_format.h"
#include "agent/probe/event_loop.h"
#include "base/text.h"

namespace moonquill::agent::probe {

const Error kErrMarkedErroneous("This profile is marked as erroneous.");
const Error kErrAlreadyExpired("Profile is already expired");

namespace {

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

int Percent(int64_t num, int64_t den) {
  if (den <= 0 || num >= den) return 100;
  // Single precision, as the probes and the service expect the figures.
  volatile float ratio = static_cast<float>(num) / static_cast<float>(den);
  volatile float pct = ratio * 100.0f;
  int p = static_cast<int>(pct);
  return p < 0 ? 0 : p > 100 ? 100 : p;
}

// The instant of an expiry given in seconds since the epoch, checked before
// it is converted: none for one before the epoch (however far), the far
// future for one past what the clock can hold.
std::optional<SystemTime> ExpiryInstant(int64_t secs) {
  if (secs < 0) return std::nullopt;
  constexpr int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(SystemTime::max().time_since_epoch()).count();
  if (secs >= kLimit) return SystemTime::max();
  return SystemTime(std::chrono::seconds(secs));
}

// The graph of a large profile is many small blocks that the allocator
// keeps once freed; an idle agent should not sit on them.
void ReleaseMemoryAfter(size_t sample_bytes) {
  if (sample_bytes >= kTrimAfterSampleBytes) ::malloc_trim(0);
}

}  // namespace

int Progress(int64_t length, int64_t n) {
  if (length >= n) return 100;
  return Percent(length + 1, n);
}

// The aggregation's pending samples, its running mark and the state of the
// job. Ending the aggregation (mark and drop) and handing a sample over
// exclude each other under `mu`, so nothing is ever queued once it ended.
// Only the one posted job touches `aggregate` and `sample_bytes`.
struct Profile::Aggregator {
  std::mutex mu;
  bool running = false;
  bool scheduled = false;
  bool cancel = false;
  // The number of samples is bounded by the answers of Handle; the queue is
  // never sized from what a peer announced.
  std::deque<Aggregation> samples;

  std::optional<graph::Profile> aggregate;
  size_t sample_bytes = 0;
  // A sample did not decode: the rest is dropped until the cancel comes.
  bool failed = false;
};

Profile::Profile(std::vector<std::string> accepted_server_ids, Verifyer verifyer, log::Logger& logger)
    : acceptedServerIDs_(std::move(accepted_server_ids)),
      verifyer_(std::move(verifyer)),
      agg_(std::make_shared<Aggregator>()),
      logger_(logger) {}

Profile::~Profile() = default;

void Profile::SetAgent(std::shared_ptr<AgentSink> agent) {
  // Recorded once, before the first hand-over; a cancel from an expiry
  // timer may read it meanwhile.
  std::lock_guard<std::mutex> lock(agg_->mu);
  if (!agent_) agent_ = std::move(agent);
}

int Profile::FillPercentage() const {
  if (length_ == 0) return 0;
  return Percent(length_, aggregSamples_);
}

int Profile::OffByOneFillPercentage() const { return Progress(length_, aggregSamples_); }

std::pair<ResponsePtr, bool> Profile::Handle(Request& request, bool startAggregation) {
  const std::string& id = request.ID();
  if (cancelled_.load()) {
    logger_.Debugf("[{}] Previous requests have failed. Rejecting this request.", id);
    return {std::make_shared<ResponseError>(206, "Broken probe pipe"), true};
  }
  if (reqCount_ == 0) {
    std::vector<std::string> accepted = acceptedServerIDs_;
    if (!request.ProbeID().empty() && !request.ProbeSecret().empty()) accepted = {request.ProbeID()};
    std::string accepted_text = Join(accepted, ",");
    const std::string given = request.AgentIDsText();
    logger_.DebugFn([&] {
      return fmt::format("[{}] Checking if agents '{}' are targeted by request serverIDs '{}'", id,
                         log::Visible(accepted_text), log::Visible(given));
    });
    bool targeted = false;
    for (const auto& a : accepted) targeted = targeted || request.Targets(a);
    if (!targeted) {
      logger_.Infof("[{}] Agent is not targeted", id);
      return {std::make_shared<ResponseError>(
                  204, fmt::format("Agents '{}' are not targeted, '{}' given", accepted_text, given)),
              true};
    }
    if (request.hasFeature("noop")) {
      logger_.Debugf("[{}] Nothing to do. Abort the mission", id);
      return {std::make_shared<ResponseAborted>(), true};
    }
    slot_ = request.ProfileSlot();
    aggregSamples_ = request.AggregSamples();
    profileTitle_ = request.ProfileTitle();
    signature_ = request.Signature();
    expires_ = request.Expires();
    collabToken_ = request.CollabToken();
    userID_ = request.UserID();
    probeID_ = request.ProbeID();
    probeSecret_ = request.ProbeSecret();
    signedPart_ = request.Signed();
    logger_.Debugf("[{}] Verifying request signature", id);
    if (!verifyer_ || !verifyer_(signature_, signedPart_)) {
      // A forged signature may be a megabyte long: it is made visible only
      // when the line is written.
      if (logger_.Wants(log::lib::kWarning)) {
        logger_.Warningf("[{}] Request signature '{}' cannot be validated", id, log::Visible(signature_));
      }
      return {std::make_shared<ResponseError>(205, fmt::format("Signature '{}' is invalid", signature_)), true};
    }
    // Split only once the signature holds: a forged list may hold a
    // million items.
    serverIDs_ = request.AgentIDs();
    logger_.DebugFn([&] {
      return fmt::format("[{}] Iterating over features [{}]", id, log::Visible(Join(request.Features(), " ")));
    });
    if (request.HasConfigYml()) {
      request.ExpectYaml = false;
      logger_.Debugf("[{}] config_yml received, disable moonquill_yml", id);
    } else if (request.hasFeature("moonquill_yml")) {
      request.ExpectYaml = true;
      logger_.Debugf("[{}] Activating moonquill_yml", id);
    }
    if (request.hasFeature("timespan")) {
      request.SendTimespan = true;
      logger_.Debugf("[{}] Activating timespan", id);
    }
    if (startAggregation && !running_.load()) runBackgroundAggregation();
  } else if (state_.load() == 0) {
    logger_.Debugf("[{}] Previous requests have failed. Rejecting this request.", id);
    return {std::make_shared<ResponseError>(206, "Broken probe pipe"), true};
  }

  int64_t n = request.AggregSamples();
  if (n < 1) {
    logger_.DebugFn([&] {
      return fmt::format("[{}] Probe cancelled the profile '{}'. Notifying the probe.", id, log::Visible(signature_));
    });
    return {std::make_shared<ResponseError>(207, "Cancelling as requested"), true};
  }
  if (length_ < aggregSamples_) {
    ++reqCount_;
    state_.store(0);
    aggregSamples_ = n;
    bool first = length_ == 0;
    if (n - length_ > 1) {
      return {std::make_shared<ResponseContinue>(true, Progress(length_, n), request.ExpectYaml, first), false};
    }
    logger_.DebugFn([&] {
      return fmt::format("[{}] Profile '{}' is full. Notifying the probe.", id, log::Visible(signature_));
    });
    request.Upload = true;
    return {std::make_shared<ResponseContinue>(false, 100, request.ExpectYaml, first), true};
  }
  logger_.Errorf(
      "[{}] Received new profile for '{}' whereas the buffer is full. Client probably didn't stop. Notifying the "
      "probe.",
      id, log::Visible(signature_));
  return {std::make_shared<ResponseError>(206, "Buffer already full"), false};
}

Error Profile::ParseConfiguration(const app::SpecConfig& spec, Request& request) {
  if (configuration_) return {};
  std::string language = request.Language(spec.Languages());
  if (!yamlBody_.empty()) {
    auto parsed = configuration::NewFromYaml(yamlBody_, &spec, language, &logger_);
    configuration_ = std::move(parsed.configuration);
    return parsed.error;
  }
  configuration_ = configuration::New(&spec, language, &logger_);
  return {};
}

bool Profile::TryLock() {
  std::lock_guard<std::mutex> lock(lock_mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void Profile::LockThen(std::function<void()> then) {
  {
    std::lock_guard<std::mutex> lock(lock_mu_);
    if (locked_) {
      lock_waiters_.push_back(std::move(then));
      return;
    }
    locked_ = true;
  }
  then();
}

void Profile::Unlock() {
  while (true) {
    std::function<void()> next;
    {
      std::lock_guard<std::mutex> lock(lock_mu_);
      if (lock_waiters_.empty()) {
        locked_ = false;
        return;
      }
      // The lock passes straight to the first waiter.
      next = std::move(lock_waiters_.front());
      lock_waiters_.pop_front();
    }
    try {
      next();
      return;
    } catch (...) {
      // That waiter cannot be woken (its wake-up could not be queued): the
      // lock goes on to the next one, so that the others are not held up.
    }
  }
}

size_t Profile::LockWaiters() const {
  std::lock_guard<std::mutex> lock(lock_mu_);
  return lock_waiters_.size();
}

void Profile::AggregateGraph(SampleBuffer buffer, std::string requestID, bool upload) {
  std::shared_ptr<AgentSink> counted = upload ? agent_ : nullptr;
  if (counted) counted->ProfilesWG.Add(1);
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(agg_->mu);
    if (agg_->running) {
      agg_->samples.push_back(Aggregation{std::move(buffer), std::move(requestID), upload, counted});
      scheduleLocked();
      queued = true;
    }
  }
  if (!queued) {
    if (counted) counted->ProfilesWG.Done();
    logger_.Errorf("Received an aggregation request whereas aggregation is done.");
    return;
  }
  ++length_;
  state_.store(1);
}

void Profile::Cancel() {
  state_.store(0);
  cancelled_.store(true);
  std::lock_guard<std::mutex> lock(agg_->mu);
  if (agg_->running) {
    agg_->cancel = true;
    scheduleLocked();
  }
}

void Profile::runBackgroundAggregation() {
  // Nothing runs until a sample or a cancel arrives: there is no task to
  // start and none to wait for.
  running_.store(true);
  std::lock_guard<std::mutex> lock(agg_->mu);
  agg_->running = true;
}

void Profile::scheduleLocked() {
  if (agg_->scheduled) return;
  agg_->scheduled = true;
  std::shared_ptr<AgentSink> sink = agent_;
  if (sink) sink->Jobs.Add(1);
  Workers().Post([self = shared_from_this(), agg = agg_, sink] {
    auto finished = runAggregation(self, *agg);
    if (sink) sink->Jobs.Done();
    // Waiting for room is no work of the pool's: a full queue must not
    // stall the requests of other profiles.
    if (finished) {
      QueueWaiter().Post([sink, req = std::move(*finished)]() mutable {
        if (!sink->Profiles.Send(std::move(req))) sink->ProfilesWG.Done();
      });
    }
  });
}

namespace {

// A last sample that will not be queued is no longer waited for.
void Uncount(Aggregation& a) {
  if (a.counted) a.counted->ProfilesWG.Done();
  a.counted.reset();
}

}  // namespace

std::optional<http::ProfileRequest> Profile::runAggregation(const std::shared_ptr<Profile>& self, Aggregator& agg) {
  std::optional<http::ProfileRequest> finished;
  while (true) {
    std::optional<Aggregation> sample;
    {
      std::lock_guard<std::mutex> lock(agg.mu);
      if (!agg.cancel) {
        if (agg.samples.empty()) {
          agg.scheduled = false;
          return finished;
        }
        sample = std::move(agg.samples.front());
        agg.samples.pop_front();
      }
    }
    if (!sample) {
      self->logger_.Infof("Aggregation canceled.");
      teardown(*self, agg);
      return finished;
    }
    if (!aggregateOne(self, agg, *sample, &finished)) {
      teardown(*self, agg);
      return finished;
    }
  }
}

bool Profile::aggregateOne(const std::shared_ptr<Profile>& self, Aggregator& agg, Aggregation& sample,
                           std::optional<http::ProfileRequest>* finished) {
  log::Logger& logger = self->logger_;
  if (agg.failed) {
    Uncount(sample);
    return true;
  }
  // The owner is recorded by the driver before the first hand-over.
  const std::shared_ptr<AgentSink>& sink = self->agent_;
  const std::string& id = sample.ID();
  logger.TraceFn([&] { return fmt::format("[{}] Graph: {}", id, log::Visible(sample.buf.view())); });
  const configuration::Configuration* conf = self->Configuration();
  if (!agg.aggregate) {
    agg.aggregate.emplace(graph::NewProfile(conf ? conf->Transformer : nullptr, conf ? conf->Tagger : nullptr));
  }
  logger.Debugf("[{}] Aggregating graph", id);
  agg.sample_bytes += sample.buf.size();
  Error err = graph::Unmarshall(sample.buf.view(), *agg.aggregate, &logger);
  // The bytes go back before the transformers and the writer make their
  // own.
  sample.buf.Clear();
  if (err) {
    agg.failed = true;
    Uncount(sample);
    // The cancel is made under the profile's lock; a driver may hold it
    // for a while, so the job does not wait for it.
    self->LockThen([self, sink, err, id = sample.ID()] {
      self->logger_.Debugf("[{}] Error while unmarshalling graph. {}", id, log::Visible(err.message()));
      self->logger_.Errorf("Profile data is truncated. Please check {}/docs/up-and-running/troubleshooting",
                           sink ? sink->Collector : std::string());
      if (sink) sink->Errors.TrySend(err);
      self->Cancel();
      self->Unlock();
    });
    return true;
  }
  graph::Profile& aggregate = *agg.aggregate;
  aggregate.headers_locked = true;
  if (!self->profileTitle_.empty()) aggregate.header["profile-title"] = self->profileTitle_;
  if (!sample.upload) return true;

  logger.Debugf("[{}] Transform graph.", id);
  // A profile whose chain failed (the anonymiser first) would carry
  // literal values: it never leaves the machine.
  if (Error terr = aggregate.Transform()) {
    logger.Errorf("[{}] Impossible to transform profile, it will not be uploaded. {}", id,
                  log::Visible(terr.message()));
    if (sink) sink->Errors.TrySend(terr);
    Uncount(sample);
    return false;
  }
  auto body = graph::Marshall(aggregate);
  if (!body.ok()) {
    logger.Errorf("[{}] Impossible to marshall profile. {}", id, log::Visible(body.error().message()));
    Uncount(sample);
    return false;
  }
  if (!sink) {
    Uncount(sample);
    return false;
  }
  logger.Debugf("[{}] Uploading profile.", id);
  sink->Upload.fetch_add(1);
  // The count passes to whoever takes the profile (counted here first, so
  // it never touches zero on the way).
  sink->ProfilesWG.Add(1);
  Uncount(sample);
  http::ProfileRequest req;
  req.body = std::move(*body);
  req.slot = self->slot_;
  req.collabToken = self->collabToken_;
  req.signature = self->signature_;
  req.userID = self->userID_;
  req.expires = self->expires_;
  req.probeID = self->probeID_;
  req.probeSecret = self->probeSecret_;
  req.serverIDs = self->serverIDs_;
  req.queryString = self->signedPart_;
  req.yaml = self->yamlBody_;
  agg.aggregate.reset();
  *finished = std::move(req);
  return false;
}

void Profile::teardown(Profile& self, Aggregator& agg) {
  std::deque<Aggregation> left;
  {
    std::lock_guard<std::mutex> lock(agg.mu);
    agg.running = false;
    self.running_.store(false);
    agg.scheduled = false;
    left.swap(agg.samples);
  }
  for (auto& a : left) Uncount(a);
  agg.aggregate.reset();
  ReleaseMemoryAfter(agg.sample_bytes);
}

// The table, shared with its expiry timers.
struct Slots::State {
  struct Entry {
    ProfilePtr profile;  // null: the signature is marked erroneous
    TimerId timer = 0;
  };
  std::mutex mu;
  std::map<std::string, Entry, std::less<>> profiles;
  Verifyer verifyer;
  log::Logger& logger;
  TimerService& timers;
  const Clock& clock;

  State(Verifyer v, log::Logger& l, TimerService& t, const Clock& c)
      : verifyer(std::move(v)), logger(l), timers(t), clock(c) {}

  // Arms the expiry timer of `signature` at `when`, never further than the
  // longest slot lifetime.
  TimerId Arm(const std::shared_ptr<State>& self, const std::string& signature, SystemTime when, bool cancel) {
    auto delay = when - clock.Now();
    if (delay > kMaxSlotLifetime) delay = kMaxSlotLifetime;
    if (delay < decltype(delay)::zero()) delay = decltype(delay)::zero();
    std::weak_ptr<State> weak = self;
    return timers.After(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay),
                        [weak, signature, cancel] {
                          if (auto s = weak.lock()) s->RemoveEntry(signature, cancel, nullptr, true);
                        });
  }

  void RemoveEntry(const std::string& signature, bool cancel, const Profile* expected, bool from_timer) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = profiles.find(signature);
    if (it == profiles.end()) return;
    if (expected && it->second.profile.get() != expected) return;
    if (it->second.profile && cancel) it->second.profile->Cancel();
    if (!from_timer && it->second.timer) timers.Cancel(it->second.timer);
    profiles.erase(it);
  }
};

Slots::Slots(Verifyer verifyer, log::Logger& logger, TimerService& timers, const Clock& clock)
    : state_(std::make_shared<State>(std::move(verifyer), logger, timers, clock)) {}

Slots::~Slots() {
  std::lock_guard<std::mutex> lock(state_->mu);
  for (auto& [sig, entry] : state_->profiles) {
    if (entry.timer) state_->timers.Cancel(entry.timer);
  }
}

Result<Slots::Lookup> Slots::Get(const std::vector<std::string>& serverIDs, const std::string& signature,
                                 const std::string& expires) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto it = state_->profiles.find(signature);
    if (it != state_->profiles.end()) {
      if (!it->second.profile) return kErrMarkedErroneous;
      return Lookup{it->second.profile, false};
    }
  }
  auto secs = ParseInt(expires, 10, 64);
  if (!secs.ok()) return secs.error();
  // The new profile is locked before the table's mutex is taken, so the
  // lock order stays profile first, then table, even here; nobody can
  // reach it before it is in the table.
  auto profile = std::make_shared<Profile>(serverIDs, state_->verifyer, state_->logger);
  profile->TryLock();
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->profiles.find(signature);
  if (it != state_->profiles.end()) {
    profile->Unlock();
    if (!it->second.profile) return kErrMarkedErroneous;
    return Lookup{it->second.profile, false};
  }
  std::optional<SystemTime> when = ExpiryInstant(*secs);
  if (!when || *when < state_->clock.Now()) {
    profile->Unlock();
    return kErrAlreadyExpired;
  }
  State::Entry entry{profile, state_->Arm(state_, signature, *when, true)};
  state_->profiles.emplace(signature, std::move(entry));
  return Lookup{profile, true};
}

void Slots::Blacklist(const std::string& signature, const std::string& expires) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->profiles.find(signature);
  if (it != state_->profiles.end() && it->second.timer) state_->timers.Cancel(it->second.timer);
  auto secs = ParseInt(expires, 10, 64);
  std::optional<SystemTime> when = secs.ok() ? ExpiryInstant(*secs) : std::nullopt;
  if (!when || *when < state_->clock.Now()) {
    // Without a future expiry nothing could end the mark: a new request for
    // this signature is refused as expired anyway.
    if (it != state_->profiles.end()) state_->profiles.erase(it);
    return;
  }
  State::Entry entry{nullptr, state_->Arm(state_, signature, *when, false)};
  state_->profiles[signature] = std::move(entry);
}

void Slots::Remove(const std::string& signature, bool cancel) { state_->RemoveEntry(signature, cancel, nullptr, false); }

void Slots::RemoveIf(const std::string& signature, const Profile* expected, bool cancel) {
  state_->RemoveEntry(signature, cancel, expected, false);
}

void Slots::RemoveIfUnused(const std::string& signature, const ProfilePtr& profile) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->profiles.find(signature);
  if (it == state_->profiles.end() || it->second.profile != profile) return;
  // The table's reference and the caller's.
  if (profile.use_count() > 2) return;
  if (it->second.timer) state_->timers.Cancel(it->second.timer);
  state_->profiles.erase(it);
}

size_t Slots::size() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->profiles.size();
}

}  // namespace moonquill::agent::probe
