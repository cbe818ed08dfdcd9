// The HTTP transport of the server (libmicrohttpd stays inside http.cpp).
#pragma once

#include <memory>

#include "internal/api/server.hpp"

namespace vtl::api {

// Limits of the transport, the same for every server.
inline constexpr unsigned kMaxConnections = 256;
inline constexpr std::size_t kMaxHead = 64 * 1024;  // request line and headers
inline constexpr int kHeadSeconds = 15;             // for the whole request head
inline constexpr int kIdleSeconds = 120;            // a kept-alive connection without a request
inline constexpr int kListenBacklog = 511;

struct Http {
  struct Impl;
  std::shared_ptr<Impl> impl;

  // A transport whose every request goes to srv->Handle (while srv lives).
  static std::shared_ptr<Http> make(const std::shared_ptr<Server>& srv);
  // Listens on 127.0.0.1:port (IPv4 only); connections wait in the backlog
  // until serve.
  base::Error bind(int port);
  // Serves until finish; an error when serving could not start.
  base::Error serve();
  // Refuses new connections from now on (the port is given back at once);
  // open connections and running requests go on.
  void stop();
  // Ends every connection; serve returns once their threads have ended.
  void finish();
};

}  // namespace vtl::api
