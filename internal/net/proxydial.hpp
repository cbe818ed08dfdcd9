// TCP connections through a proxy, for protocols spoken over bare sockets
// (FTP's control and data connections): a SOCKS5 proxy (with its user name
// and password login), a SOCKS4 proxy, or an HTTP proxy that opens a tunnel
// with CONNECT. A proxy that cannot carry the connection is a clear error,
// never a way around it: with a proxy chosen, nothing goes direct.
//
//   auto p = net->proxyFor("ftp://host/");       // the same decision as HTTP
//   auto c = dialThrough(ctx, *p, "host", 21, 25s);
//   if (!c) return c.error();                     // srcError for the proxy's refusals
//
// Errors: the proxy refusing the login is "proxyauth" ("the proxy refused
// the user name or password"), asking for one (407, or no method offered)
// "proxyauth" too, a tunnel refused or a proxy kind that cannot take a
// plain connection "proxy"; all fatal. The network failures on the way
// (the proxy unreachable, the target unreachable through it) are netError
// links, sorted by classifyNetErr as any dial.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/net/net.hpp"
#include "internal/net/tcp.hpp"

namespace vtl::net {

// A connection to host:port, through proxy unless it is direct. timeout
// bounds the dial of the proxy and its whole handshake.
base::Result<std::unique_ptr<tcpConn>> dialThrough(const base::Ctx& ctx, const proxyChoice& proxy,
                                                   const std::string& host, int port,
                                                   std::chrono::milliseconds timeout);

}  // namespace vtl::net
