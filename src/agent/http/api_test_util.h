// Helpers of this package's tests: API clients for the stand-in, and a
// bare HTTP server that drops every POST unanswered (the case in which a
// transport would silently send a request again) or ends every connection
// right after its first answer without saying so (a kept connection that a
// service closed while it was idle).
//
// Thread safety: DroppingServer serves on its own threads; posts() may be
// read from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/http/client.h"
#include "agent/log/log.h"

namespace moonquill::agent::http {

std::shared_ptr<Client> TestClient(const std::string& user, const std::string& password,
                                   agent::log::Logger& logger);

class DroppingServer {
 public:
  enum class Mode {
    kDropPosts,       // answers GETs, drops every POST unanswered
    kAnswerThenClose  // answers every request, then closes its connection
  };

  explicit DroppingServer(Mode mode = Mode::kDropPosts);
  ~DroppingServer();
  DroppingServer(const DroppingServer&) = delete;
  DroppingServer& operator=(const DroppingServer&) = delete;

  std::string url() const;
  // POST requests that arrived (each read whole, then its connection closed).
  int posts() const { return posts_.load(); }
  int connections() const { return connections_.load(); }
  // Connections this server has closed.
  int closed() const { return closed_.load(); }

 private:
  void Serve(int fd);

  const Mode mode_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> posts_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> closed_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace moonquill::agent::http
