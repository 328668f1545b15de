#include "agent/probe/source.h"

#include <thread>

#include "agent/probe/conn.h"

namespace moonquill::agent::probe {

namespace {
constexpr std::string_view kUnixPrefix = "unix://";
constexpr std::string_view kTCPPrefix = "tcp://";

bool ReachableOn(const std::string& network) {
  auto listener = Listen(network, ":0");
  if (!listener.ok()) return false;
  // The one dial is accepted on its own thread so the dial can complete, and the thread is joined
  // after the listener is closed.
  std::thread acceptor([&] { (void)(*listener)->Accept(); });
  auto conn = Dial(network, replaceLocalhostAddress((*listener)->Addr(), network), std::chrono::milliseconds(500));
  (*listener)->Close();
  acceptor.join();
  return conn.ok();
}
}  // namespace

std::string replaceLocalhostAddress(std::string_view address, std::string_view network) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::string(address);
  std::string_view host = address.substr(0, colon);
  if (!host.empty() && host != "[::]") return std::string(address);
  std::string out = network == "tcp6" ? "[::1]:" : "127.0.0.1:";
  out += address.substr(colon + 1);
  return out;
}

const std::string& LoopbackNetwork() {
  // Built on the first call only, since static initialisation runs once, and never freed, so the
  // returned reference never dangles.
  static const std::string* network = [] {
    for (const char* candidate : {"tcp", "tcp6", "tcp4"}) {
      if (ReachableOn(candidate)) return new std::string(candidate);
    }
    return new std::string("tcp");
  }();
  return *network;
}

bool Source::IsUnixSocketAddr() const { return std::string_view(text_).starts_with(kUnixPrefix); }
bool Source::IsTCPAddr() const { return std::string_view(text_).starts_with(kTCPPrefix); }

std::optional<uint16_t> Source::port() const {
  std::string_view s = text_;
  if (s.starts_with(kUnixPrefix)) return std::nullopt;
  if (s.starts_with(kTCPPrefix)) s.remove_prefix(kTCPPrefix.size());
  std::string host, port;
  if (!SplitHostPort(s, &host, &port)) return std::nullopt;
  return ParsePort(port);
}

bool Source::HasValidPort() const { return port().has_value(); }

bool Source::HasAnyPort() const { return port() == 0; }

std::string Source::Protocol() const { return IsUnixSocketAddr() ? "unix" : LoopbackNetwork(); }

std::string Source::Addr() const {
  std::string_view s = text_;
  if (s.starts_with(kUnixPrefix)) return std::string(s.substr(kUnixPrefix.size()));
  if (s.starts_with(kTCPPrefix)) s.remove_prefix(kTCPPrefix.size());
  return replaceLocalhostAddress(s, Protocol());
}

}  // namespace moonquill::agent::probe
