// Loopback proxies for tests: an HTTP proxy (absolute-form forwarding and
// CONNECT tunnels) and a SOCKS5 proxy (CONNECT only). Both listen on
// 127.0.0.1 and connect onward only to 127.0.0.1 or "localhost": any other
// target is refused and counted, so no test traffic leaves the machine.
//
//   HttpTestServer srv; srv.add("/f", Resource::bytes("hi"));
//   HttpProxy proxy;                 // or HttpProxy proxy("u", "p");
//   fetch(srv.url("/f"), "http://127.0.0.1:" + std::to_string(proxy.port()));
//   EXPECT_EQ(proxy.stats().forwarded, 1);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "support/http_server.hpp"

namespace vtl::test {

struct ProxyStats {
  int64_t connections = 0;   // client connections accepted
  int64_t forwarded = 0;     // absolute-form requests forwarded (HTTP proxy)
  int64_t tunnels = 0;       // CONNECT tunnels opened (both proxies)
  int64_t refused = 0;       // targets refused (not local, or unreachable)
  int64_t authFailures = 0;  // missing or wrong credentials
  std::vector<std::string> targets;  // "host:port" asked for, in order (refused ones too)
  Headers lastHeaders;       // headers of the last request (HTTP proxy)
  std::string lastUser;      // user name of the last authentication (SOCKS5)
};

// What both proxies share: the loopback listener, the credentials and the
// counters; each kind serves its own protocol on it.
class LoopbackProxy {
 public:
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  const vtl::base::Error& startError() const { return startErr_; }
  int port() const { return port_; }
  std::string url() const;  // "<scheme>://127.0.0.1:PORT"
  ProxyStats stats() const;
  void stop();

  struct Impl;

 protected:
  LoopbackProxy(std::unique_ptr<Impl> impl, std::string scheme);

 private:
  std::unique_ptr<Impl> impl_;
  vtl::base::Error startErr_;
  int port_ = 0;
  std::string scheme_;
};

// url() is "http://127.0.0.1:PORT".
class HttpProxy : public LoopbackProxy {
 public:
  // Empty user: no Proxy-Authorization needed. Otherwise requests without the
  // matching basic credentials get 407 with Proxy-Authenticate.
  explicit HttpProxy(std::string user = "", std::string pass = "");
};

// url() is "socks5://127.0.0.1:PORT".
class Socks5Proxy : public LoopbackProxy {
 public:
  // Empty user: method 0 (no authentication). Otherwise only method 2
  // (user name and password) is accepted.
  explicit Socks5Proxy(std::string user = "", std::string pass = "");
};

}  // namespace vtl::test
