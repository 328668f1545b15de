// Profile slots: one probe-side Profile per query signature, the answers it
// decides for each request, and its aggregation task that decodes, merges,
// transforms and encodes the samples and queues the finished profile.
//
// Thread safety and lock order: the slot table's mutex is held only while an
// entry is looked up, created, emptied or removed. A Profile's lock is held
// by a connection driver for the whole handling of one request; it comes
// before the slot table's mutex, also in Get, which locks a profile it makes
// before it takes the table's mutex to insert it. The profile's lock is no
// thread's mutex: it is handed from one holder to the next waiter, and a
// driver waits for it without holding a thread.
//
// A profile's samples are decoded and merged on the worker pool, one job
// at a time per profile and in the order they were handed over.
// Cancel takes no profile mutex: the state and the running mark are atomic
// and may be changed from any task (expiry timers). Aggregation tasks and
// timers hold shared ownership of what they use, so they may outlive the
// Agent and the table.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/app/spec_config.h"
#include "agent/graph/profile.h"
#include "agent/http/profile_request.h"
#include "agent/log/log.h"
#include "agent/probe/configuration/configuration.h"
#include "agent/probe/conn.h"
#include "agent/probe/protocol.h"
#include "base/chan.h"
#include "base/error.h"
#include "base/timer.h"

namespace moonquill::agent::probe {

using Verifyer = std::function<bool(const std::string& signature, const std::string& signed_part)>;

// What an aggregation task hands to its agent. Shared by the agent and every
// aggregation task, so that tasks outliving the agent still have it.
struct AgentSink {
  std::string Collector;
  Chan<http::ProfileRequest> Profiles{100};
  Chan<Error> Errors{10};
  // Profiles a probe has finished and nobody has uploaded yet: counted up
  // when the last sample is handed to the aggregation (so a stopping
  // service loop can wait for a profile still being transformed), down by
  // the aggregation when it drops the profile, else by whoever takes it
  // from Profiles once it is uploaded.
  WaitGroup ProfilesWG;
  std::atomic<int64_t> Upload{0};
  // Aggregation jobs posted and not yet done (short of a wait for room on
  // Profiles): a closing agent waits for them.
  WaitGroup Jobs;
};

// After a profile whose samples added up to this much (its graph then
// holds tens of MiB) has been handed on, freed memory goes back to the
// system.
inline constexpr size_t kTrimAfterSampleBytes = size_t{4} << 20;

// The longest a slot lives, whatever expiry the query names.
inline constexpr auto kMaxSlotLifetime = std::chrono::hours(24);

extern const Error kErrMarkedErroneous;  // "This profile is marked as erroneous."
extern const Error kErrAlreadyExpired;   // "Profile is already expired"

// One received sample on its way to the aggregation task.
struct Aggregation {
  SampleBuffer buf;
  std::string requestID;
  bool upload = false;
  // The sink whose ProfilesWG counts this last sample, when there is one.
  std::shared_ptr<AgentSink> counted;
  const std::string& ID() const { return requestID; }
};

class Profile : public std::enable_shared_from_this<Profile> {
 public:
  Profile(std::vector<std::string> accepted_server_ids, Verifyer verifyer, log::Logger& logger);
  ~Profile();

  // Decides the answer to one request, with the profile locked by the
  // caller. For an error answer, final asks the driver to cancel the profile
  // (true) or to mark the signature erroneous (false); for a continue answer
  // it tells that this sample is the last; the aborted answer is final.
  std::pair<ResponsePtr, bool> Handle(Request& request, bool startAggregation);
  // Hands over one received sample.
  void AggregateGraph(SampleBuffer buffer, std::string requestID, bool upload);
  // Marks the profile not clean and stops its aggregation. Sticky.
  void Cancel();
  // Takes the lock only when it is free.
  bool TryLock();
  // Runs `then` once the lock is ours: at once, or later on the thread of
  // the Unlock that hands it over. `then` must not block.
  void LockThen(std::function<void()> then);
  // Hands the lock to the first waiter, if any.
  void Unlock();
  Error ParseConfiguration(const app::SpecConfig& spec, Request& request);
  void SetAgent(std::shared_ptr<AgentSink> agent);

  // Only while locked by the caller.
  std::string* mutable_yaml() { return &yamlBody_; }
  const configuration::Configuration* Configuration() const { return configuration_.get(); }

  const std::string& CollabToken() const { return collabToken_; }
  const std::vector<std::string>& AgentIDs() const { return serverIDs_; }
  const std::string& YamlBody() const { return yamlBody_; }
  const std::string& ProfileTitle() const { return profileTitle_; }
  const std::string& UserID() const { return userID_; }
  const std::string& ProbeID() const { return probeID_; }
  const std::string& ProbeSecret() const { return probeSecret_; }
  const std::string& Signature() const { return signature_; }
  const std::string& Expires() const { return expires_; }
  const std::string& Slot() const { return slot_; }
  const std::string& SignedPart() const { return signedPart_; }
  void StateClean() { state_.store(1); }
  // Every accepted request has handed its sample over (false also before
  // the first accepted request and after a cancel).
  bool IsClean() const { return state_.load() == 1; }
  bool Cancelled() const { return cancelled_.load(); }
  int64_t Remainder() const { return aggregSamples_ - length_; }
  bool IsFull() const { return length_ >= aggregSamples_; }
  bool IsEmpty() const { return length_ == 0; }
  int FillPercentage() const;
  int OffByOneFillPercentage() const;
  bool AggregationRunning() const { return running_.load(); }
  int Requests() const { return reqCount_; }
  // Tasks waiting for the lock.
  size_t LockWaiters() const;

 private:
  // Shared with the aggregation task, which may outlive the profile's
  // table entry.
  struct Aggregator;

  void runBackgroundAggregation();
  // Posts the profile's aggregation job unless it is already posted; with
  // `agg->mu` held.
  void scheduleLocked();
  // The job: takes the handed-over samples one by one until none is left,
  // the profile is cancelled or finished.
  // Returns the finished profile to queue, if there is one.
  static std::optional<http::ProfileRequest> runAggregation(const std::shared_ptr<Profile>& self, Aggregator& agg);
  // The work on one sample; false ends the aggregation (with *finished set
  // when the profile is done).
  static bool aggregateOne(const std::shared_ptr<Profile>& self, Aggregator& agg, Aggregation& sample,
                           std::optional<http::ProfileRequest>* finished);
  static void teardown(Profile& self, Aggregator& agg);

  int reqCount_ = 0;
  int64_t length_ = 0;
  std::vector<std::string> acceptedServerIDs_;
  Verifyer verifyer_;
  std::atomic<uint8_t> state_{0};
  std::atomic<bool> cancelled_{false};
  std::string signedPart_;
  int64_t aggregSamples_ = 0;
  std::string slot_, signature_, expires_, collabToken_, userID_, probeID_, probeSecret_, profileTitle_;
  std::vector<std::string> serverIDs_;
  std::string yamlBody_;
  std::shared_ptr<const configuration::Configuration> configuration_;
  const std::shared_ptr<Aggregator> agg_;
  std::atomic<bool> running_{false};
  std::shared_ptr<AgentSink> agent_;
  mutable std::mutex lock_mu_;
  bool locked_ = false;
  std::deque<std::function<void()>> lock_waiters_;
  log::Logger& logger_;
};

using ProfilePtr = std::shared_ptr<Profile>;

// The progress of a request: (length+1)/n*100 in single precision,
// truncated, clamped to 0..100.
int Progress(int64_t length, int64_t n);

class Slots {
 public:
  Slots(Verifyer verifyer, log::Logger& logger, TimerService& timers = Timers(),
        const Clock& clock = SystemClock());
  ~Slots();

  struct Lookup {
    ProfilePtr profile;
    bool created = false;
  };
  Result<Lookup> Get(const std::vector<std::string>& serverIDs, const std::string& signature,
                     const std::string& expires);
  void Blacklist(const std::string& signature, const std::string& expires);
  void Remove(const std::string& signature, bool cancel);
  // Removes the entry only while it still holds `expected`, so that a
  // driver never removes a fresh slot of the same signature.
  void RemoveIf(const std::string& signature, const Profile* expected, bool cancel);
  // Removes the entry while it still holds `profile` and no task but the
  // caller, who holds `profile` once, has it. Every other holder took its
  // reference from this table under its mutex, so none can appear once the
  // entry is gone.
  void RemoveIfUnused(const std::string& signature, const ProfilePtr& profile);
  size_t size() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace moonquill::agent::probe
