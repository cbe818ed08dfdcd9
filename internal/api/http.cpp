// cpp-httplib as the transport: every request, whatever its method or path,
// is turned into a Request for Server::Handle, so routing and access rules
// live in one place. httplib's own router only serves to reach that entry.
#include "internal/api/http.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace vtl::api {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace {

// One thread per connection: a pool would let idle keep-alive connections
// (the interface polls, the extension waits) starve new requests. Threads of
// connections still open at shutdown keep the httplib server alive until
// their client goes away or the idle time-out ends them.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::weak_ptr<httplib::Server> srv) : srv_(std::move(srv)) {}
  void enqueue(std::function<void()> fn) override {
    auto keep = srv_.lock();
    std::thread([keep, fn = std::move(fn)] { fn(); }).detach();
  }
  void shutdown() override {}

 private:
  std::weak_ptr<httplib::Server> srv_;
};

Request toRequest(const httplib::Request& hr) {
  Request r;
  r.method = hr.method;
  r.path = hr.path;
  for (const auto& [k, v] : hr.params) r.query.emplace(k, v);
  for (const auto& [k, v] : hr.headers) r.headers.emplace(k, v);
  return r;
}

void fromResponse(const Response& r, httplib::Response& hr) {
  hr.status = r.status;
  // httplib writes the length itself (also for HEAD, from the body it then
  // leaves out).
  const std::string length = "Content-Length";
  for (const auto& [k, v] : r.headers) {
    bool isLength = !CaseLess()(k, length) && !CaseLess()(length, k);
    if (!isLength) hr.set_header(k, v);
  }
  hr.body = r.body;
}

bool announcesBody(const httplib::Request& hr) {
  if (hr.has_header("Transfer-Encoding")) return true;
  return hr.has_header("Content-Length") && hr.get_header_value("Content-Length") != "0";
}

}  // namespace

struct Http::Impl {
  std::shared_ptr<httplib::Server> srv = std::make_shared<httplib::Server>();
  std::mutex mu;
  bool serving = false;
  bool everServed = false;
  bool stopped = false;
};

std::shared_ptr<Http> Http::make(const std::shared_ptr<Server>& owner) {
  auto h = std::make_shared<Http>();
  h->impl = std::make_shared<Impl>();
  auto& srv = *h->impl->srv;
  std::weak_ptr<Server> weak = owner;
  std::weak_ptr<httplib::Server> weakSrv = h->impl->srv;

  srv.new_task_queue = [weakSrv] { return new ThreadPerConnection(weakSrv); };
  srv.set_address_family(AF_INET);
  // httplib's default adds SO_REUSEPORT, which lets a second listener (another
  // copy, or any program of this user) share the port and take requests.
  // SO_REUSEADDR alone still allows a quick restart over old connections.
  srv.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Small JSON answers on kept-alive connections would otherwise wait for
  // delayed ACKs (about 40 ms per request with Nagle's algorithm on).
  srv.set_tcp_nodelay(true);
  srv.set_read_timeout(15, 0);
  srv.set_keep_alive_timeout(120);
  srv.set_keep_alive_max_count(1u << 30);
  srv.set_payload_max_length(kMaxBody);

  // Methods without a body (GET, HEAD, OPTIONS and the unusual ones) are
  // answered here, before httplib's router.
  srv.set_pre_routing_handler([weak](const httplib::Request& hr, httplib::Response& res) {
    const std::string& m = hr.method;
    if (m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE")
      return httplib::Server::HandlerResponse::Unhandled;
    auto s = weak.lock();
    if (!s) {
      res.status = 503;
      return httplib::Server::HandlerResponse::Handled;
    }
    // Answers are whole; a Range header must not cut them.
    const_cast<httplib::Request&>(hr).ranges.clear();
    fromResponse(s->Handle(toRequest(hr)), res);
    return httplib::Server::HandlerResponse::Handled;
  });

  // Methods with a body: the body is read only when an endpoint decodes it,
  // through the cap.
  httplib::Server::HandlerWithContentReader withBody =
      [weak](const httplib::Request& hr, httplib::Response& res, const httplib::ContentReader& reader) {
        auto s = weak.lock();
        if (!s) {
          res.status = 503;
          return;
        }
        const_cast<httplib::Request&>(hr).ranges.clear();
        Request req = toRequest(hr);
        bool announced = announcesBody(hr);
        bool used = false;
        bool broken = false;
        req.readBody = [&](std::size_t cap) -> Result<std::string> {
          used = true;
          std::string body;
          if (!announced) return body;
          bool over = false;
          bool ok = reader([&](const char* data, size_t n) {
            if (body.size() + n > cap) {
              over = true;
              return false;
            }
            body.append(data, n);
            return true;
          });
          if (!ok) broken = true;
          if (over || (!ok && hr.get_header_value<uint64_t>("Content-Length") > cap))
            return Error::make("the request body is larger than 8 MiB");
          if (!ok) return Error::make("the request body could not be read");
          return body;
        };
        Response out = s->Handle(req);
        if (!used && announced) {
          // Read what the endpoint left, so the connection can carry the next
          // request; a multipart body is not read at all.
          if (hr.is_multipart_form_data()) broken = true;
          else if (!reader([](const char*, size_t) { return true; })) broken = true;
        }
        if (broken) out.set("Connection", "close");
        fromResponse(out, res);
      };
  srv.Post(".*", withBody);
  srv.Put(".*", withBody);
  srv.Patch(".*", withBody);
  srv.Delete(".*", withBody);
  return h;
}

Error Http::bind(int port) {
  errno = 0;
  if (impl->srv->bind_to_port("127.0.0.1", port)) return {};
  int e = errno;
  std::string why = e ? std::strerror(e) : "cannot listen";
  return Error::make("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + why);
}

Error Http::serve() {
  {
    std::lock_guard lk(impl->mu);
    if (impl->stopped) return {};
    impl->serving = true;
    impl->everServed = true;
  }
  bool ok = impl->srv->listen_after_bind();
  {
    std::lock_guard lk(impl->mu);
    impl->serving = false;
  }
  return ok ? Error() : Error::make("accepting connections failed");
}

void Http::stop() {
  bool served;
  {
    std::lock_guard lk(impl->mu);
    if (impl->stopped) return;
    impl->stopped = true;
    served = impl->everServed;
  }
  auto& srv = *impl->srv;
  auto limit = std::chrono::steady_clock::now() + 2s;
  if (!served) {
    // httplib closes a bound listener only once it listens: let it listen
    // for a moment so the port is given back.
    std::atomic<bool> ended{false};
    std::thread t([&srv, &ended] {
      srv.listen_after_bind();
      ended = true;
    });
    while (!srv.is_running() && !ended) std::this_thread::sleep_for(1ms);
    srv.stop();
    t.join();
    return;
  }
  // serve may be entering httplib's loop right now; stop takes only once it runs.
  for (;;) {
    if (srv.is_running()) {
      srv.stop();
      return;
    }
    {
      std::lock_guard lk(impl->mu);
      if (!impl->serving) return;
    }
    if (std::chrono::steady_clock::now() >= limit) return;
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace vtl::api
