/*
 * Runs an HTTP and a SOCKS5 proxy on the loopback address and counts what passes through them. The
 * listener hands every client connection to the serve() of the protocol, which checks credentials,
 * reads the target, refuses what is not local and connects onward. CONNECT requests of both kinds
 * end in tunnel(), which relays bytes both ways, while the HTTP proxy can also forward a single
 * plain request. Counters are changed through note() and copied by stats(), both under the same
 * mutex.
 */
#include "support/proxy_servers.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "support/tcp_fixture.hpp"

namespace vtl::test {

namespace {

// Only the loopback address itself: nothing may leave the machine.
bool localTarget(const std::string& host) {
  std::string h = lowerAscii(host);
  return h == "127.0.0.1" || h == "localhost";
}

// "host:port" -> host, port (defaultPort when absent). False when malformed.
bool splitHostPort(const std::string& hp, int defaultPort, std::string& host, int& port) {
  if (hp.empty()) return false;
  if (hp[0] == '[') {  // IPv6 literal: kept for the record, refused later
    size_t e = hp.find(']');
    if (e == std::string::npos) return false;
    host = hp.substr(0, e + 1);
    // In "[::1]:8080" the bracket closes at 4, so the port is read from position 6.
    port = e + 2 < hp.size() ? std::atoi(hp.c_str() + e + 2) : defaultPort;
    return port > 0;
  }
  size_t c = hp.rfind(':');
  if (c == std::string::npos) {
    host = hp;
    port = defaultPort;
  } else {
    host = hp.substr(0, c);
    port = std::atoi(hp.c_str() + c + 1);
  }
  return !host.empty() && port > 0 && port < 65536;
}

// Runs a tunnel between the client and an onward socket, registered with the
// listener so stop() can break it.
void tunnel(TcpListener& lis, int client, int up, const std::string& pending) {
  // When the listener does not take the socket, it is closed here and nothing is relayed.
  if (!lis.track(up)) {
    ::close(up);
    return;
  }
  // pending holds bytes the client sent right behind its handshake, which the reader has already
  // taken off the socket. They must go out before the relay starts or the origin would miss them.
  if (pending.empty() || sendAll(up, pending)) relay(client, up);
  // Taken off the list before the close, since the descriptor number can be reused at once.
  lis.untrack(up);
  ::close(up);
}

}  // namespace

struct LoopbackProxy::Impl {
  TcpListener lis;
  std::string user, pass;
  mutable std::mutex mu;
  ProxyStats st;

  virtual ~Impl() = default;
  virtual void serve(int fd) = 0;
  // Runs f on the counters with mu held, so f must not call note() or stats() itself.
  void note(const std::function<void(ProxyStats&)>& f) {
    std::lock_guard lk(mu);
    f(st);
  }
};

LoopbackProxy::LoopbackProxy(std::unique_ptr<Impl> impl, std::string scheme)
    : impl_(std::move(impl)), scheme_(std::move(scheme)) {
  Impl* I = impl_.get();
  // The handler keeps a plain pointer to the Impl, so the destructor stops the listener before
  // impl_ is released. If the start fails, the port stays 0.
  startErr_ = I->lis.start([I](int fd, int64_t) { I->serve(fd); });
  if (startErr_) {
    ADD_FAILURE() << scheme_ << " proxy: " << startErr_.message();
    return;
  }
  port_ = I->lis.port();
}

LoopbackProxy::~LoopbackProxy() { stop(); }
void LoopbackProxy::stop() { impl_->lis.stop(); }
std::string LoopbackProxy::url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
ProxyStats LoopbackProxy::stats() const {
  std::lock_guard lk(impl_->mu);
  return impl_->st;
}

namespace {

struct HttpImpl : LoopbackProxy::Impl {
  void serve(int fd) override;
};

struct Socks5Impl : LoopbackProxy::Impl {
  void serve(int fd) override;
};

template <class I>
std::unique_ptr<LoopbackProxy::Impl> withCredentials(std::string user, std::string pass) {
  auto impl = std::make_unique<I>();
  impl->user = std::move(user);
  impl->pass = std::move(pass);
  return impl;
}

}  // namespace

// ---------------------------------------------------------------- HTTP proxy

void HttpImpl::serve(int fd) {
  note([](ProxyStats& s) { s.connections++; });
  SockReader rd(fd);
  // Only a 407 answer leads to another round, so that the client can try again with credentials on
  // the same connection. Every other outcome ends it.
  for (;;) {
    std::string head;
    if (!rd.readHead(head)) return;
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    // The target is what lies between the first and the last space. With a single space both
    // positions are equal, the version is missing and the connection is dropped.
    size_t s1 = line.find(' '), s2 = line.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) return;
    std::string method = line.substr(0, s1), target = line.substr(s1 + 1, s2 - s1 - 1),
                version = line.substr(s2 + 1);
    Headers hs;
    for (size_t pos = eol + 2; pos < head.size();) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos || e == pos) break;
      std::string h = head.substr(pos, e - pos);
      size_t c = h.find(':');
      if (c != std::string::npos) hs.emplace_back(h.substr(0, c), trimSpaces(h.substr(c + 1)));
      pos = e + 2;
    }
    // The body is read before the credentials are checked, so that after a 407 the next head
    // starts at the right byte. Bodies over 16 MiB end the connection.
    std::string body;
    std::string cl = headerValue(hs, "Content-Length");
    if (!cl.empty()) {
      long long n = std::atoll(cl.c_str());
      if (n < 0 || n > (16 << 20) || !rd.readExact(static_cast<size_t>(n), body)) return;
    }
    note([&](ProxyStats& s) { s.lastHeaders = hs; });

    if (!user.empty()) {
      std::string a = headerValue(hs, "Proxy-Authorization");
      // The scheme test comes first because it also proves that the value has at least 6
      // characters; substr(6) would throw on a shorter one.
      bool ok = lowerAscii(a.substr(0, 6)) == "basic " && base64Decode(trimSpaces(a.substr(6))) == user + ":" + pass;
      if (!ok) {
        note([](ProxyStats& s) { s.authFailures++; });
        if (!sendAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\n"
                         "Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n\r\n"))
          return;
        continue;
      }
    }

    std::string hostPort, path;
    bool connect = method == "CONNECT";
    if (connect) {
      hostPort = target;
    } else if (lowerAscii(target.substr(0, 7)) == "http://") {
      size_t p = target.find('/', 7);
      hostPort = target.substr(7, p == std::string::npos ? std::string::npos : p - 7);
      path = p == std::string::npos ? "/" : target.substr(p);
    } else {
      sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    std::string host;
    int port = 0;
    bool parsed = splitHostPort(hostPort, 80, host, port);
    note([&](ProxyStats& s) { s.targets.push_back(hostPort); });
    // Only the port is passed on, and only for a local name; a malformed or foreign target never
    // leads to a connection attempt.
    int up = parsed && localTarget(host) ? connectLoopback(port) : -1;
    if (up < 0) {
      note([](ProxyStats& s) { s.refused++; });
      sendAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }

    if (connect) {
      note([](ProxyStats& s) { s.tunnels++; });
      if (!sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) {
        ::close(up);
        return;
      }
      // From here tunnel() owns the onward socket and closes it.
      tunnel(lis, fd, up, rd.takeBuffered());
      return;
    }

    // Forward one request with "Connection: close" and stream the answer back
    // until the origin closes; the client connection then ends too.
    note([](ProxyStats& s) { s.forwarded++; });
    // The origin gets the path alone instead of the absolute address.
    std::string out = method + " " + path + " " + version + "\r\n";
    for (auto& [k, v] : hs) {
      std::string low = lowerAscii(k);
      // These headers concern only the hop to the proxy. The client's own connection wishes must
      // go, because the loop below relies on the origin closing to find the end of the answer.
      if (low == "proxy-authorization" || low == "proxy-connection" || low == "connection" || low == "keep-alive")
        continue;
      out += k + ": " + v + "\r\n";
    }
    out += "Connection: close\r\n\r\n" + body;
    if (!lis.track(up)) {
      ::close(up);
      return;
    }
    if (sendAll(up, out)) {
      char buf[64 * 1024];
      for (;;) {
        ssize_t n = ::recv(up, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !sendAll(fd, buf, static_cast<size_t>(n))) break;
      }
    }
    lis.untrack(up);
    ::close(up);
    return;
  }
}

HttpProxy::HttpProxy(std::string user, std::string pass)
    : LoopbackProxy(withCredentials<HttpImpl>(std::move(user), std::move(pass)), "http") {}

// ---------------------------------------------------------------- SOCKS5

void Socks5Impl::serve(int fd) {
  note([](ProxyStats& s) { s.connections++; });
  SockReader rd(fd);
  std::string b;
  // The greeting is the version and the number of methods offered, followed by one byte per
  // method.
  if (!rd.readExact(2, b) || b[0] != 5) return;
  std::string methods;
  // The cast keeps lengths above 127 from turning negative where char is signed.
  if (!rd.readExact(static_cast<uint8_t>(b[1]), methods)) return;
  const char want = user.empty() ? 0 : 2;
  if (methods.find(want) == std::string::npos) {
    if (want == 2) note([](ProxyStats& s) { s.authFailures++; });
    // 0xff tells the client that none of its methods is acceptable.
    sendAll(fd, std::string("\x05\xff", 2));
    return;
  }
  if (!sendAll(fd, std::string{'\x05', want})) return;
  if (want == 2) {
    std::string u, p;
    // This exchange has a version number of its own, 1, followed by the user name and the
    // password, each behind a length byte.
    if (!rd.readExact(2, b) || b[0] != 1 || !rd.readExact(static_cast<uint8_t>(b[1]), u)) return;
    if (!rd.readExact(1, b) || !rd.readExact(static_cast<uint8_t>(b[0]), p)) return;
    bool ok = u == user && p == pass;
    note([&](ProxyStats& s) {
      s.lastUser = u;
      if (!ok) s.authFailures++;
    });
    // The verdict is sent in both cases, and a failed login ends the connection afterwards.
    if (!sendAll(fd, std::string{'\x01', ok ? '\x00' : '\x01'}) || !ok) return;
  }
  // Request: VER CMD RSV ATYP ADDR PORT.
  if (!rd.readExact(4, b) || b[0] != 5) return;
  const char cmd = b[1], atyp = b[3];
  std::string host;
  if (atyp == 1) {
    std::string a;
    if (!rd.readExact(4, a)) return;
    char txt[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, a.data(), txt, sizeof txt);
    host = txt;
  } else if (atyp == 3) {
    if (!rd.readExact(1, b) || !rd.readExact(static_cast<uint8_t>(b[0]), host)) return;
  } else if (atyp == 4) {
    std::string a;
    if (!rd.readExact(16, a)) return;
    char txt[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, a.data(), txt, sizeof txt);
    // The brackets keep the address apart from the port in the recorded target; localTarget() then
    // refuses it.
    host = std::string("[") + txt + "]";
  } else {
    // Code 8 means the address type is not supported. The length is given because the string
    // contains zero bytes.
    sendAll(fd, std::string("\x05\x08\x00\x01\0\0\0\0\0\0", 10));
    return;
  }
  std::string pb;
  if (!rd.readExact(2, pb)) return;
  // The port comes high byte first: 0x1F, 0x90 is 31 * 256 + 144 = 8080.
  int port = (static_cast<uint8_t>(pb[0]) << 8) | static_cast<uint8_t>(pb[1]);
  auto reply = [&](char code) { return sendAll(fd, std::string{'\x05', code, '\x00', '\x01', 0, 0, 0, 0, 0, 0}); };
  // Only CONNECT is served. Other commands get code 7 and leave no entry in targets.
  if (cmd != 1) {
    reply('\x07');
    return;
  }
  note([&](ProxyStats& s) { s.targets.push_back(host + ":" + std::to_string(port)); });
  if (!localTarget(host)) {
    note([](ProxyStats& s) { s.refused++; });
    reply('\x02');  // not allowed by ruleset
    return;
  }
  int up = connectLoopback(port);
  if (up < 0) {
    note([](ProxyStats& s) { s.refused++; });
    reply('\x05');  // connection refused
    return;
  }
  note([](ProxyStats& s) { s.tunnels++; });
  // The success answer must reach the client before any byte from the origin, so it is sent ahead
  // of the tunnel.
  if (!reply('\x00')) {
    ::close(up);
    return;
  }
  tunnel(lis, fd, up, rd.takeBuffered());
}

Socks5Proxy::Socks5Proxy(std::string user, std::string pass)
    : LoopbackProxy(withCredentials<Socks5Impl>(std::move(user), std::move(pass)), "socks5") {}

}  // namespace vtl::test
