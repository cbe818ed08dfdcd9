// The HTTP transport of the server (cpp-httplib stays inside http.cpp).
#pragma once

#include <memory>

#include "internal/api/server.hpp"

namespace vtl::api {

struct Http {
  struct Impl;
  std::shared_ptr<Impl> impl;

  // A transport whose every request goes to srv->Handle (while srv lives).
  static std::shared_ptr<Http> make(const std::shared_ptr<Server>& srv);
  // Listens on 127.0.0.1:port (IPv4 only).
  base::Error bind(int port);
  // Accepts connections until stop; an error when accepting failed.
  base::Error serve();
  // Closes the listener; a serve that has not begun yet returns at once.
  void stop();
};

}  // namespace vtl::api
