// Test-only helpers for what probes send: gzip streams, standard base64, a
// seeded source of choices and bytes, and both ends of a connection.
// The encoders are pure; an Rng and a Pair belong to one test thread.
#pragma once

#include <sys/socket.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "agent/probe/conn.h"
#include "agent/probe/event_loop.h"
#include "agent/probe/stream.h"
#include "agent/sign/test_keys.h"
#include "testing/mutation.h"
#include "url/url.h"

namespace moonquill::agent::probe::testing_helpers {

inline std::string Gzip(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::string Base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += t[v >> 18], out += t[(v >> 12) & 63], out += t[(v >> 6) & 63], out += t[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += t[v >> 18], out += t[(v >> 12) & 63], out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += t[v >> 18], out += t[(v >> 12) & 63], out += t[(v >> 6) & 63], out += '=';
  }
  return out;
}

// Seeded choices, so that every run sends the same inputs.
class Rng {
 public:
  explicit Rng(unsigned seed) : rng_(seed) {}
  size_t Pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(Pick(256));
    return s;
  }
  // For the shared edits of testing/mutation.h.
  std::mt19937& engine() { return rng_; }

 private:
  std::mt19937 rng_;
};

// Up to `max` bytes of any value inserted anywhere.
inline moonquill::testing::Edit BytesInsertion(size_t max) {
  return [max](std::string& s, std::mt19937& rng) {
    std::string junk(1 + moonquill::testing::Pick(rng, max), '\0');
    for (char& c : junk) c = static_cast<char>(moonquill::testing::Pick(rng, 256));
    s.insert(moonquill::testing::Pick(rng, s.size() + 1), junk);
  };
}

// Both ends of a connected stream pair.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    agent = std::make_unique<Conn>(fds[0]);
    probe = std::make_unique<Conn>(fds[1]);
  }
  std::unique_ptr<Conn> agent, probe;
};

// The agent's end of a connection on the event loop, over its own copy of
// the descriptor (shutting down either end of the copy is shutting down
// the connection). The test thread awaits one operation at a time.
struct AgentEnd {
  explicit AgentEnd(Conn& conn)
      : stream(std::make_unique<Stream>(EventLoop().get_executor(), ::dup(conn.fd()))) {}
  ~AgentEnd() { Run(Closing()); }

  // Starts `op` on the connection's loop; its result comes through the
  // future.
  template <typename T>
  std::future<T> Start(asio::awaitable<T> op) {
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    asio::co_spawn(stream->executor(), Deliver(std::move(op), promise), asio::detached);
    return result;
  }
  template <typename T>
  T Run(asio::awaitable<T> op) {
    return Start(std::move(op)).get();
  }

  std::unique_ptr<Stream> stream;

 private:
  asio::awaitable<bool> Closing() {
    stream->Close();
    co_return true;
  }
  template <typename T>
  static asio::awaitable<void> Deliver(asio::awaitable<T> op, std::shared_ptr<std::promise<T>> promise) {
    try {
      promise->set_value(co_await std::move(op));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }
};
// A sample of one call, as a probe sends it.
inline constexpr std::string_view kOneCallSample =
    "file-format: MoonquillProbe\n"
    "Cost-Dimensions: wt cpu mu pmu\n"
    "\n"
    "main()//1 100 80 1000 2000\n";

// A probe query for the agent "srv", valid for an hour, asking for
// `samples` samples of the slot "slot1", signed by `keys` (over a text it
// does not carry unless `valid`).
inline std::string SignedQuery(const sign::testing::KeyPair& keys, int samples, bool valid = true) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string signed_part = "agentIds=srv&expires=" + std::to_string(now.count() + 3600) +
                            "&profileSlot=slot1&collabToken=ct&userId=u1&aggreg_samples=" + std::to_string(samples);
  std::string sig = keys.SignText(valid ? signed_part : signed_part + "x");
  return signed_part + "&signature=" + url::QueryEscape(sig);
}

}  // namespace moonquill::agent::probe::testing_helpers
