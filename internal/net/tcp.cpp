/*
 * Puts non-blocking sockets behind calls that wait, each until a deadline or an abort. Dialing
 * resolves the host, tries the addresses in order and hands back the first connection that opens;
 * read and writeAll try the system call first and turn to waitReady only when it would block. That
 * wait polls the socket and a pipe together; abort sets a flag and writes one byte to the pipe,
 * which is how another thread ends the wait.
 */
#include "internal/net/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/model/srcerror.hpp"

namespace vtl::net {

using std::chrono::milliseconds;
using base::Error;
using base::Result;
using base::SteadyTime;
using model::dialError;
using model::dnsError;
using model::ioError;
using model::makeNetErr;
using model::netKind;
using model::netTimeout;

namespace {

#ifdef MSG_NOSIGNAL
// A send to a peer that has gone then fails with EPIPE instead of raising SIGPIPE, whose default
// action ends the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// Non-blocking mode makes recv and send return EAGAIN, leaving the waiting to waitReady;
// close-on-exec keeps the descriptor out of programs this process starts.
bool setNonBlockCloexec(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return false;
  int fdfl = fcntl(fd, F_GETFD);
  return fdfl >= 0 && fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) >= 0;
}

// Resetting to -1 makes a second call harmless and keeps a reused descriptor number from being
// closed by mistake.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Error abortedErr(std::string_view op) {
  return makeNetErr(netKind::canceled, std::string(op), "", "operation aborted");
}

std::string numericHost(const sockaddr* sa, socklen_t len, int* port) {
  char host[NI_MAXHOST] = {0};
  char serv[NI_MAXSERV] = {0};
  if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "";
  *port = std::atoi(serv);
  return host;
}

// Name lookup on a helper thread, so that a slow resolver never holds up a
// cancelled dial: the caller waits on its context and walks away when it ends;
// the thread then finishes alone and frees the answer.
struct lookup {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  int rc = 0;
  addrinfo* res = nullptr;
  ~lookup() {
    if (res) freeaddrinfo(res);
  }
};

// Holding the lookup keeps the addrinfo list alive while dial walks it; the last owner frees it.
struct addrList {
  std::shared_ptr<lookup> hold;
  addrinfo* first = nullptr;
};

Result<addrList> resolve(const base::Ctx& ctx, const std::string& host, int port, SteadyTime end) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  std::string serv = std::to_string(port);
  auto st = std::make_shared<lookup>();

  // Literal addresses need no lookup and no thread.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  if (getaddrinfo(host.c_str(), serv.c_str(), &hints, &st->res) == 0 && st->res)
    return addrList{st, st->res};
  // The lookup's destructor frees res when it is set, so nothing a failed call may have left there
  // can stay.
  st->res = nullptr;

  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  try {
    // The lambda copies its arguments and shares ownership of st, so it can run on after the
    // caller has returned.
    std::thread([st, host, serv, hints] {
      addrinfo* res = nullptr;
      int rc = getaddrinfo(host.c_str(), serv.c_str(), &hints, &res);
      std::lock_guard lk(st->mu);
      st->rc = rc;
      st->res = res;
      st->done = true;
      st->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return dnsError(host, e.what());
  }
  std::unique_lock lk(st->mu);
  auto now = std::chrono::steady_clock::now();
  auto wait = end == SteadyTime::max() ? milliseconds::max()
                                       : std::chrono::duration_cast<milliseconds>(std::max(end - now, SteadyTime::duration(0)));
  ctx->waitOn(st->cv, lk, wait, [&] { return st->done; });
  if (!st->done) {
    // A context ended by its deadline is reported as a timeout, not as canceled.
    if (ctx->done() && !ctx->err().is(base::ErrDeadline)) return abortedErr("lookup");
    return makeNetErr(netKind::timeout, "dial", host, "name lookup timed out");
  }
  if (st->rc != 0 || !st->res) return dnsError(host, st->rc ? gai_strerror(st->rc) : "no address");
  return addrList{st, st->res};
}

}  // namespace

// A colon marks an IPv6 address: "::1" and 21 give "[::1]:21". The host must come without
// brackets, or it would get a second pair.
std::string joinHostPort(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

tcpConn::tcpConn() = default;

tcpConn::~tcpConn() {
  closeFd(fd_);
  closeFd(wake_[0]);
  closeFd(wake_[1]);
}

void tcpConn::abort() {
  // Only the first call goes on to write. Nothing reads the byte, so the pipe stays readable and
  // later waits end at once too.
  if (aborted_.exchange(true)) return;
  if (wake_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
  }
}

Error tcpConn::close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Saved at once, since closing the pipe ends may change errno.
  int e = errno;
  fd_ = -1;
  closeFd(wake_[0]);
  closeFd(wake_[1]);
  if (rc != 0 && e != EINTR) return ioError("close", e);
  return {};
}

int tcpConn::waitReady(short events, SteadyTime end) {
  for (;;) {
    if (aborted_.load()) return -1;
    int ms = -1;
    if (end != SteadyTime::max()) {
      auto left = end - std::chrono::steady_clock::now();
      if (left <= SteadyTime::duration(0)) return 0;
      // Round up so that a wait never ends just before its deadline.
      auto m = std::chrono::duration_cast<milliseconds>(left).count() + 1;
      // The cap of 2^30 ms keeps the value within int; a longer wait goes round the loop again.
      ms = static_cast<int>(std::min<long long>(m, 1 << 30));
    }
    pollfd p[2] = {{fd_, events, 0}, {wake_[0], POLLIN, 0}};
    int rc = ::poll(p, 2, ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -2;
    }
    if (p[1].revents) return -1;
    // Error and hang-up conditions count as ready too: the caller's next system call reports what
    // happened.
    if (rc > 0 && p[0].revents) return 1;
  }
}

Result<std::unique_ptr<tcpConn>> tcpConn::dial(const base::Ctx& ctx, std::string_view hostIn, int port,
                                                milliseconds timeout) {
  std::string host(hostIn);
  std::string addr = joinHostPort(host, port);
  SteadyTime end = ctx->waitEnd(timeout);
  if (ctx->done()) return abortedErr("dial");

  std::unique_ptr<tcpConn> c(new tcpConn());
  if (::pipe(c->wake_) != 0) return dialError(addr, errno);
  if (!setNonBlockCloexec(c->wake_[0]) || !setNonBlockCloexec(c->wake_[1])) return dialError(addr, errno);
  tcpConn* raw = c.get();
  // Declared after c, so an early return destroys the hook before the connection its raw pointer
  // refers to.
  auto hook = ctx->onCancel([raw] { raw->abort(); });

  auto list = resolve(ctx, host, port, end);
  if (!list) return list.error();

  Error last = dialError(addr, ECONNREFUSED);
  for (addrinfo* ai = list->first; ai; ai = ai->ai_next) {
    if (c->aborted()) return abortedErr("dial");
    closeFd(c->fd_);
    c->fd_ = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (c->fd_ < 0) {
      last = dialError(addr, errno);
      continue;
    }
    if (!setNonBlockCloexec(c->fd_)) {
      last = dialError(addr, errno);
      continue;
    }
#ifdef SO_NOSIGPIPE
    int one = 1;
    setsockopt(c->fd_, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    int rc = ::connect(c->fd_, ai->ai_addr, ai->ai_addrlen);
    // An interrupted connect goes on in the background just as with EINPROGRESS, so both are
    // waited for below.
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
      last = dialError(addr, errno);
      continue;
    }
    if (rc != 0) {
      int w = c->waitReady(POLLOUT, end);
      if (w == -1) return abortedErr("dial");
      // The deadline covers the whole dial, so running out of time ends it with no turn for the
      // remaining addresses.
      if (w == 0) return dialError(addr, ETIMEDOUT);
      if (w == -2) {
        last = dialError(addr, errno);
        continue;
      }
      // Being writable only says that the attempt is over; SO_ERROR tells whether it succeeded.
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      if (getsockopt(c->fd_, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
      if (soerr != 0) {
        last = dialError(addr, soerr);
        continue;
      }
    }
    sockaddr_storage peer{};
    socklen_t pl = sizeof peer;
    if (getpeername(c->fd_, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
      last = dialError(addr, errno);
      continue;
    }
    c->peerIP_ = numericHost(reinterpret_cast<sockaddr*>(&peer), pl, &c->peerPort_);
    int nd = 1;
    setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &nd, sizeof nd);
    hook.reset();
    // A cancel that raced with the end of the connect still counts.
    if (c->aborted() || (ctx->done() && !ctx->err().is(base::ErrDeadline))) return abortedErr("dial");
    return c;
  }
  closeFd(c->fd_);
  return last;
}

Result<size_t> tcpConn::read(char* buf, size_t len, SteadyTime end) {
  if (len == 0) return size_t{0};
  for (;;) {
    if (aborted_.load() || fd_ < 0) return abortedErr("read");
    // Data already waiting is returned even when end has passed; the deadline only limits the
    // waiting.
    ssize_t n = ::recv(fd_, buf, len, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ioError("read", errno);
    int w = waitReady(POLLIN, end);
    if (w == -1) return abortedErr("read");
    if (w == 0) return netTimeout("read");
    if (w == -2) return ioError("read", errno);
  }
}

Error tcpConn::writeAll(std::string_view data, SteadyTime end) {
  size_t off = 0;
  while (off < data.size()) {
    if (aborted_.load() || fd_ < 0) return abortedErr("write");
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, kSendFlags);
    if (n > 0) {
      // One send may take just part of the data, and the next round continues from off. After an
      // error the caller is not told how much went out.
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return ioError("write", errno);
    int w = waitReady(POLLOUT, end);
    if (w == -1) return abortedErr("write");
    if (w == 0) return netTimeout("write");
    if (w == -2) return ioError("write", errno);
  }
  return {};
}

}  // namespace vtl::net
