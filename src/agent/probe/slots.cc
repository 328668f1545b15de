#include "agent/probe/slots.h"

#include <malloc.h>

#include <fmt/format.h>

#include <limits>
#include <thread>

#include "agent/graph/native_format.h"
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

int Percent(int num, int den) {
  if (den <= 0 || num >= den) return 100;
  // Single precision, as the probes and the service expect the figures.
  volatile float ratio = static_cast<float>(num) / static_cast<float>(den);
  volatile float pct = ratio * 100.0f;
  int p = static_cast<int>(pct);
  return p < 0 ? 0 : p > 100 ? 100 : p;
}

// The graph of a large profile is many small blocks that the allocator
// keeps once freed; an idle agent should not sit on them.
void ReleaseMemoryAfter(size_t sample_bytes) {
  if (sample_bytes >= kTrimAfterSampleBytes) ::malloc_trim(0);
}

}  // namespace

int Progress(int length, int n) {
  if (length >= n) return 100;
  return Percent(length + 1, n);
}

// The aggregation task's queues and running mark. Ending the task (mark and
// close) and posting to it exclude each other under `mu`, so nothing is ever
// queued on a closed queue.
struct Profile::Aggregator {
  std::mutex mu;
  bool running = false;
  // The number of samples is bounded by the answers of Handle; the queue is
  // never sized from what a peer announced.
  Chan<Aggregation> samples{std::numeric_limits<size_t>::max()};
  Chan<bool> cancel{1};
};

Profile::Profile(std::vector<std::string> accepted_server_ids, Verifyer verifyer, log::Logger& logger)
    : acceptedServerIDs_(std::move(accepted_server_ids)),
      verifyer_(std::move(verifyer)),
      agg_(std::make_shared<Aggregator>()),
      logger_(logger) {}

Profile::~Profile() = default;

void Profile::SetAgent(std::shared_ptr<AgentSink> agent) {
  // Recorded once, before the aggregation task starts: the task reads it
  // without the profile's lock.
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
    std::string given = Join(request.AgentIDs(), ",");
    logger_.Debugf("[{}] Checking if agents '{}' are targeted by request serverIDs '{}'", id, accepted_text, given);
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
    serverIDs_ = request.AgentIDs();
    probeID_ = request.ProbeID();
    probeSecret_ = request.ProbeSecret();
    signedPart_ = request.Signed();
    logger_.Debugf("[{}] Verifying request signature", id);
    if (!verifyer_ || !verifyer_(signature_, signedPart_)) {
      logger_.Warningf("[{}] Request signature '{}' cannot be validated", id, signature_);
      return {std::make_shared<ResponseError>(205, fmt::format("Signature '{}' is invalid", signature_)), true};
    }
    logger_.Debugf("[{}] Iterating over features [{}]", id, Join(request.Features(), " "));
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

  int n = request.AggregSamples();
  if (n < 1) {
    logger_.Debugf("[{}] Probe cancelled the profile '{}'. Notifying the probe.", id, signature_);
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
    logger_.Debugf("[{}] Profile '{}' is full. Notifying the probe.", id, signature_);
    request.Upload = true;
    return {std::make_shared<ResponseContinue>(false, 100, request.ExpectYaml, first), true};
  }
  logger_.Errorf(
      "[{}] Received new profile for '{}' whereas the buffer is full. Client probably didn't stop. Notifying the "
      "probe.",
      id, signature_);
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

void Profile::AggregateGraph(std::string buffer, std::string requestID, bool upload) {
  std::shared_ptr<AgentSink> counted = upload ? agent_ : nullptr;
  if (counted) counted->ProfilesWG.Add(1);
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(agg_->mu);
    if (agg_->running) {
      queued = agg_->samples.TrySend(Aggregation{std::move(buffer), std::move(requestID), upload, counted});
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
  if (agg_->running) agg_->cancel.TrySend(true);
}

void Profile::runBackgroundAggregation() {
  Chan<bool> started(1);
  running_.store(true);
  {
    std::lock_guard<std::mutex> lock(agg_->mu);
    agg_->running = true;
  }
  std::thread(runAggregation, shared_from_this(), agg_, agent_, &started).detach();
  started.Recv();
}

void Profile::runAggregation(std::shared_ptr<Profile> self, std::shared_ptr<Aggregator> agg,
                             std::shared_ptr<AgentSink> sink_at_start, Chan<bool>* started) {
  started->Send(true);
  log::Logger& logger = self->logger_;
  // A last sample that will not be queued is no longer waited for.
  auto uncount = [](Aggregation& a) {
    if (a.counted) a.counted->ProfilesWG.Done();
    a.counted.reset();
  };
  std::optional<graph::Profile> aggregate;
  size_t sample_bytes = 0;
  while (true) {
    std::optional<Aggregation> sample;
    bool cancelled = false;
    Select(OnRecv<bool>(agg->cancel, [&](std::optional<bool>) { cancelled = true; }),
           OnRecv<Aggregation>(agg->samples, [&](std::optional<Aggregation> s) {
             if (s) {
               sample = std::move(s);
             } else {
               cancelled = true;
             }
           }));
    if (!cancelled && agg->cancel.TryRecv()) cancelled = true;
    if (cancelled || !sample) {
      if (sample) uncount(*sample);
      logger.Infof("Aggregation canceled.");
      break;
    }
    // The owner is recorded by the driver before the first hand-over.
    const std::shared_ptr<AgentSink>& sink = sink_at_start;
    const std::string& id = sample->ID();
    logger.TraceFn([&] { return fmt::format("[{}] Graph: {}", id, sample->buf); });
    const configuration::Configuration* conf = self->Configuration();
    if (!aggregate) {
      aggregate.emplace(graph::NewProfile(conf ? conf->Transformer : nullptr, conf ? conf->Tagger : nullptr));
    }
    logger.Debugf("[{}] Aggregating graph", id);
    sample_bytes += sample->buf.size();
    Error err = graph::Unmarshall(sample->buf, *aggregate, &logger);
    sample->buf = std::string();
    if (err) {
      self->Lock();
      logger.Debugf("[{}] Error while unmarshalling graph. {}", id, err.message());
      logger.Errorf("Profile data is truncated. Please check {}/docs/up-and-running/troubleshooting",
                    sink ? sink->Collector : std::string());
      if (sink) sink->Errors.TrySend(err);
      self->Cancel();
      self->Unlock();
      uncount(*sample);
      continue;
    }
    aggregate->headers_locked = true;
    if (!self->profileTitle_.empty()) aggregate->header["profile-title"] = self->profileTitle_;
    if (!sample->upload) continue;

    logger.Debugf("[{}] Transform graph.", id);
    // A profile whose chain failed (the anonymiser first) would carry
    // literal values: it never leaves the machine.
    if (Error terr = aggregate->Transform()) {
      logger.Errorf("[{}] Impossible to transform profile, it will not be uploaded. {}", id, terr.message());
      if (sink) sink->Errors.TrySend(terr);
      uncount(*sample);
      break;
    }
    auto body = graph::Marshall(*aggregate);
    if (!body.ok()) {
      logger.Errorf("[{}] Impossible to marshall profile. {}", id, body.error().message());
      uncount(*sample);
      break;
    }
    if (!sink) {
      uncount(*sample);
      break;
    }
    logger.Debugf("[{}] Uploading profile.", id);
    sink->Upload.fetch_add(1);
    // The count passes to whoever takes the profile (counted here first, so
    // it never touches zero on the way).
    sink->ProfilesWG.Add(1);
    uncount(*sample);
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
    aggregate.reset();
    if (!sink->Profiles.Send(std::move(req))) sink->ProfilesWG.Done();
    break;
  }
  // Teardown: nothing can be queued once the queues are closed.
  {
    std::lock_guard<std::mutex> lock(agg->mu);
    agg->running = false;
    self->running_.store(false);
    agg->samples.Close();
    agg->cancel.Close();
  }
  while (auto left = agg->samples.TryRecv()) uncount(*left);
  aggregate.reset();
  ReleaseMemoryAfter(sample_bytes);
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
  profile->Lock();
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->profiles.find(signature);
  if (it != state_->profiles.end()) {
    profile->Unlock();
    if (!it->second.profile) return kErrMarkedErroneous;
    return Lookup{it->second.profile, false};
  }
  SystemTime now = state_->clock.Now();
  auto limit = std::chrono::duration_cast<std::chrono::seconds>(SystemTime::max().time_since_epoch()).count();
  SystemTime when = *secs >= limit ? SystemTime::max() : SystemTime(std::chrono::seconds(*secs));
  if (*secs < 0 || when < now) {
    profile->Unlock();
    return kErrAlreadyExpired;
  }
  State::Entry entry{profile, state_->Arm(state_, signature, when, true)};
  state_->profiles.emplace(signature, std::move(entry));
  return Lookup{profile, true};
}

void Slots::Blacklist(const std::string& signature, const std::string& expires) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->profiles.find(signature);
  if (it != state_->profiles.end() && it->second.timer) state_->timers.Cancel(it->second.timer);
  auto secs = ParseInt(expires, 10, 64);
  SystemTime now = state_->clock.Now();
  if (!secs.ok() || *secs < 0 || SystemTime(std::chrono::seconds(std::min<int64_t>(*secs, INT64_MAX / 1000000000))) < now) {
    // Without a future expiry nothing could end the mark: a new request for
    // this signature is refused as expired anyway.
    if (it != state_->profiles.end()) state_->profiles.erase(it);
    return;
  }
  SystemTime when(std::chrono::seconds(std::min<int64_t>(*secs, INT64_MAX / 1000000000)));
  State::Entry entry{nullptr, state_->Arm(state_, signature, when, false)};
  state_->profiles[signature] = std::move(entry);
}

void Slots::Remove(const std::string& signature, bool cancel) { state_->RemoveEntry(signature, cancel, nullptr, false); }

void Slots::RemoveIf(const std::string& signature, const Profile* expected, bool cancel) {
  state_->RemoveEntry(signature, cancel, expected, false);
}

size_t Slots::size() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->profiles.size();
}

}  // namespace moonquill::agent::probe
