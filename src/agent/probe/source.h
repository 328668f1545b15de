// Socket addresses of agents: "unix://" followed by a path, or a TCP
// address "tcp://host:port" (the "tcp://" is optional).
//
// Thread safety: Source is a plain value. The loopback network is found once
// per process, on first need, and then only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace moonquill::agent::probe {

class Source {
 public:
  Source() = default;
  explicit Source(std::string text) : text_(std::move(text)) {}

  bool IsUnixSocketAddr() const;
  bool IsTCPAddr() const;
  // For a TCP address: it ends in ":" and a port from 0 to 65535, the only
  // ones Listen and Dial take. Both programs refuse any other at start.
  bool HasValidPort() const;
  // For a TCP address: its port is 0, so that the system picks the port
  // when it is listened on (which Agent::Addr then tells).
  bool HasAnyPort() const;
  // "unix", or the loopback network for TCP addresses.
  std::string Protocol() const;
  // The path, or the TCP address with an empty or "[::]" host rewritten to
  // the loopback host of the loopback network.
  std::string Addr() const;
  const std::string& String() const { return text_; }

 private:
  std::optional<uint16_t> port() const;

  std::string text_;
};

// The first of "tcp", "tcp6", "tcp4" on which a listener on ":0" can be
// opened and dialled; "tcp" when none passes.
const std::string& LoopbackNetwork();

// The address with an empty or "[::]" host replaced for `network`.
std::string replaceLocalhostAddress(std::string_view address, std::string_view network);

}  // namespace moonquill::agent::probe
