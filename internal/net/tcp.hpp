// Plain TCP connections with deadlines, for protocols spoken over bare
// sockets (FTP). Every wait is a poll() on the socket together with a wake-up
// pipe, so `abort` (typically called from a context's onCancel hook) ends a
// blocked connect, read or write at once from any thread:
//
//   auto c = tcpConn::dial(ctx, "127.0.0.1", 21, 25s);
//   if (!c) return c.error();                 // a netError (dial, dns, timeout, canceled)
//   auto hook = ctx->onCancel([p = c->get()] { p->abort(); });
//   (*c)->writeAll("NOOP\r\n", ctx->waitEnd(30s));
//   auto n = (*c)->read(buf, sizeof buf, ctx->waitEnd(45s));
//   hook.reset();                              // before the connection goes away
//   (*c)->close();
//
// Errors are netError links (srcerror.hpp) so that classifyNetErr sorts them;
// an aborted operation gives kind `canceled`, a passed deadline kind `timeout`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"

namespace vtl::net {

class tcpConn {
 public:
  // Connects to host:port (a name is looked up first; each address is tried
  // in turn) within timeout, also bounded by ctx's deadline. Cancelling ctx
  // ends the attempt with a `canceled` netError.
  static base::Result<std::unique_ptr<tcpConn>> dial(const base::Ctx& ctx, std::string_view host,
                                                     int port, std::chrono::milliseconds timeout);

  ~tcpConn();
  tcpConn(const tcpConn&) = delete;
  tcpConn& operator=(const tcpConn&) = delete;

  // Up to len bytes; 0 at the end of the stream. `end` is the latest moment
  // to wait for data (SteadyTime::max(): no limit).
  base::Result<size_t> read(char* buf, size_t len, base::SteadyTime end);
  // Writes all of data before `end`.
  base::Error writeAll(std::string_view data, base::SteadyTime end);

  // Makes every blocked and every later operation fail. Safe from any thread,
  // also while another thread reads or writes; only `close` and destruction
  // must not run concurrently with it.
  void abort();
  bool aborted() const { return aborted_.load(); }

  // Releases the socket; later calls return no error. Not concurrent with
  // reads and writes.
  base::Error close();

  // The numeric address of the peer actually connected to.
  const std::string& peerIP() const { return peerIP_; }
  int peerPort() const { return peerPort_; }

 private:
  tcpConn();
  // 1 ready, 0 deadline passed, -1 aborted, -2 poll failed (errno kept).
  int waitReady(short events, base::SteadyTime end);

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> aborted_{false};
  std::string peerIP_;
  int peerPort_ = 0;
};

// "host:port", or "[host]:port" for an IPv6 address.
std::string joinHostPort(std::string_view host, int port);

}  // namespace vtl::net
