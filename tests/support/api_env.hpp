// A manager on a temporary data folder with a local API server on a free
// port, for tests that call the server directly or through sockets.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "internal/api/server.hpp"
#include "internal/core/manager.hpp"
#include "support/tempdir.hpp"

namespace vtl::test {

// A port that was free a moment ago (the kernel's choice of an ephemeral one).
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

struct ApiEnv {
  TempDir dir;
  std::shared_ptr<core::Manager> m;
  std::shared_ptr<api::Server> s;

  // adjust may change the options before the server is made.
  explicit ApiEnv(const std::function<void(api::Options&)>& adjust = {}) {
    core::Options mo;
    mo.DataDir = dir.path();
    mo.NoAutoResume = true;
    auto mm = core::Manager::NewManager(mo);
    if (!mm) {
      ADD_FAILURE() << mm.error().message();
      return;
    }
    m = *mm;
    api::Options o;
    o.Manager = m;
    o.ExchangeDelay = std::chrono::milliseconds(1);
    if (adjust) adjust(o);
    for (int i = 0; i < 5 && !s; ++i) {
      if (o.Port == 0 || i > 0) o.Port = freePort();
      auto made = api::Server::New(o);
      if (made) s = *made;
    }
    if (!s) ADD_FAILURE() << "no server";
  }
  ~ApiEnv() {
    if (s) s->Close();
    s.reset();
    if (m) m->Close();
  }

  std::string hostHeader() const { return "127.0.0.1:" + std::to_string(s->Port()); }
  std::string ownOrigin() const { return "http://127.0.0.1:" + std::to_string(s->Port()); }

  // A request with the right Host header.
  api::Request req(const std::string& method, const std::string& path) const {
    api::Request r;
    r.method = method;
    r.path = path;
    r.headers.emplace("Host", hostHeader());
    return r;
  }
  api::Request jsonReq(const std::string& method, const std::string& path, const std::string& body,
                       const std::string& token) const {
    auto r = req(method, path);
    r.headers.emplace("Content-Type", "application/json");
    r.headers.emplace("Content-Length", std::to_string(body.size()));
    if (!token.empty()) r.headers.emplace("X-VTL-Token", token);
    r.body = body;
    return r;
  }
};

}  // namespace vtl::test
