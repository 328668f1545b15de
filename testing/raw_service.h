// A service for tests that writes its answers byte for byte as the test
// gives them, on 127.0.0.1 with a port chosen by the system: an answer that
// trickles (a status line, a header line or a chunk's framing a byte at a
// time), one that floods (framing without end), one past a header bound, a
// chain of redirects. Each connection serves one request: it reads the
// request's head and the body its Content-Length announces, sends the
// pieces of its answer in order, each `times` times with `pause` after
// each, and closes.
//
//   RawService service({{{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"},
//                        {.bytes = "x", .times = 1000, .pause = 100ms}}});
//   service.Start();
//   ... a client asks for service.url() + "/..." ...
//
// The n-th request gets the n-th answer, and every request after the last
// answer gets the last one. An answer is cut short when the client goes or
// Stop runs.
//
// As a front before another server on 127.0.0.1 (the service stand-in), it
// answers only the requests whose request line begins with `Front::raw_for`
// ("POST /agent-api/v1/profile-slots/"), in the same way; it passes every
// other request on to `Front::port`, asking for the connection to be closed
// after the answer, and copies that answer back.
//
//   RawService front({{{"HTTP/1.1 200 OK\r\n"}}}, {.port = service.port(), .raw_for = "POST /upload"});
//
// Thread safety: all members may be called from any thread while it runs;
// each connection is served on a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace moonquill::testing {

class RawService {
 public:
  struct Piece {
    std::string bytes;
    size_t times = 1;
    std::chrono::milliseconds pause{0};
  };
  using Answer = std::vector<Piece>;
  struct Front {
    int port = 0;
    std::string raw_for;
  };

  explicit RawService(std::vector<Answer> answers);
  RawService(std::vector<Answer> answers, Front front);
  ~RawService();  // Stop
  RawService(const RawService&) = delete;
  RawService& operator=(const RawService&) = delete;

  Error Start();
  // Ends every answer under way and waits for their threads.
  void Stop();

  int port() const;
  // "http://127.0.0.1:<port>".
  std::string url() const;
  // Requests read so far and answered from the answers given.
  size_t requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace moonquill::testing
