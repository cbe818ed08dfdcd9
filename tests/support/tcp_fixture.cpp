/*
 * Keeps a table of live connections that the accept thread fills, the handler threads mark
 * finished, and the accept thread prunes when the next client arrives. One mutex guards that
 * table, the stop flag and the set of extra sockets, and handlers run without holding it. Stopping
 * works in stages: raise the flag, wake the accept thread through a pipe, join it, shut the
 * sockets down so blocked handlers return, then join those. The free functions and the reader
 * below work on plain blocking descriptors and share nothing with the listener.
 */
#include "support/tcp_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vtl::test {

using vtl::base::Error;

Error TcpListener::start(ConnFn fn) {
  fn_ = std::move(fn);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::fromErrno("socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname() below reads back which one it was.
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    // Saved first, because close() may overwrite errno.
    int e = errno;
    ::close(fd);
    return Error::fromErrno("bind 127.0.0.1", e);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(fd);
    return Error::fromErrno("pipe", e);
  }
  listenFd_ = fd;
  port_ = ntohs(a.sin_port);
  // Started last: the loop reads listenFd_, wakePipe_ and fn_ without a lock, so they must be set
  // before the thread exists.
  acceptor_ = std::thread([this] { acceptLoop(); });
  return {};
}

bool TcpListener::stopping() const {
  std::lock_guard lk(mu_);
  return stopping_;
}

// Moves the finished threads out instead of joining them here, since the caller holds mu_ and
// joins after releasing it.
void TcpListener::reapLocked(std::vector<std::thread>& out) {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->second.finished) {
      out.push_back(std::move(it->second.th));
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void TcpListener::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake pipe is checked before the listening socket, so a stop wins over a client that is
    // already waiting.
    if (r < 0 || (p[1].revents & (POLLIN | POLLHUP))) break;
    if (!(p[0].revents & POLLIN)) continue;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<std::thread> finished;
    bool stop = false;
    {
      std::lock_guard lk(mu_);
      reapLocked(finished);
      stop = stopping_;
    }
    // Joined before leaving too: a thread object destroyed unjoined ends
    // the whole test program.
    for (auto& t : finished) t.join();
    if (stop) {
      ::close(c);
      break;
    }
    {
      std::lock_guard lk(mu_);
      // Checked a second time because the lock was released for the joins, and stop() may have
      // begun meanwhile.
      if (stopping_) {
        ::close(c);
        break;
      }
      int64_t id = ++nextId_;
      Conn& cn = conns_[id];
      cn.fd = c;
      // The new thread needs mu_ to mark itself finished, and mu_ is held here, so th is assigned
      // before anyone can reap the entry.
      cn.th = std::thread([this, c, id] {
        fn_(c, id);
        std::lock_guard lk2(mu_);
        // The fd is closed under the lock so stop() never shuts down a
        // number that was already reused.
        ::close(c);
        auto it = conns_.find(id);
        if (it != conns_.end()) {
          it->second.fd = -1;
          it->second.finished = true;
        }
      });
    }
  }
}

bool TcpListener::track(int fd) {
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  extra_.insert(fd);
  return true;
}

// Call this before closing the fd: a number left in the set could be reused, and stop() would then
// shut down an unrelated socket.
void TcpListener::untrack(int fd) {
  std::lock_guard lk(mu_);
  extra_.erase(fd);
}

// pred must not call track(), stopping() or anything else that takes mu_, which is not recursive.
// It is evaluated once more at the end, so a stop or a time-out with the condition unmet gives
// false.
bool TcpListener::waitFor(std::chrono::milliseconds d, const std::function<bool()>& pred) {
  std::unique_lock lk(mu_);
  auto done = [&] { return stopping_ || pred(); };
  if (d.count() < 0)
    cv_.wait(lk, done);
  else
    cv_.wait_for(lk, d, done);
  return pred();
}

// Taking the lock for a moment closes a gap: a waiter holds mu_ from testing its predicate until
// it sleeps, so a change made before this call cannot slip between the two and lose its wake-up.
void TcpListener::notifyAll() {
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

void TcpListener::shutdownClients() {
  std::lock_guard lk(mu_);
  for (auto& [id, c] : conns_)
    if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  for (int fd : extra_) ::shutdown(fd, SHUT_RDWR);
}

void TcpListener::stop() {
  {
    std::lock_guard lk(mu_);
    // A listener that never started, or a repeated call, has nothing to tear down here.
    if (stopping_ || listenFd_ < 0) {
      stopping_ = true;
      return;
    }
    stopping_ = true;
  }
  cv_.notify_all();
  char x = 1;
  ssize_t w = ::write(wakePipe_[1], &x, 1);
  (void)w;
  // With the accept thread gone, no connection can be added after shutdownClients() has gone
  // through the table.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
  listenFd_ = -1;
  shutdownClients();
  std::map<int64_t, Conn> all;
  {
    std::lock_guard lk(mu_);
    // Threads still running unregister themselves under mu_; take only the
    // thread objects and join them outside the lock.
    for (auto& [id, c] : conns_) all[id].th = std::move(c.th);
  }
  for (auto& [id, c] : all)
    if (c.th.joinable()) c.th.join();
  std::lock_guard lk(mu_);
  // Cleared only after the joins, as each handler looks up its own entry on the way out.
  conns_.clear();
}

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// An end of stream on one side is passed on as a half-close, so the other direction keeps flowing
// until it ends too; a receive error or failed send ends both.
void relay(int a, int b) {
  char buf[64 * 1024];
  bool aOpen = true, bOpen = true;  // directions a->b and b->a
  while (aOpen || bOpen) {
    pollfd p[2] = {{a, static_cast<short>(aOpen ? POLLIN : 0), 0},
                   {b, static_cast<short>(bOpen ? POLLIN : 0), 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;
    for (int i = 0; i < 2; ++i) {
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      bool& open = i == 0 ? aOpen : bOpen;
      if (!open || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open = false;
        ::shutdown(to, SHUT_WR);
        if (n < 0) return;
        continue;
      }
      if (!sendAll(to, buf, static_cast<size_t>(n))) return;
    }
  }
}

bool SockReader::fill() {
  char tmp[16 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

// Bytes that arrived after the blank line stay in buf_ for readExact() or takeBuffered().
bool SockReader::readHead(std::string& head) {
  for (;;) {
    auto pos = buf_.find("\r\n\r\n");
    if (pos != std::string::npos) {
      head = buf_.substr(0, pos + 4);
      buf_.erase(0, pos + 4);
      return true;
    }
    if (buf_.size() > 64 * 1024 || !fill()) return false;
  }
}

// On failure out is untouched and the bytes received so far stay buffered.
bool SockReader::readExact(size_t n, std::string& out) {
  while (buf_.size() < n)
    if (!fill()) return false;
  out = buf_.substr(0, n);
  buf_.erase(0, n);
  return true;
}

std::string SockReader::takeBuffered() {
  std::string s;
  s.swap(buf_);
  return s;
}

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trimSpaces(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const std::string& in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One or two bytes are left over, padded with zero bits: "M" (77) gives indexes 19 and 16, so
  // "TQ==", and "Ma" gives "TWE=".
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64Decode(const std::string& in) {
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (char c : in) {
    // strchr() would match the table's terminator for a NUL byte and yield index 64, hence the
    // test on c.
    const char* p = c ? std::strchr(kB64, c) : nullptr;
    if (!p) {
      if (c == '=') break;
      continue;
    }
    // Old bits fall off the top of v harmlessly, as at most 12 are pending. For "TQ==", 19 * 64 +
    // 16 = 1232, and 1232 >> 4 = 77 is "M"; the four spare bits are dropped at "=".
    v = (v << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace vtl::test
