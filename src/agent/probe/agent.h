// The listening end of the probe protocol: an Agent opens a unix-domain
// socket or a TCP port, accepts connections and drives each one through the
// protocol, and queues finished profiles on Profiles and connection errors
// on Errors.
//
// Connections are driven on the program's event loops (event_loop.h): a
// connection holds no thread, whether it is idle, slow or waiting for its
// profile's lock; the work of its finished sample goes to the worker pool.
//
// Thread safety: Accept runs in a task of its own and returns after Close;
// Close, UpdatePublicKeys, Addr and the queues may be used from any task.
// The key record is replaced whole and every connection reads one
// consistent record. Close stops accepting first, closes the connections
// that have not sent their header block yet, gives those that are sending
// a sample at most kDrainBound, and waits for them all. A driver that ends
// by an exception is logged and still ends as every driver does (its
// profile's lock released, its connection closed and no longer counted), so
// that it never holds Close up; so does one whose end steps throw, each
// step running whatever the one before it did. The header blocks of
// requests whose signature is not checked yet hold at most
// kMaxHeaderBytesHeld in total; a peer past it is answered as for an
// unreadable header block. A refusal (an error answer or the aborted
// answer) lets its request, its header block and its profile go before it
// is written; the refusals peers have not taken yet hold at most
// kMaxRefusalBytesHeld in total, apart from the header blocks, and one
// past it, or not taken within kRefusalDeadline, is cut. Aggregation jobs
// that outlive the Agent share its queues (AgentSink), never the Agent.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/public_keys.h"
#include "agent/app/spec_config.h"
#include "agent/log/log.h"
#include "agent/probe/conn.h"
#include "agent/probe/slots.h"
#include "agent/probe/source.h"
#include "base/chan.h"
#include "base/error.h"
#include "base/text.h"
#include "base/timer.h"

namespace moonquill::agent::probe {

// The keys that check probe signatures, as the key refresher hands them on.
using KeySet = app::PublicKeys;

// The service's public web base, named in the message about truncated
// profile data.
inline constexpr std::string_view kDefaultCollector = "https://moonquill.invalid";

// Deadlines of every accepted connection; the header block has a shorter
// one of its own.
inline constexpr auto kConnectionDeadline = std::chrono::hours(1);
inline constexpr auto kHeaderBlockDeadline = std::chrono::seconds(30);
// How long a peer has to take a refusal, from the moment it is decided.
inline constexpr auto kRefusalDeadline = std::chrono::seconds(30);
// Connections held at once; beyond them a new connection is closed at once.
inline constexpr int kDefaultMaxConnections = 16384;
inline constexpr int kMinMaxConnections = 1;
// How long a closing agent waits, by default, for a sample still arriving.
inline constexpr auto kDrainBound = std::chrono::seconds(30);

class Agent {
  // First member: the public queue references below point into it.
  std::shared_ptr<AgentSink> sink_ = std::make_shared<AgentSink>();

 public:
  Agent(std::vector<std::string> serverIDs, std::shared_ptr<const app::SpecConfig> spec, KeySet keys,
        log::Logger& logger);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  Error Listen(const Source& source);
  // Runs until Close.
  void Accept();
  Error Close();
  void UpdatePublicKeys(KeySet keys);
  std::string Addr() const;

  // The signature check of the slot table.
  bool validate(const std::string& signature, const std::string& signedPart) const;

  void SetCollector(std::string collector) { sink_->Collector = std::move(collector); }
  void SetMaxConnections(int64_t n) {
    max_connections_ = n < kMinMaxConnections ? kMinMaxConnections : n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
  }
  void SetDrainBound(std::chrono::nanoseconds d) {
    drain_bound_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::max(d, d.zero()));
  }
  std::shared_ptr<const KeySet> CurrentKeys() const {
    std::lock_guard lock(keys_mu_);
    return keys_;
  }

  Chan<http::ProfileRequest>& Profiles;
  Chan<Error>& Errors;
  WaitGroup& ProfilesWG;
  std::atomic<int64_t>& Upload;

  Slots& slots() { return slots_; }
  int openConnections() const { return wg_.count(); }
  // Bytes of header blocks held for requests not checked yet.
  size_t headerBytesHeld() const;
  // Bytes of refusals held that their peers have not taken yet.
  size_t refusalBytesHeld() const;
  // Tests: runs in every connection's driver once it holds its profile's
  // lock, before the request is handled; it may throw, as a failing
  // driver would. Set before Listen.
  void SetDriverFaultForTesting(std::function<void(const Request&)> fault) { driver_fault_ = std::move(fault); }
  // Tests: runs at each step of a connection's end that may throw (a log
  // line, the error offered to Errors), named by what the step logs or
  // "Errors" for the offer; it may throw. Set before Listen.
  void SetEndFaultForTesting(std::function<void(std::string_view step)> fault) { end_fault_ = std::move(fault); }
  // The bound of kMaxHeaderBytesHeld, for tests. Set before Listen.
  void SetHeaderBytesBound(size_t bytes);
  // The bound of kMaxRefusalBytesHeld, for tests. Set before Listen.
  void SetRefusalBytesBound(size_t bytes);
  // The bound of kRefusalDeadline, for tests. Set before Listen.
  void SetRefusalBound(std::chrono::nanoseconds d) {
    refusal_bound_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

 private:
  struct Impl;
  struct Live;

  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Listener> l_;
  std::vector<std::string> serverIDs_;
  log::Logger& logger_;
  Slots slots_;
  WaitGroup wg_;
  std::atomic<bool> accept_{true};
  WaitGroup accepting_;
  // Under a mutex, not in a std::atomic<std::shared_ptr>: libstdc++ 12's
  // load gives its lock bit back with a relaxed decrement, so a reader's read
  // of the pointer is not ordered before the next store's write of it.
  mutable std::mutex keys_mu_;
  std::shared_ptr<const KeySet> keys_;
  std::shared_ptr<const app::SpecConfig> specs_;
  int max_connections_ = kDefaultMaxConnections;
  std::chrono::steady_clock::duration drain_bound_ = kDrainBound;
  std::chrono::steady_clock::duration refusal_bound_ = kRefusalDeadline;
  std::function<void(const Request&)> driver_fault_;
  std::function<void(std::string_view)> end_fault_;
};

// No agent without a specification.
std::unique_ptr<Agent> NewAgent(std::vector<std::string> serverIDs, std::shared_ptr<const app::SpecConfig> spec,
                                KeySet keys, log::Logger& logger);

}  // namespace moonquill::agent::probe
