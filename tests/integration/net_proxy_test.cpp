/*
 * Downloads from a local HTTP server through local HTTP and SOCKS5 proxies, and directly, then
 * reads the counters of both ends to see which way the bytes went. The fixture builds a netState
 * whose settings, clock and environment are callbacks, so a test can change the proxy or the time
 * under a netState already in use. A test adds its resource, publishes settings, then fetches; a
 * change of settings alone steers later requests, while resetTransport also empties the idle pool.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/source/httpsrc.hpp"
#include "support/http_server.hpp"
#include "support/layers.hpp"
#include "support/proxy_servers.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;
using vtl::base::Context;

namespace {

// Settings the test changes while clients run, read like the manager's
// published snapshot.
struct liveSettings {
  std::mutex mu;
  proxySettings cur{"none", "", "", "", ""};
  void set(proxySettings p) {
    std::lock_guard lk(mu);
    cur = std::move(p);
  }
  proxySettings get() {
    std::lock_guard lk(mu);
    // The copy is made while the lock is held, so a caller cannot get one proxy's URL with
    // another's login.
    return cur;
  }
};

class NetProxyTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture, so the result must not outlive it. Tests keep it in a local
  // of the test body, which is destroyed first.
  std::shared_ptr<netState> make(bool proxyLoopback, std::chrono::milliseconds idleFor = 60s) {
    netOptions o;
    o.ProxyLoopback = proxyLoopback;
    o.IdleConnTimeout = idleFor;
    o.Now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(elapsedMs.load())); };
    o.HeaderTimeout = 5s;
    o.Settings = [this] { return settings.get(); };
    // Each variable reads as unset, so proxy variables on the machine running the test cannot
    // change a result through this hook.
    o.Getenv = [](const char*) { return std::optional<std::string>(); };
    return std::make_shared<netState>(o);
  }

  // Opens the whole file and returns its bytes, or the error's code.
  std::string fetch(netState& net, const std::string& url) {
    httpSource::config c;
    // Connections are reused across calls despite the new client, because the idle pool belongs to
    // net.
    c.Client = net.newClient();
    c.URL = url;
    httpSource src(std::move(c));
    auto r = src.open(Context::background(), 0, 0);
    if (r.Err) return "error: " + ErrorCode(r.Err) + ": " + r.Err.message();
    std::string out;
    char buf[8192];
    for (;;) {
      auto n = r.Body->read(buf, sizeof buf);
      // A failed read discards what was gathered, so a cut-off body cannot pass for a short one.
      if (!n) return "error: " + ErrorCode(n.error());
      if (*n == 0) break;
      out.append(buf, *n);
    }
    r.Body->close();
    return out;
  }

  HttpTestServer srv;
  liveSettings settings;
  std::atomic<std::int64_t> elapsedMs{0};  // the idle pool's clock: moves only when told
};

TEST_F(NetProxyTest, ManualProxiesCarryTheRequest) {
  srv.add("/f", Resource::bytes("through the proxy"));
  HttpProxy http;
  HttpProxy httpAuth("pu", "pp");
  Socks5Proxy socks;
  Socks5Proxy socksAuth("su", "sp");
  struct {
    const char* name;
    std::string proxyURL;
    std::string user, pass;
    // Reads the proxy this row uses. The first two rows share one, so the loop compares with the
    // counts before the fetch: the second row takes forwarded from 1 to 2.
    std::function<ProxyStats()> stats;
    bool tunnel;
  } cases[] = {
      {"http", http.url(), "", "", [&] { return http.stats(); }, false},
      {"http without scheme", "127.0.0.1:" + std::to_string(http.port()), "", "", [&] { return http.stats(); }, false},
      {"http with login", httpAuth.url(), "pu", "pp", [&] { return httpAuth.stats(); }, false},
      {"socks5", socks.url(), "", "", [&] { return socks.stats(); }, true},
      {"socks5 with login", socksAuth.url(), "su", "sp", [&] { return socksAuth.stats(); }, true},
  };
  auto net = make(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyStats before = c.stats();
    // No reset between rows: a connection kept from the previous row's proxy must not serve this
    // one, or this proxy's count would not rise.
    settings.set({"manual", c.proxyURL, c.user, c.pass, ""});
    EXPECT_EQ(fetch(*net, srv.url("/f")), "through the proxy");
    ProxyStats after = c.stats();
    if (c.tunnel) {
      EXPECT_EQ(after.tunnels, before.tunnels + 1);
    }
    else EXPECT_EQ(after.forwarded, before.forwarded + 1);
    ASSERT_FALSE(after.targets.empty());
    EXPECT_EQ(after.targets.back(), "127.0.0.1:" + std::to_string(srv.port()));
    EXPECT_EQ(after.authFailures, 0);
  }
  EXPECT_EQ(socksAuth.stats().lastUser, "su");
}

TEST_F(NetProxyTest, SocksResolvesNamesAtTheProxy) {
  srv.add("/f", Resource::bytes("named"));
  Socks5Proxy socks;
  settings.set({"manual", socks.url(), "", "", ""});
  auto net = make(true);
  EXPECT_EQ(fetch(*net, "http://localhost:" + std::to_string(srv.port()) + "/f"), "named");
  ASSERT_FALSE(socks.stats().targets.empty());
  EXPECT_EQ(socks.stats().targets.back(), "localhost:" + std::to_string(srv.port()));
}

// The proxy's login troubles are told as the proxy's, and are fatal: a
// retry would only be refused again.
TEST_F(NetProxyTest, WrongProxyLoginIsTheProxysAuthError) {
  srv.add("/f", Resource::bytes("x"));
  HttpProxy proxy("pu", "pp");
  Socks5Proxy socks("su", "sp");
  auto net = make(true);
  struct {
    proxySettings ps;
    std::string want;
  } cases[] = {
      {{"manual", proxy.url(), "pu", "wrong", ""},
       "error: proxyauth: the proxy asks for a user name and password (HTTP 407)"},
      {{"manual", socks.url(), "su", "wrong", ""}, "error: proxyauth: the proxy refused the user name or password"},
      {{"manual", socks.url(), "", "", ""}, "error: proxyauth: the proxy asks for a user name and password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ps.URL + " " + c.ps.Pass);
    settings.set(c.ps);
    EXPECT_EQ(fetch(*net, srv.url("/f")), c.want);
    // Opened again because fetch flattens the error to text, and the Fatal flag can only be read
    // from the error itself.
    httpSource::config hc;
    hc.Client = net->newClient();
    hc.URL = srv.url("/f");
    httpSource src(std::move(hc));
    auto r = src.open(Context::background(), 0, 0);
    ASSERT_TRUE(r.Err);
    ASSERT_TRUE(srcOf(r.Err));
    EXPECT_TRUE(srcOf(r.Err)->Fatal) << "not a network error retried again and again";
  }
  EXPECT_GE(proxy.stats().authFailures, 1);
  EXPECT_GE(socks.stats().authFailures, 1);
  // A refused login must not fall back to a direct connection.
  EXPECT_EQ(srv.stats().requests, 0);
}

TEST_F(NetProxyTest, BypassedAndLoopbackHostsGoDirect) {
  srv.add("/f", Resource::bytes("direct"));
  HttpProxy proxy;
  auto net = make(true);
  // Loopback proxying is on here, so only the second entry of the bypass list can keep the request
  // away from the proxy.
  settings.set({"manual", proxy.url(), "", "", "example.com;127.0.0.1"});
  EXPECT_EQ(fetch(*net, srv.url("/f")), "direct");
  EXPECT_EQ(proxy.stats().connections, 0);

  // Without ProxyLoopback a loopback address never uses the proxy.
  settings.set({"manual", proxy.url(), "", "", ""});
  // Needs a second netState, since ProxyLoopback is an option given at construction. The bypass
  // list is now empty, leaving the loopback rule alone to decide.
  auto plain = make(false);
  EXPECT_EQ(fetch(*plain, srv.url("/f")), "direct");
  EXPECT_EQ(proxy.stats().connections, 0);
}

TEST_F(NetProxyTest, InvalidProxyAddressFailsTheRequest) {
  srv.add("/f", Resource::bytes("x"));
  // A port without a host. The request must fail rather than go direct, hence no requests at the
  // server.
  settings.set({"manual", "http://:3128", "", "", ""});
  auto net = make(true);
  EXPECT_EQ(fetch(*net, srv.url("/f")), "error: network: connection problem: invalid proxy address");
  EXPECT_EQ(srv.stats().requests, 0);
}

TEST_F(NetProxyTest, ResetSwitchesNewConnectionsOnly) {
  Content c = Resource::pattern(400000, 2);
  srv.add("/big", c);
  srv.add("/small", Resource::bytes("s"));
  HttpProxy a, b;
  settings.set({"manual", a.url(), "", "", ""});
  auto net = make(true);

  httpSource::config cfg;
  cfg.Client = net->newClient();
  cfg.URL = srv.url("/big");
  httpSource src(cfg);
  auto running = src.open(Context::background(), 0, 0);
  ASSERT_FALSE(running.Err) << running.Err.message();
  std::string got;
  char buf[4096];
  // Takes at most 4096 of the 400000 bytes, so the transfer is still unfinished when the proxy
  // changes.
  auto n = running.Body->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  got.append(buf, *n);

  settings.set({"manual", b.url(), "", "", ""});
  net->resetTransport();
  EXPECT_EQ(fetch(*net, srv.url("/small")), "s");
  EXPECT_EQ(b.stats().forwarded, 1);

  // The transfer that was running keeps its connection through a.
  for (;;) {
    auto k = running.Body->read(buf, sizeof buf);
    ASSERT_TRUE(k) << k.error().message();
    if (*k == 0) break;
    got.append(buf, *k);
  }
  running.Body->close();
  EXPECT_EQ(got, c.all());
  // Still one: the rest of the body came over the first request, not from a second one through a.
  EXPECT_EQ(a.stats().forwarded, 1);
}

TEST_F(NetProxyTest, IdleConnectionsAreReusedAndDroppedOnReset) {
  srv.add("/f", Resource::bytes("again"));
  settings.set({"none", "", "", "", ""});
  auto net = make(false);
  EXPECT_EQ(fetch(*net, srv.url("/f")), "again");
  EXPECT_EQ(fetch(*net, srv.url("/f")), "again");
  EXPECT_EQ(srv.stats().connections, 1);
  EXPECT_EQ(net->idleConnections(), 1);
  net->resetTransport();
  EXPECT_EQ(net->idleConnections(), 0);
  EXPECT_EQ(fetch(*net, srv.url("/f")), "again");
  // The count covers the whole test: one connection shared by the first two fetches, one made
  // after the reset.
  EXPECT_EQ(srv.stats().connections, 2);
}

// A parked connection is closed once it has been idle too long, also when no
// request comes to sweep the pool.
TEST_F(NetProxyTest, ExpiredIdleConnectionsAreClosedWithoutFurtherUse) {
  srv.add("/f", Resource::bytes("once"));
  settings.set({"none", "", "", "", ""});
  auto net = make(false, 100ms);
  EXPECT_EQ(fetch(*net, srv.url("/f")), "once");
  // The connection was parked at clock 0 with a limit of 100 ms. At 100 its age equals the limit
  // and it stays; at 101 it is over and goes.
  elapsedMs += 100;
  net->closeExpiredIdle();
  EXPECT_EQ(net->idleConnections(), 1) << "an idle connection of exactly the limit's age stays";
  elapsedMs += 1;
  net->closeExpiredIdle();
  EXPECT_EQ(net->idleConnections(), 0);
  EXPECT_EQ(fetch(*net, srv.url("/f")), "once");
  EXPECT_EQ(srv.stats().connections, 2);
}

}  // namespace
