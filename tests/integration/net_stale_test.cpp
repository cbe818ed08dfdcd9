// Pooled connections the server has given up on must not fail a request.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "internal/model/srcerror.hpp"
#include "internal/net/net.hpp"
#include "support/http_server.hpp"
#include "support/layers.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;
using vtl::base::Context;

namespace {

Reply rawReply(std::string bytes) {
  Reply r;
  r.raw = std::move(bytes);
  return r;
}

Reply okReply() {
  Reply r;
  r.body = "ok";
  return r;
}

// Answers the first request of each TCP connection with `first` and every
// later request on that connection with `later`.
class perConnection {
 public:
  perConnection(Reply first, Reply later) : first_(std::move(first)), later_(std::move(later)) {}
  Reply operator()(const Request& req) {
    std::lock_guard lk(mu_);
    return seen_[req.connId]++ == 0 ? first_ : later_;
  }

 private:
  Reply first_, later_;
  std::mutex mu_;
  std::map<int64_t, int> seen_;
};

class NetStaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    netOptions o;
    o.HeaderTimeout = 5s;
    o.Settings = [] { return proxySettings{"none", "", "", "", ""}; };
    net = std::make_shared<netState>(o);
    client = net->newClient();
  }

  void serve(Reply first, Reply later) {
    auto h = std::make_shared<perConnection>(std::move(first), std::move(later));
    srv.handle("/x", [h](const Request& r) { return (*h)(r); });
  }

  // The whole body, or "error <code>" (the error kept in lastErr).
  std::string fetch() {
    auto r = client->get(Context::background(), {.URL = srv.url("/x"), .Headers = {}});
    if (!r) {
      lastErr = r.error();
      return "error " + ErrorCode(r.error());
    }
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = r->Body->read(buf, sizeof buf);
      if (!n) {
        lastErr = n.error();
        return "error " + ErrorCode(n.error());
      }
      if (*n == 0) break;
      out.append(buf, *n);
    }
    r->Body->close();
    return out;
  }

  HttpTestServer srv;
  std::shared_ptr<netState> net;
  std::shared_ptr<httpClient> client;
  vtl::base::Error lastErr;
};

TEST_F(NetStaleTest, SecondRequestOnStaleConnection) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct {
    const char* name;
    Reply first, later;
    const char* want;  // body of the second fetch, or "error <code>"
    int64_t requests;  // requests the server saw in all; -1: not checked
    int64_t connections;
  } cases[] = {
      // Bytes left over from an earlier answer come before the real one.
      {"stray bytes", okReply(), rawReply("error" + ok), "ok", 3, 2},
      {"closed without an answer", okReply(), rawReply(""), "ok", 3, 2},
      // Closed right after the answer without saying so: the parked
      // connection is dead when the next request takes it.
      {"closed after the answer", rawReply(ok), rawReply(ok), "ok", -1, 2},
      // Part of the answer arrived: not sent again.
      {"answer cut short", okReply(), rawReply("HTTP/1.1 200 OK\r\nContent-Le"), "error network", 2, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.resetStats();
    client = net->newClient();
    serve(c.first, c.later);
    ASSERT_EQ(fetch(), "ok");
    ASSERT_EQ(net->idleConnections(), 1);  // the next request takes the parked one
    EXPECT_EQ(fetch(), c.want) << lastErr.message();
    if (c.requests >= 0) {
      EXPECT_EQ(srv.stats().requests, c.requests);
    }
    EXPECT_EQ(srv.stats().connections, c.connections);
    net->resetTransport();  // no connection carries over to the next case
  }
}

// A reader that asks to be woken only for large blocks gets every byte, also
// when fewer are left than it asked for, and leaves the connection in a state
// where the next short answer on it is read at once.
TEST_F(NetStaleTest, WakeThresholdLeavesThePooledConnectionUsable) {
  Reply big;
  big.body = std::string(300000, 'x');
  serve(big, okReply());
  auto ctx = Context::withTimeout(Context::background(), 20s);  // a stall fails instead of hanging
  auto r = client->get(ctx, {.URL = srv.url("/x"), .Headers = {}});
  ASSERT_TRUE(r) << r.error().message();
  std::string out;
  std::vector<char> buf(1 << 20);
  for (;;) {
    EXPECT_TRUE(r->Body->wakeAt(1 << 20));  // more than the body has: the quiet poll lets it go
    auto n = r->Body->read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  r->Body->close();
  EXPECT_EQ(out.size(), 300000u);
  ASSERT_EQ(net->idleConnections(), 1);
  auto r2 = client->get(ctx, {.URL = srv.url("/x"), .Headers = {}});
  ASSERT_TRUE(r2) << r2.error().message();
  char small[16];
  auto n = r2->Body->read(small, sizeof small);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(small, *n), "ok");
  r2->Body->close();
  EXPECT_EQ(srv.stats().connections, 1);
}

TEST_F(NetStaleTest, GarbageOnNewConnectionIsAServerFault) {
  serve(rawReply("not http at all\r\n\r\n"), okReply());
  EXPECT_EQ(fetch(), "error network");
  const srcError* s = srcOf(lastErr);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->Fatal);
  EXPECT_EQ(srv.stats().requests, 1);  // a new connection is never tried twice
}

}  // namespace
