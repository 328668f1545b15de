// The client end of the probe protocol: hands a finished profile to an agent
// as a language probe would (one connection, one query, one sample).
//
// Thread safety: a Probe belongs to one task.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/probe/conn.h"
#include "agent/probe/protocol.h"
#include "base/error.h"

namespace moonquill::agent::probe {

class Probe {
 public:
  Probe(std::string network, std::string address);

  // Connects, sends the query and reads the answer line.
  Result<ResponsePtr> SendSignature(std::string_view query);
  Result<ResponsePtr> ReadResponse();
  // Skips the agent's header section up to its empty line.
  Error ReadHeaders();
  Result<size_t> Write(std::string_view data);
  Error Close();
  // The whole exchange: query, answer, header section, payload, close.
  Error Send(std::string_view payload, std::string_view query);

  const std::string& address() const { return address_; }

 private:
  Error dial();
  Error writeQuery(std::string_view query);

  std::string network_;
  std::string address_;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<BufReader> cr_;
};

// Keeps `address` with its first "[::]" replaced by "[::1]".
Probe NewProbe(std::string network, std::string address);

}  // namespace moonquill::agent::probe
