// An HTTP proxy for tests that only opens tunnels (CONNECT), on 127.0.0.1
// with a port chosen by the system. It knows a few host names, each mapped
// to a loopback port, so a client can reach a local service by a name that
// no resolver knows (a client sends no loopback address through a proxy).
// It can pass the client's bytes on slowly, a chunk at a time with a pause
// between chunks, and then takes little into its own buffers, so that the
// client's upload lasts as long as the proxy makes it; or it can take all
// the client sends at once and pass it on as slowly (`buffers`), as a
// caching proxy does, so that the client sees its upload done while the
// service still waits for it. The service's answer can be slowed the same
// way.
//
// Besides tunnels it forwards plain requests (an absolute URL in the
// request line, as a client sends to an HTTP proxy): it connects to the
// named host, rewrites the request line to the path alone, asks for the
// connection to be closed after the answer and copies the bytes as for a
// tunnel. Such a connection serves one request.
//
//   ConnectProxy proxy({.hosts = {{"api.moonquill.test", service.port()}}});
//   proxy.Start();
//   ... a client with the proxy proxy.url() asks for
//       https://api.moonquill.test:<port>/... ...
//   proxy.Targets()   // "api.moonquill.test:<port>", one per tunnel
//
// With a certificate it is an https:// proxy: a client speaks TLS with the
// proxy itself (and, through a tunnel, TLS with the service inside that).
//
// A CONNECT or a plain request to a name it does not know is answered 502
// and closed. With `proxy_authorization` set, a request without that
// "Proxy-Authorization" value is answered 407 (Basic), and the connection
// waits for the next.
//
// Thread safety: all members may be called from any thread while it runs;
// each tunnel runs on threads of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace moonquill::testing {

class ConnectProxy {
 public:
  struct Options {
    // Host name (as the client names it) to a port on 127.0.0.1.
    std::map<std::string, int> hosts;
    // With a pause: the client's bytes go on at most `chunk` at a time,
    // `pause` apart.
    size_t chunk = 16384;
    std::chrono::milliseconds pause{0};
    // Whether it reads all the client sends as it comes, holding what it
    // has not passed on yet, instead of reading a chunk at a time.
    bool buffers = false;
    // With a pause: the service's bytes go on at most `answer_chunk` at a
    // time, `answer_pause` apart.
    size_t answer_chunk = 16384;
    std::chrono::milliseconds answer_pause{0};
    // The "Proxy-Authorization" value a CONNECT must carry ("Basic ...");
    // empty: none is asked for.
    std::string proxy_authorization = "";
    // PEM files of the proxy's own certificate and key (certificates.h):
    // with both, clients reach the proxy over TLS.
    std::string cert = "";
    std::string key = "";
  };

  explicit ConnectProxy(Options options);
  ~ConnectProxy();  // Stop
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  Error Start();
  // Closes every tunnel and waits for their threads.
  void Stop();

  int port() const;
  // "http://127.0.0.1:<port>" ("https://" with a certificate).
  std::string url() const;
  // The target of every CONNECT received, in order, and "host:port" of
  // every plain request; those answered 407 too.
  std::vector<std::string> Targets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace moonquill::testing
