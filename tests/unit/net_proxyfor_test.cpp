#include <gtest/gtest.h>

#include <map>

#include "internal/model/srcerror.hpp"
#include "internal/net/net.hpp"
#include "support/layers.hpp"


namespace {

struct decisionFixture {
  proxySettings settings;
  sysProxyInfo sys;
  std::map<std::string, std::string> env;
  bool loopback = false;
  int sysReads = 0;

  std::shared_ptr<netState> make() {
    netOptions o;
    o.ProxyLoopback = loopback;
    o.Settings = [this] { return settings; };
    o.ReadSystemProxy = [this] {
      ++sysReads;
      return sys;
    };
    o.Getenv = [this](const char* n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return std::make_shared<netState>(o);
  }
};

std::string choose(netState& n, const std::string& url) {
  auto r = n.proxyFor(url);
  if (!r) return "error: " + r.error().message();
  return r->URL;
}

}  // namespace

TEST(ProxyFor, LoopbackNeverProxied) {
  decisionFixture f;
  f.settings = {"manual", "proxy.example:3128", "", "", ""};
  auto n = f.make();
  for (auto u : {"http://localhost/x", "http://127.0.0.5:8/x", "http://[::1]:80/x", "http://app.localhost/",
                 "http://LOCALHOST./"})
    EXPECT_EQ(choose(*n, u), "") << u;
  EXPECT_EQ(choose(*n, "http://files.example/x"), "http://proxy.example:3128");

  f.loopback = true;
  auto n2 = f.make();
  EXPECT_EQ(choose(*n2, "http://127.0.0.1/x"), "http://proxy.example:3128");
}

TEST(ProxyFor, ManualModes) {
  struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"host:3128", "http://host:3128"},
      {" socks5://s.example:1080 ", "socks5://s.example:1080"},
      {"https://p.example:443", "https://p.example:443"},
      {"http://:3128", "error: invalid proxy address"},
      {"gopher://p.example:70", "error: invalid proxy address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    decisionFixture f;
    f.settings = {"manual", c.url, "", "", ""};
    auto n = f.make();
    EXPECT_EQ(choose(*n, "http://files.example/x"), c.want);
  }
  // The failure reads as a network problem.
  decisionFixture f;
  f.settings = {"manual", "http://:1", "", "", ""};
  auto n = f.make();
  EXPECT_EQ(ErrorCode(asSrcErr(n->proxyFor("http://a.example/").error())), "network");
}

TEST(ProxyFor, ManualCredentialsKeptApart) {
  decisionFixture f;
  f.settings = {"manual", "p.example:8080", "alice", "s3cret", ""};
  auto n = f.make();
  auto r = n->proxyFor("https://files.example/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->URL, "http://p.example:8080");
  EXPECT_EQ(r->User, "alice");
  EXPECT_EQ(r->Pass, "s3cret");
}

TEST(ProxyFor, BypassList) {
  decisionFixture f;
  f.settings = {"manual", "p.example:3128", "", "", "corp.example; *.internal,<local>"};
  auto n = f.make();
  struct {
    const char* url;
    bool direct;
  } cases[] = {
      {"http://corp.example/", true},   {"http://a.b.corp.example/", true},
      {"http://svc.internal/", true},   {"http://intranet/", true},
      {"http://notcorp.example/", false}, {"http://files.example/", false},
      {"http://internal.example/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(choose(*n, c.url).empty(), c.direct) << c.url;
}

TEST(ProxyFor, NoneAndUnknownModes) {
  decisionFixture f;
  f.settings = {"none", "p.example:3128", "", "", ""};
  f.env = {{"HTTP_PROXY", "http://env.example:1"}};
  EXPECT_EQ(choose(*f.make(), "http://files.example/"), "");
  f.settings.Mode = "bogus";  // behaves as "system": the environment decides
  EXPECT_EQ(choose(*f.make(), "http://files.example/"), "http://env.example:1");
}

TEST(ProxyFor, SystemProxy) {
  decisionFixture f;
  f.sys = {true, "h.example:8080", "s.example:8443", "", {"*.skip.example"}};
  auto n = f.make();
  EXPECT_EQ(choose(*n, "http://files.example/"), "http://h.example:8080");
  EXPECT_EQ(choose(*n, "https://files.example/"), "http://s.example:8443");
  EXPECT_EQ(choose(*n, "https://a.skip.example/"), "");

  decisionFixture g;
  g.sys = {true, "", "", "sock.example:1080", {}};
  EXPECT_EQ(choose(*g.make(), "https://files.example/"), "socks5://sock.example:1080");

  decisionFixture h;
  h.sys = {true, "h.example:8080", "", "", {}};
  EXPECT_EQ(choose(*h.make(), "https://files.example/"), "http://h.example:8080");
}

TEST(ProxyFor, SystemProxyIsCachedAndResetRereads) {
  decisionFixture f;
  f.sys = {true, "one.example:1", "", "", {}};
  auto n = f.make();
  EXPECT_EQ(choose(*n, "http://files.example/"), "http://one.example:1");
  f.sys.HTTP = "two.example:2";
  EXPECT_EQ(choose(*n, "http://files.example/"), "http://one.example:1");  // cached
  EXPECT_EQ(f.sysReads, 1);
  n->resetTransport();
  EXPECT_EQ(choose(*n, "http://files.example/"), "http://two.example:2");
  EXPECT_EQ(f.sysReads, 2);
}

TEST(ProxyFor, EnvironmentVariables) {
  struct {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    const char* want;
  } cases[] = {
      {"http upper", {{"HTTP_PROXY", "e.example:3128"}}, "http://f.example/", "http://e.example:3128"},
      {"http lower", {{"http_proxy", "http://l.example:1"}}, "http://f.example/", "http://l.example:1"},
      {"upper wins", {{"HTTP_PROXY", "http://u.example:1"}, {"http_proxy", "http://l.example:1"}}, "http://f.example/", "http://u.example:1"},
      {"https uses https var", {{"HTTP_PROXY", "http://h.example:1"}, {"https_proxy", "http://s.example:2"}}, "https://f.example/", "http://s.example:2"},
      {"https without var", {{"HTTP_PROXY", "http://h.example:1"}}, "https://f.example/", ""},
      {"all_proxy fallback", {{"all_proxy", "socks5://a.example:1080"}}, "https://f.example/", "socks5://a.example:1080"},
      {"no_proxy domain", {{"HTTP_PROXY", "http://h.example:1"}, {"NO_PROXY", "f.example"}}, "http://x.f.example/", ""},
      {"no_proxy dot", {{"HTTP_PROXY", "http://h.example:1"}, {"no_proxy", ".f.example"}}, "http://f.example/", "http://h.example:1"},
      {"no_proxy star", {{"HTTP_PROXY", "http://h.example:1"}, {"NO_PROXY", "*"}}, "http://f.example/", ""},
      {"no_proxy cidr", {{"HTTP_PROXY", "http://h.example:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.2.3.4/", ""},
      {"no_proxy port", {{"HTTP_PROXY", "http://h.example:1"}, {"NO_PROXY", "f.example:8080"}}, "http://f.example/", "http://h.example:1"},
      {"no_proxy list", {{"HTTP_PROXY", "http://h.example:1"}, {"NO_PROXY", "a.example, f.example"}}, "http://f.example/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    decisionFixture f;
    f.env = c.env;
    EXPECT_EQ(choose(*f.make(), c.url), c.want);
  }
  // With ProxyLoopback the environment is never read.
  decisionFixture f;
  f.loopback = true;
  f.env = {{"HTTP_PROXY", "http://h.example:1"}};
  EXPECT_EQ(choose(*f.make(), "http://f.example/"), "");
}

TEST(NetHelpers, SplitListAndLoopback) {
  EXPECT_EQ(splitList(" a,b;;c\n\td  "), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(splitList(" ,; ").empty());
  EXPECT_TRUE(isLoopbackHost("127.255.0.1"));
  EXPECT_TRUE(isLoopbackHost("::1"));
  EXPECT_TRUE(isLoopbackHost("[::1]"));
  EXPECT_TRUE(isLoopbackHost("x.Localhost."));
  EXPECT_FALSE(isLoopbackHost("128.0.0.1"));
  EXPECT_FALSE(isLoopbackHost("localhost.example"));
  EXPECT_FALSE(isLoopbackHost("::2"));
}

TEST(NetHelpers, UrlPieces) {
  auto u = parseURL("HTTP://Me:p%40ss@Files.Example:8080/a/b?q=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "http");
  EXPECT_EQ(u->User, "Me");
  EXPECT_EQ(u->Pass, "p@ss");
  EXPECT_EQ(u->Host, "files.example");
  EXPECT_EQ(u->Port, 8080);
  EXPECT_EQ(u->Path, "/a/b");
  EXPECT_EQ(parseURL("https://x.example")->Port, 443);
  EXPECT_FALSE(parseURL("not a url"));
  EXPECT_EQ(stripUserInfo("http://u:p@h.example/x"), "http://h.example/x");
  EXPECT_EQ(*resolveURL("http://h.example/a/b", "../c?d=1"), "http://h.example/c?d=1");
  EXPECT_EQ(*resolveURL("http://h.example/a", "https://o.example/z"), "https://o.example/z");
}
