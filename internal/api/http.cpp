// libmicrohttpd as the transport: every request, whatever its method or
// path, is turned into a Request for Server::Handle, so routing and access
// rules live in one place.
//
// Threads: one per connection (the library's thread-per-connection mode; a
// pool would let idle keep-alive connections starve new requests). A request
// without a body is handled on its connection's thread. A request with a
// body is handled on a worker thread of its own, started once the head is
// in, because the library hands the body over in pieces on the connection's
// thread: the handler reads it through a BodyFeed only if it wants it, and
// what it leaves is read and dropped so the connection can carry the next
// request.
//
// A blocked handler cannot see its client leave by itself (its connection's
// thread is the one waiting for it), so the ConnGuard watches the sockets of
// requests being handled and cancels their contexts; it also keeps the
// number of connections and the time of a request head in bounds. The
// library itself closes a connection idle for kIdleSeconds.
#include "internal/api/http.hpp"

#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal/api/connguard.hpp"

namespace vtl::api {

using base::Error;
using base::Result;

namespace {

// The request head (at most kMaxHead) and the library's own records of it
// must fit in one connection's memory; what the head leaves is the buffer
// for the body and the answer's head.
constexpr std::size_t kConnectionMemory = kMaxHead + 32 * 1024;
// Connections shut down to make room may take a while to end (each has a
// thread that must wake up and leave), and until then the library counts
// them and refuses new ones by itself past this limit. On a loaded machine a
// flood of new connections kept more than 64 such ones waiting, and the
// library turned the interface away; the guard, not this limit, keeps the
// connections at kMaxConnections.
constexpr unsigned kHardConnectionLimit = kMaxConnections * 2;

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding that keeps every byte, NUL included (a NUL must reach the
// handlers as it was sent, not end the text).
std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

// The request target as sent: the decoded path and the query parameters.
void splitTarget(std::string_view target, Request& req) {
  auto q = target.find('?');
  req.path = percentDecode(target.substr(0, q), false);
  if (q == std::string_view::npos) return;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = percentDecode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
    if (!key.empty()) req.query.emplace(std::move(key), std::move(value));
  }
}

// Whether a comma-separated header value holds token (any case).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (equalsNoCase(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// A client that will not send another request on this connection.
bool wantsClose(const Request& req, std::string_view version) {
  std::string conn = req.header("Connection");
  if (version == "HTTP/1.0") return !hasToken(conn, "keep-alive");
  return hasToken(conn, "close");
}

bool announcesBody(const Request& req) {
  if (req.hasHeader("Transfer-Encoding")) return true;
  return req.hasHeader("Content-Length") && req.header("Content-Length") != "0";
}

// An answer of the transport itself (not of the server's rules).
Response plainAnswer(int status, const std::string& text) {
  Response r;
  r.status = status;
  r.set("Content-Type", "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  r.set("Connection", "close");
  r.body = text + "\n";
  return r;
}

int connectionFd(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  return info ? info->connect_fd : -1;
}

// The body of one request, from the connection's thread (which gets it in
// pieces) to the handler's worker. offer() waits until the handler has taken
// the piece or will read no more, so at most one piece is held at a time.
class BodyFeed {
 public:
  void offer(const char* data, size_t n) {
    std::unique_lock lk(mu_);
    if (readerGone_) return;
    data_ = data;
    size_ = n;
    cv_.notify_all();
    cv_.wait(lk, [&] { return size_ == 0 || readerGone_; });
    data_ = nullptr;
    size_ = 0;
  }
  void end() {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  void fail() {
    std::lock_guard lk(mu_);
    failed_ = true;
    cv_.notify_all();
  }
  // The whole body; an error once more than cap bytes arrive or the
  // connection ends first.
  Result<std::string> read(size_t cap) {
    std::string body;
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return size_ > 0 || ended_ || failed_ || readerGone_; });
      if (readerGone_) return Error::make("the request body could not be read");
      if (size_ > 0) {
        if (body.size() + size_ > cap) {
          giveUpLocked();
          return Error::make("the request body is larger than 8 MiB");
        }
        body.append(data_, size_);
        size_ = 0;
        cv_.notify_all();
        continue;
      }
      if (failed_) {
        giveUpLocked();
        return Error::make("the request body could not be read");
      }
      return body;
    }
  }
  // The handler is done: whatever still comes is dropped.
  void readerDone() {
    std::lock_guard lk(mu_);
    readerGone_ = true;
    cv_.notify_all();
  }
  bool broken() const {
    std::lock_guard lk(mu_);
    return broken_;
  }

 private:
  void giveUpLocked() {
    broken_ = true;
    readerGone_ = true;
    size_ = 0;
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const char* data_ = nullptr;
  size_t size_ = 0;
  bool ended_ = false, failed_ = false, readerGone_ = false, broken_ = false;
};

}  // namespace

struct Http::Impl {
  std::weak_ptr<Server> owner;
  ConnGuard guard{ConnGuard::Limits{kMaxConnections, std::chrono::seconds(kHeadSeconds)}};

  std::mutex mu;
  std::condition_variable cv;
  int listenFd = -1;
  MHD_Daemon* daemon = nullptr;
  bool stopped = false;   // no new connections
  bool finished = false;  // every connection ends

  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
  }

  // Whether the request carries a credential the server knows.
  bool trusted(const Request& req) {
    auto s = owner.lock();
    if (!s) return false;
    try {
      return s->hasCredential(req);
    } catch (...) {
      return false;
    }
  }

  // One request through the server, never throwing into the library.
  Response handle(const Request& req) {
    auto s = owner.lock();
    if (!s) return plainAnswer(503, "the server is closing");
    try {
      return s->Handle(req);
    } catch (const std::exception& e) {
      return plainAnswer(500, std::string("internal error: ") + e.what());
    } catch (...) {
      return plainAnswer(500, "internal error");
    }
  }
};

namespace {

// One request of a connection (the library's per-request context).
struct Exchange {
  Http::Impl* impl = nullptr;
  std::string target;  // as sent, from the request line
  int fd = -1;
  bool begun = false;
  Request req;
  base::Ctx ctx = base::Context::withCancel(base::Context::background());

  // A request with a body: the worker that runs the handler.
  std::shared_ptr<BodyFeed> feed;
  std::thread worker;
  bool noWorker = false;
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  Response res;
  bool closing = false;  // the request or its answer ends the connection

  void runWorker() {
    Response out = impl->handle(req);
    feed->readerDone();
    impl->guard.handled(fd);
    std::lock_guard lk(mu);
    res = std::move(out);
    answered = true;
    cv.notify_all();
  }
  Response waitForWorker() {
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return answered; });
    }
    worker.join();
    Response out = std::move(res);
    if (feed->broken()) out.set("Connection", "close");
    return out;
  }
  // The request ends, answered or not: its handler is told and waited for.
  ~Exchange() {
    ctx->cancel();
    if (feed) feed->fail();
    if (worker.joinable()) worker.join();
  }
};

// The approximate size of the head as sent: request line and header lines.
size_t headSize(MHD_Connection* c, const Exchange& ex, const char* method, const char* version) {
  size_t n = std::strlen(method) + 1 + ex.target.size() + 1 + std::strlen(version) + 2 + 2;
  MHD_get_connection_values_n(
      c, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char*, size_t keySize, const char*, size_t valueSize) {
        *static_cast<size_t*>(cls) += keySize + 2 + valueSize + 2;
        return MHD_YES;
      },
      &n);
  return n;
}

void readHeaders(MHD_Connection* c, Request& req) {
  MHD_get_connection_values_n(
      c, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value, size_t valueSize) {
        auto* headers = static_cast<Headers*>(cls);
        headers->emplace(std::string(key, keySize), value ? std::string(value, valueSize) : std::string());
        return MHD_YES;
      },
      &req.headers);
}

// A streamed body: the library pulls it from the connection's own thread as
// the client takes it (so a read that waits for bytes blocks only that
// connection) and frees the holder when the answer ends.
ssize_t pullBody(void* cls, uint64_t, char* buf, size_t max) {
  auto* src = static_cast<std::shared_ptr<BodySource>*>(cls);
  try {
    auto n = (*src)->read(buf, max);
    if (!n) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (*n == 0) return MHD_CONTENT_READER_END_OF_STREAM;
    return static_cast<ssize_t>(*n);
  } catch (...) {
    return MHD_CONTENT_READER_END_WITH_ERROR;
  }
}

void dropBody(void* cls) { delete static_cast<std::shared_ptr<BodySource>*>(cls); }

constexpr size_t kStreamBlock = 64 * 1024;

MHD_Result queueAnswer(MHD_Connection* c, const Response& r) {
  MHD_Response* mr = nullptr;
  if (r.stream) {
    auto* holder = new std::shared_ptr<BodySource>(r.stream);
    uint64_t len = r.streamLength >= 0 ? static_cast<uint64_t>(r.streamLength) : MHD_SIZE_UNKNOWN;
    mr = MHD_create_response_from_callback(len, kStreamBlock, &pullBody, holder, &dropBody);
    if (!mr) delete holder;
  } else {
    mr = MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  }
  if (!mr) return MHD_NO;  // no memory: the connection is closed
  // The library writes the length itself (also for HEAD, from the body it
  // then leaves out).
  for (const auto& [k, v] : r.headers)
    if (!equalsNoCase(k, "Content-Length")) MHD_add_response_header(mr, k.c_str(), v.c_str());
  MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), mr);
  MHD_destroy_response(mr);
  return ok;
}

// A handler may have run longer than the idle time; the idle time of the
// connection counts from its answer, not from the last byte it received.
void restartIdleTime(MHD_Connection* c) {
  MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
  MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, static_cast<unsigned>(kIdleSeconds));
}

MHD_Result onAccept(void* cls, const sockaddr*, socklen_t) {
  try {
    return static_cast<Http::Impl*>(cls)->guard.admit() ? MHD_YES : MHD_NO;
  } catch (...) {
    return MHD_NO;
  }
}

void onConnection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
  auto* impl = static_cast<Http::Impl*>(cls);
  int fd = connectionFd(c);
  if (fd < 0) return;
  try {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) impl->guard.add(fd);
    else impl->guard.remove(fd);
  } catch (...) {
  }
}

void* onRequestLine(void* cls, const char* uri, MHD_Connection* c) {
  auto* impl = static_cast<Http::Impl*>(cls);
  try {
    auto* ex = new Exchange;
    ex->impl = impl;
    ex->target = uri ? uri : "";
    ex->fd = connectionFd(c);
    impl->guard.requestStarted(ex->fd);
    return ex;
  } catch (...) {
    return nullptr;
  }
}

void onCompleted(void* cls, MHD_Connection* c, void** reqCls, MHD_RequestTerminationCode code) {
  auto* impl = static_cast<Http::Impl*>(cls);
  auto* ex = static_cast<Exchange*>(*reqCls);
  *reqCls = nullptr;
  bool more = code == MHD_REQUEST_TERMINATED_COMPLETED_OK && ex && !ex->closing;
  delete ex;
  try {
    impl->guard.idle(connectionFd(c), more);
  } catch (...) {
  }
}

// The head is in: the request is made, and a worker started when a body follows.
MHD_Result beginRequest(MHD_Connection* c, Exchange& ex, const char* method, const char* version) {
  Http::Impl& impl = *ex.impl;
  ex.begun = true;
  if (headSize(c, ex, method, version) > kMaxHead) {
    impl.guard.headDone(ex.fd, false);
    ex.closing = true;
    return queueAnswer(c, plainAnswer(431, "request header fields too large"));
  }
  ex.req.method = method;
  splitTarget(ex.target, ex.req);
  readHeaders(c, ex.req);
  ex.req.ctx = ex.ctx;
  // Requests without a credential hold part of the connections only; past
  // that they are turned away before any work is done for them.
  if (!impl.guard.headDone(ex.fd, impl.trusted(ex.req))) {
    ex.closing = true;
    return queueAnswer(c, plainAnswer(503, "the server is busy"));
  }
  if (!announcesBody(ex.req)) return MHD_YES;

  ex.feed = std::make_shared<BodyFeed>();
  ex.req.readBody = [feed = ex.feed](size_t cap) { return feed->read(cap); };
  // Until the whole body is in, the connection waits for it: it can make
  // room for others, and the body has a deadline of its own.
  impl.guard.bodyStarted(ex.fd, ex.ctx);
  try {
    ex.worker = std::thread([&ex] { ex.runWorker(); });
  } catch (const std::system_error&) {
    // No thread for it: the body is read and dropped, and the answer says so.
    ex.noWorker = true;
    ex.feed->readerDone();
    impl.guard.handled(ex.fd);
  }
  return MHD_YES;
}

MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char* version,
                     const char* upload, size_t* uploadSize, void** reqCls) {
  auto* impl = static_cast<Http::Impl*>(cls);
  try {
    auto* ex = static_cast<Exchange*>(*reqCls);
    if (!ex) {  // the request line was not seen (should not happen)
      ex = new Exchange;
      ex->impl = impl;
      ex->target = url ? url : "/";
      ex->fd = connectionFd(c);
      *reqCls = ex;
    }
    if (!ex->begun) return beginRequest(c, *ex, method, version ? version : "");
    if (*uploadSize > 0) {
      if (ex->feed) {
        ex->feed->offer(upload, *uploadSize);
        restartIdleTime(c);  // the handler may have kept it waiting
      }
      *uploadSize = 0;
      return MHD_YES;
    }

    // The whole request is in.
    Response res;
    if (ex->feed) {
      impl->guard.bodyDone(ex->fd);
      ex->feed->end();
      res = ex->noWorker ? plainAnswer(503, "the server is busy") : ex->waitForWorker();
    } else {
      impl->guard.handling(ex->fd, ex->ctx);
      res = impl->handle(ex->req);
    }
    impl->guard.answering(ex->fd);
    restartIdleTime(c);
    ex->closing = wantsClose(ex->req, version ? version : "") || hasToken(res.header("Connection"), "close");
    return queueAnswer(c, res);
  } catch (...) {
    return MHD_NO;  // out of memory or the like: this connection ends
  }
}

}  // namespace

std::shared_ptr<Http> Http::make(const std::shared_ptr<Server>& owner) {
  auto h = std::make_shared<Http>();
  h->impl = std::make_shared<Impl>();
  h->impl->owner = owner;
  return h;
}

Error Http::bind(int port) {
  std::string where = "listen tcp 127.0.0.1:" + std::to_string(port) + ": ";
  if (port < 1 || port > 65535) return Error::make(where + "invalid port");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::make(where + std::strerror(errno));
  // SO_REUSEADDR alone allows a quick restart over old connections; no
  // SO_REUSEPORT, which would let another listener share the port.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, kListenBacklog) != 0) {
    int e = errno;
    ::close(fd);
    return Error::make(where + std::strerror(e));
  }
  std::lock_guard lk(impl->mu);
  if (impl->listenFd >= 0) ::close(impl->listenFd);
  impl->listenFd = fd;
  return {};
}

Error Http::serve() {
  auto keep = impl;  // the connections' threads use it until the daemon has stopped
  std::unique_lock lk(keep->mu);
  if (keep->stopped || keep->finished) return {};
  if (keep->listenFd < 0) return Error::make("the local server is not listening");
  if (auto err = keep->guard.start()) return err;
  Impl* self = keep.get();
  keep->daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC, 0, &onAccept,
      self, &onRequest, self, MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(keep->listenFd),
      MHD_OPTION_CONNECTION_LIMIT, kHardConnectionLimit, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(kIdleSeconds), MHD_OPTION_NOTIFY_CONNECTION,
      &onConnection, self, MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, self, MHD_OPTION_URI_LOG_CALLBACK,
      &onRequestLine, self, MHD_OPTION_END);
  if (!keep->daemon) {
    int e = errno;
    keep->guard.stop();
    return Error::make(std::string("cannot start the local server: ") + std::strerror(e));
  }
  keep->cv.wait(lk, [&] { return keep->finished; });
  MHD_Daemon* d = keep->daemon;
  lk.unlock();
  // Joins every connection's thread; their requests were cancelled before.
  MHD_stop_daemon(d);
  keep->guard.stop();
  lk.lock();
  keep->daemon = nullptr;
  if (keep->listenFd >= 0) ::close(keep->listenFd);
  keep->listenFd = -1;
  return {};
}

void Http::stop() {
  std::lock_guard lk(impl->mu);
  if (impl->stopped) return;
  impl->stopped = true;
  if (impl->daemon) MHD_quiesce_daemon(impl->daemon);
  if (impl->listenFd < 0) return;
  if (impl->daemon) {
    // Stops listening at once (connections in the backlog are refused); the
    // descriptor is closed once the daemon has stopped.
    ::shutdown(impl->listenFd, SHUT_RDWR);
  } else {
    ::close(impl->listenFd);
    impl->listenFd = -1;
  }
}

void Http::finish() {
  std::lock_guard lk(impl->mu);
  impl->finished = true;
  impl->cv.notify_all();
  if (!impl->daemon && impl->listenFd >= 0) {
    ::close(impl->listenFd);
    impl->listenFd = -1;
  }
}

}  // namespace vtl::api
