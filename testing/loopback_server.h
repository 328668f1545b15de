// What the tests' own servers share: a socket listening on 127.0.0.1 with a
// port chosen by the system, an accept loop that serves each connection on
// a thread of its own, and a stop that ends every connection and thread;
// and the sending and connecting they all do.
//
//   LoopbackServer server;
//   server.Start([](int fd) { ... read and answer on fd ... });
//   ... connect to server.port() ...
//   server.Stop();
//
// A connection's socket is closed by Stop, not by its server function; a
// server function that opens sockets of its own registers them with Track,
// and runs more threads with Spawn.
//
// Thread safety: all members but Start may be called from any thread while
// it runs.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace moonquill::testing {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer();  // Stop
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // With `receive_buffer` above 0, accepted sockets take it as their
  // SO_RCVBUF.
  Error Start(std::function<void(int fd)> serve, int receive_buffer = 0);
  // Shuts every registered socket down, waits for every thread, closes the
  // sockets.
  void Stop();

  // Registers a socket for Stop; false (and the socket closed) once
  // stopping.
  bool Track(int fd);
  // Runs `fn` on a thread Stop waits for; false once stopping.
  bool Spawn(std::function<void()> fn);

  int port() const { return port_; }

 private:
  void Accept();

  std::function<void(int)> serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

// Sends all of `data`; false when the peer is gone.
bool SendAll(int fd, std::string_view data);
// A socket connected to `port` on 127.0.0.1; -1 when it cannot connect.
int ConnectLoopback(int port);

}  // namespace moonquill::testing
