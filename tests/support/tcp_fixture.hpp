// Plumbing shared by the loopback test servers: a listener on 127.0.0.1 with
// one thread per connection and a clean stop, plus small socket helpers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "internal/base/error.hpp"

namespace vtl::test {

class TcpListener {
 public:
  // Called on the connection's own thread; the listener closes fd afterwards.
  using ConnFn = std::function<void(int fd, int64_t connId)>;

  TcpListener() = default;
  ~TcpListener() { stop(); }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  vtl::base::Error start(ConnFn fn);
  int port() const { return port_; }
  bool stopping() const;

  // Extra sockets (onward connections) shut down by stop(). track() returns
  // false once stopping: the caller then closes the socket itself.
  bool track(int fd);
  void untrack(int fd);

  // Waits up to d (negative: without limit) until pred() holds or the
  // listener stops; returns pred(). pred runs under the listener's lock.
  bool waitFor(std::chrono::milliseconds d, const std::function<bool()>& pred);
  // Wakes every waitFor so it re-checks its predicate.
  void notifyAll();

  // Shuts down every client connection (the handlers see EOF / errors).
  void shutdownClients();
  // Closes every socket, wakes every wait and joins every thread. Idempotent.
  void stop();

 private:
  void acceptLoop();
  void reapLocked(std::vector<std::thread>& out);

  ConnFn fn_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int64_t nextId_ = 0;
  struct Conn {
    int fd = -1;
    std::thread th;
    bool finished = false;
  };
  std::map<int64_t, Conn> conns_;
  std::set<int> extra_;
};

// Socket helpers (blocking sockets; MSG_NOSIGNAL on every send).
bool sendAll(int fd, const char* p, size_t n);
inline bool sendAll(int fd, const std::string& s) { return sendAll(fd, s.data(), s.size()); }
// A connected socket to 127.0.0.1:port, or -1.
int connectLoopback(int port);
// Copies bytes both ways until either side closes; used for tunnels.
void relay(int a, int b);

// Buffered reader over a socket.
class SockReader {
 public:
  explicit SockReader(int fd) : fd_(fd) {}
  // Reads up to and including "\r\n\r\n" (at most 64 KiB); false on EOF/error.
  bool readHead(std::string& head);
  bool readExact(size_t n, std::string& out);
  // Bytes read from the socket but not consumed yet.
  std::string takeBuffered();

 private:
  bool fill();
  int fd_;
  std::string buf_;
};

std::string lowerAscii(std::string s);
std::string trimSpaces(std::string s);
std::string base64Decode(const std::string& in);
std::string base64Encode(const std::string& in);

}  // namespace vtl::test
