// A manager on a temporary data folder with a local API server on a free
// port, for tests that call the server directly or through sockets.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/api/server.hpp"
#include "internal/manager/manager.hpp"
#include "internal/plat/desktop.hpp"
#include "support/tempdir.hpp"

namespace vtl::test {

// A port that was free a moment ago. It is taken below the kernel's
// ephemeral range (32768 and up here), so an outgoing connection of a test
// running in parallel cannot take it between this check and a restart of the
// program on the same port.
inline int freePort() {
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u};
  for (int tries = 0; tries < 200; ++tries) {
    int port = 20000 + static_cast<int>(next.fetch_add(1) % 12000);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
  return 0;
}

// An extension pairing the user allowed, made directly (its key: 64 "c").
inline std::string consentToken(manager::Manager& m, const std::string& origin, const std::string& name,
                                const std::string& browser = "") {
  model::ExtToken proof;
  proof.Name = name;
  proof.Browser = browser;
  proof.Via = model::kViaConsent;
  proof.KeyHash = api::sha256Hex(std::string(64, 'c'));
  return m.ExtTokenFor(origin, proof);
}

struct ApiEnv {
  TempDir dir;
  std::shared_ptr<manager::Manager> m;
  std::shared_ptr<api::Server> s;

  // Lines the manager logged.
  std::shared_ptr<std::vector<std::string>> managerLog = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> logMu = std::make_shared<std::mutex>();
  std::vector<std::string> logged() const {
    std::lock_guard lk(*logMu);
    return *managerLog;
  }

  // adjust may change the options before the server is made.
  explicit ApiEnv(const std::function<void(api::Options&)>& adjust = {}) {
    manager::Options mo;
    mo.DataDir = dir.path();
    mo.NoAutoResume = true;
    mo.Logf = [log = managerLog, mu = logMu](const std::string& line) {
      std::lock_guard lk(*mu);
      log->push_back(line);
    };
    auto mm = manager::Manager::NewManager(mo);
    if (!mm) {
      ADD_FAILURE() << mm.error().message();
      return;
    }
    m = *mm;
    api::Options o;
    o.Manager = m;
    o.ExchangeDelay = std::chrono::milliseconds(1);
    // Tests never shut the computer down or show notifications on the desk
    // of whoever runs them; those that look at either put their own in.
    o.Shutdown = [](int) { return base::Error::make("no shutdown in tests"); };
    o.Abort = [] { return base::Error(); };
    o.Notify = [](const plat::Notification&) {};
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
