// Proxy: the relay between the probe of a program that the client profiles
// and the client's in-process agent. It listens on a loopback port of its
// own and relays each probe connection to the agent, bytes unchanged in both
// directions, while it watches the agent's answer. A connection counts when
// the probe finished sending before anything failed and the agent then
// ended the connection without an error answer; once
// `expectedConnections` counted, Start returns. A failed connection is
// handed to the shared SyncedWaiting. Stop sends the agent a query that
// cancels the profile.
//
//   SyncedWaiting sw;
//   auto proxy = NewProxy(Source("tcp://:0"), agent.Addr(), query, samples, logger, sw);
//   if (!proxy->Listen()) std::thread([&] { proxy->Start(); }).detach();
//   ... the probe dials proxy->Addr() ...
//   proxy->Close();
//
// Thread safety: Start runs in one task and relays one connection after the
// other, each on two relay tasks of its own; Stop and Close may be called
// from any other task at any time. Addr is fixed once Listen returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/log/log.h"
#include "agent/probe/conn.h"
#include "agent/probe/source.h"
#include "agent/probe/synced_waiting.h"
#include "base/chan.h"
#include "base/error.h"

namespace moonquill::agent::probe {

// How long a dial of the agent may take.
inline constexpr auto kProxyDialTimeout = std::chrono::seconds(10);

extern const Error kAgentClosedConnection;  // "The Agent closed the connection unexpectedly"

class Proxy {
 public:
  Proxy(Source src, std::string addr, std::string signature, int64_t expectedConnections, log::Logger& logger,
        SyncedWaiting& sw);
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  Error Listen();
  // The accept loop; returns once `expectedConnections` connections were
  // relayed cleanly or the listener was closed.
  void Start();
  // Sends the cancelling query to the agent; does not touch the listener.
  Error Stop();
  Error Close();

  // The listening address, host and port; set by Listen.
  const std::string& Addr() const { return Addr_; }

  // Relays one probe connection; empty when it counts.
  Error handleConn(std::unique_ptr<Conn> probe);

 private:
  // The two relay tasks: each reads its connection, copies every byte to
  // the other connection before it looks at it, and reports at most one
  // error on the queue it returns, which it closes when it ends.
  std::shared_ptr<Chan<Error>> proxifyProbe(Conn& probe, Conn& agent, std::thread* task);
  std::shared_ptr<Chan<Error>> proxifyAgent(Conn& agent, Conn& probe, std::thread* task);
  Result<std::unique_ptr<Conn>> dialAgent();

  Source src_;
  std::string addr_;
  std::string signature_;
  int64_t expectedConnections_;
  std::unique_ptr<Listener> l_;
  std::string Addr_;
  log::Logger& logger_;
  SyncedWaiting& sw_;
};

std::unique_ptr<Proxy> NewProxy(Source src, std::string addr, std::string signature, int64_t expectedConnections, log::Logger& logger,
               SyncedWaiting& sw);

}  // namespace moonquill::agent::probe
