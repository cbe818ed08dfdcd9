/*
 * Opens a TCP connection that reaches its target directly or through a proxy. The entry function
 * parses the proxy's address, dials the proxy and runs one of three handshakes on that connection:
 * SOCKS5, SOCKS4 or HTTP CONNECT. Each handshake writes its request, reads the answer without
 * taking a byte beyond it, and returns an empty error on success; the same connection then carries
 * the target's bytes. One end time, fixed before the dial, bounds the dial and the handshake
 * together.
 */
#include "internal/net/proxydial.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "internal/model/srcerror.hpp"
#include "internal/plat/plat_unix.hpp"

namespace vtl::net {

using base::Error;
using base::Result;
using base::SteadyTime;
using model::errProxyAuth;
using model::errProxyLogin;
using model::errProxyRefused;
using model::makeNetErr;
using model::netKind;

namespace {

// Bounds the answer to CONNECT, so a peer that never sends the blank line cannot keep the buffer
// growing.
constexpr std::size_t kMaxProxyHead = 16 << 10;

// Exactly n bytes, or the stream's end or failure.
Result<std::string> readExactly(tcpConn& c, std::size_t n, SteadyTime end) {
  std::string out;
  char buf[512];
  while (out.size() < n) {
    // Never asks for more than is still missing: bytes past the handshake stay in the socket for
    // the tunnel's user.
    auto got = c.read(buf, std::min(sizeof buf, n - out.size()), end);
    if (!got) return got.error();
    if (*got == 0) return makeNetErr(netKind::other, "read", "", "the proxy closed the connection");
    out.append(buf, *got);
  }
  return out;
}

// Network byte order, high byte first: port 8080 (0x1f90) becomes the bytes 1f 90.
std::string portBytes(int port) {
  return std::string{static_cast<char>((port >> 8) & 0xff), static_cast<char>(port & 0xff)};
}

// The target as a SOCKS5 address: an IP address as it is, a name for the
// proxy to look up (it resolves names, as for HTTP).
std::string socks5Address(const std::string& host) {
  // The leading type byte is 1 for IPv4, 4 for IPv6 and 3 for a name, which also carries its
  // length in one byte; socks5 has already refused hosts over 255 bytes, so that length fits.
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1)
    return std::string("\x01", 1) + std::string(reinterpret_cast<const char*>(&a4), 4);
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1)
    return std::string("\x04", 1) + std::string(reinterpret_cast<const char*>(&a6), 16);
  return std::string("\x03", 1) + static_cast<char>(host.size()) + host;
}

Error socks5(tcpConn& c, const std::string& user, const std::string& pass, const std::string& host, int port,
             SteadyTime end) {
  if (host.size() > 255 || user.size() > 255 || pass.size() > 255)
    return errProxyRefused("a name longer than SOCKS5 can carry");
  // The methods offered: none, and the user name login when there is one.
  std::string hello = user.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4);
  if (Error e = c.writeAll(hello, end)) return e;
  auto chosen = readExactly(c, 2, end);
  if (!chosen) return chosen.error();
  if ((*chosen)[0] != 5) return errProxyRefused("it does not speak SOCKS5");
  unsigned char method = static_cast<unsigned char>((*chosen)[1]);
  // Without a user name only "no login" was offered, so its refusal means that the proxy wants a
  // login, and the error asks for one.
  if (method == 0xff) return user.empty() ? errProxyAuth(0) : errProxyRefused("it takes none of the ways to log in");
  if (method == 2) {
    if (user.empty()) return errProxyAuth(0);
    std::string login = std::string("\x01", 1) + static_cast<char>(user.size()) + user + static_cast<char>(pass.size()) + pass;
    if (Error e = c.writeAll(login, end)) return e;
    auto status = readExactly(c, 2, end);
    if (!status) return status.error();
    if ((*status)[1] != 0) return errProxyLogin();
  } else if (method != 0) {
    return errProxyRefused("it asks for a way to log in this program does not have");
  }
  if (Error e = c.writeAll(std::string("\x05\x01\x00", 3) + socks5Address(host) + portBytes(port), end)) return e;
  auto head = readExactly(c, 4, end);
  if (!head) return head.error();
  unsigned char rep = static_cast<unsigned char>((*head)[1]);
  // The bound address that follows: its length by its type.
  unsigned char atyp = static_cast<unsigned char>((*head)[3]);
  // Address plus two port bytes: 6 for IPv4, 18 for IPv6. A name is preceded by its length, so a
  // length byte of 11 gives 13 below; an unknown type leaves 0.
  std::size_t rest = atyp == 1 ? 4 + 2 : atyp == 4 ? 16 + 2 : 0;
  if (atyp == 3) {
    auto len = readExactly(c, 1, end);
    if (!len) return len.error();
    rest = static_cast<unsigned char>((*len)[0]) + std::size_t{2};
  }
  // On success the bound address has to be read off, or its bytes would appear as the target's
  // first data. A failed reply leaves it unread, since dialThrough then closes the connection.
  if (rep == 0) {
    if (rest == 0) return errProxyRefused("its answer could not be read");
    auto bound = readExactly(c, rest, end);
    return bound ? Error() : bound.error();
  }
  if (rep == 2) return errProxyRefused("its rules do not allow a connection to " + joinHostPort(host, port));
  static const char* kWhy[] = {"", "general failure", "", "network unreachable", "host unreachable",
                               "connection refused", "time-out", "command not supported", "address type not supported"};
  // Entry 2 is blank because that code returned above; codes past the table, such as 9, read as
  // "reply 9".
  std::string why = rep < std::size(kWhy) && *kWhy[rep] ? kWhy[rep] : "reply " + std::to_string(rep);
  // Codes 7 and 8 concern what the proxy supports, so they count as refusals; the others left here
  // are reported as network failures of the dial.
  if (rep == 7 || rep == 8) return errProxyRefused(why);
  return makeNetErr(netKind::dial, "dial", host, "through the proxy: " + why);
}

// The request has no place for a password: only the user ID is sent, ended by a zero byte.
Error socks4(tcpConn& c, const std::string& user, const std::string& host, int port, SteadyTime end) {
  in_addr a4{};
  bool literal = inet_pton(AF_INET, host.c_str(), &a4) == 1;
  // SOCKS4a: the address 0.0.0.1 and the name after the user ID.
  std::string addr = literal ? std::string(reinterpret_cast<const char*>(&a4), 4) : std::string("\0\0\0\x01", 4);
  std::string req = std::string("\x04\x01", 2) + portBytes(port) + addr + user + std::string(1, '\0');
  if (!literal) req += host + std::string(1, '\0');
  if (Error e = c.writeAll(req, end)) return e;
  auto reply = readExactly(c, 8, end);
  if (!reply) return reply.error();
  unsigned char cd = static_cast<unsigned char>((*reply)[1]);
  if (cd == 0x5a) return {};
  if (cd == 0x5c || cd == 0x5d) return errProxyLogin();
  return errProxyRefused("the SOCKS4 proxy refused the connection to " + joinHostPort(host, port));
}

Error httpConnect(tcpConn& c, const std::string& user, const std::string& pass, const std::string& host, int port,
                  SteadyTime end) {
  std::string target = joinHostPort(host, port);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!user.empty()) req += "Proxy-Authorization: Basic " + plat::base64Encode(user + ":" + pass) + "\r\n";
  req += "\r\n";
  if (Error e = c.writeAll(req, end)) return e;
  // The answer's head, byte by byte so nothing of the tunnel is taken.
  std::string head;
  while (head.size() < kMaxProxyHead && head.find("\r\n\r\n") == std::string::npos) {
    auto b = readExactly(c, 1, end);
    if (!b) return b.error();
    head += *b;
  }
  if (head.find("\r\n\r\n") == std::string::npos) return errProxyRefused("its answer to CONNECT is too long");
  int status = 0;
  // The status code starts at offset 9, so the 12 characters of "HTTP/1.1 200" are the least that
  // can hold it; the length is checked before the offset is used.
  if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12 || std::sscanf(head.c_str() + 9, "%3d", &status) != 1)
    return errProxyRefused("it does not answer CONNECT as an HTTP proxy");
  if (status >= 200 && status <= 299) return {};
  if (status == 407) return errProxyAuth(407);
  return errProxyRefused("HTTP " + std::to_string(status) + " to CONNECT " + target);
}

}  // namespace

Result<std::unique_ptr<tcpConn>> dialThrough(const base::Ctx& ctx, const proxyChoice& proxy, const std::string& host,
                                             int port, std::chrono::milliseconds timeout) {
  if (proxy.direct()) return tcpConn::dial(ctx, host, port, timeout);
  auto u = parseURL(proxy.URL);
  if (!u) return makeNetErr(netKind::other, "", "", "invalid proxy address");
  const std::string& scheme = u->Scheme;
  // Name and password come as a pair from one source: a configured name with an empty password
  // does not borrow the password in the address.
  std::string user = !proxy.User.empty() ? proxy.User : u->User;
  std::string pass = !proxy.User.empty() ? proxy.Pass : u->Pass;
  bool socks5Kind = scheme == "socks5" || scheme == "socks5h";
  bool socks4Kind = scheme == "socks4" || scheme == "socks4a";
  if (!socks5Kind && !socks4Kind && scheme != "http")
    return errProxyRefused("a plain connection cannot go through an " + scheme + " proxy; use an http or socks5 proxy");
  int proxyPort = u->Port > 0 ? u->Port : (scheme == "http" ? 80 : 1080);
  SteadyTime end = ctx->waitEnd(timeout);
  auto conn = tcpConn::dial(ctx, u->Host, proxyPort, timeout);
  if (!conn) return conn.error();
  // A cancel ends the handshake's waits at once.
  auto hook = ctx->onCancel([p = conn->get()] { p->abort(); });
  Error err = socks5Kind ? socks5(**conn, user, pass, host, port, end)
              : socks4Kind ? socks4(**conn, user, host, port, end)
                           : httpConnect(**conn, user, pass, host, port, end);
  // The hook holds a raw pointer, and abort must not run alongside close, so it is removed before
  // the connection is closed or handed over.
  hook.reset();
  if (err) {
    (*conn)->close();
    return err;
  }
  return std::move(*conn);
}

}  // namespace vtl::net
