// FTP through the proxies the settings name, never around them: the control
// and data connections through a SOCKS5 proxy (with and without its login)
// and through an HTTP proxy's CONNECT tunnels; a login the proxy refuses, a
// proxy asking for one, and a proxy kind that cannot carry FTP are clear,
// fatal errors. Also through the manager, from the settings to the file.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/manager/manager.hpp"
#include "internal/model/srcerror.hpp"
#include "internal/net/net.hpp"
#include "internal/source/ftp.hpp"
#include "support/ftp_server.hpp"
#include "support/layers.hpp"
#include "support/process.hpp"
#include "support/proxy_servers.hpp"
#include "support/tempdir.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;
using vtl::base::Context;

namespace {

// 307,203 bytes, more than four times the 64 KiB buffer used in fetch, so the body takes at least
// five reads. The different ending makes a lost tail show up.
const std::string kFile = std::string(300 << 10, 'f') + "end";

// One FTP server and its directory serve the whole suite through static members, so tests must
// leave both unchanged. What differs between tests is the proxy, and fetch builds a fresh network
// state and source for each call.
class FtpProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::filesystem::create_directories(dir_->file("root"));
    spit(dir_->file("root/f.bin"), kFile);
    server_ = new PyFtpServer();
    // The message is empty when the server started. It is kept so that SetUp can fail each test
    // with the reason.
    startErr_ = server_->start({.Root = dir_->file("root")}, dir_->path()).message();
  }
  static void TearDownTestSuite() {
    // The server goes first because it serves files from that directory.
    delete server_;
    delete dir_;
  }
  void SetUp() override { ASSERT_EQ(startErr_, ""); }

  // The file through the proxy the settings name, or the error's code, fatal
  // mark and message.
  static std::string fetch(const proxySettings& ps) {
    netOptions o;
    o.ProxyLoopback = true;  // the test's servers are all on 127.0.0.1
    o.Settings = [ps] { return ps; };
    // Answers every variable as unset, so proxy variables on the machine running the tests cannot
    // influence the choice.
    o.Getenv = [](const char*) { return std::optional<std::string>(); };
    auto net = std::make_shared<netState>(o);
    ftpOptions fo;
    fo.DialTimeout = 5s;
    fo.ReplyTimeout = 10s;
    // The lambda holds a shared pointer, so the network state lives as long as any copy of these
    // options.
    fo.Proxy = [net](const std::string& url) { return net->proxyFor(url); };
    auto src = ftpSource::make({.URL = server_->url("/f.bin"), .User = "alice", .Pass = "s3cret", .Options = fo});
    if (!src) return "make: " + src.error().message();
    auto r = (*src)->open(Context::background(), 0, 0);
    if (r.Err) {
      const srcError* se = srcOf(r.Err);
      // Gives one string that tests can compare whole, such as "error: proxyauth fatal: ..." for a
      // fatal error. Failures while making the source or reading the body start with "make:" or
      // "read:", so the step that failed stays visible.
      return "error: " + ErrorCode(r.Err) + (se && se->Fatal ? " fatal: " : ": ") + r.Err.message();
    }
    std::string out;
    char buf[65536];
    for (;;) {
      auto n = r.Body->read(buf, sizeof buf);
      if (!n) return "read: " + n.error().message();
      if (*n == 0) break;
      out.append(buf, *n);
    }
    r.Body->close();
    // The content itself is not returned, which keeps a mismatch from printing 300 KB.
    return out == kFile ? "the file" : "other bytes";
  }

  static TempDir* dir_;
  static PyFtpServer* server_;
  static std::string startErr_;
};
TempDir* FtpProxy::dir_ = nullptr;
PyFtpServer* FtpProxy::server_ = nullptr;
std::string FtpProxy::startErr_;

}  // namespace

TEST_F(FtpProxy, BothConnectionsGoThroughTheProxy) {
  Socks5Proxy socks;
  Socks5Proxy socksAuth("su", "sp");
  HttpProxy http;
  HttpProxy httpAuth("pu", "pp");
  const std::string ftpAt = "127.0.0.1:" + std::to_string(server_->port());
  // The login is given in the settings' own fields after the address and not inside the URL. The
  // last case has an address without a scheme, which has to be taken as an HTTP proxy.
  struct {
    const char* what;
    proxySettings ps;
    LoopbackProxy* proxy;
  } cases[] = {
      {"socks5", {"manual", socks.url(), "", "", ""}, &socks},
      {"socks5 without a scheme name's h", {"manual", "socks5h://127.0.0.1:" + std::to_string(socks.port()), "", "", ""}, &socks},
      {"socks5 with its login", {"manual", socksAuth.url(), "su", "sp", ""}, &socksAuth},
      {"http by CONNECT", {"manual", http.url(), "", "", ""}, &http},
      {"http by CONNECT with its login", {"manual", "127.0.0.1:" + std::to_string(httpAuth.port()), "pu", "pp", ""},
       &httpAuth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first two cases share one proxy, so its counters are compared before and after: the
    // first takes its tunnels from 0 to 2, the second from 2 to 4.
    ProxyStats before = c.proxy->stats();
    EXPECT_EQ(fetch(c.ps), "the file");
    ProxyStats after = c.proxy->stats();
    EXPECT_EQ(after.tunnels, before.tunnels + 2) << "the control and the data connection";
    ASSERT_GE(after.targets.size(), 2u);
    // The control connection is opened first, so it is the second to last target. The data port is
    // chosen by the server for each transfer, so only its host can be checked.
    EXPECT_EQ(after.targets[after.targets.size() - 2], ftpAt);
    EXPECT_EQ(after.targets.back().rfind("127.0.0.1:", 0), 0u) << "the data port on the same host";
    EXPECT_EQ(after.authFailures, before.authFailures);
  }
  EXPECT_EQ(socksAuth.stats().lastUser, "su");
}

TEST_F(FtpProxy, WhatTheProxyRefusesIsToldNeverGoneAround) {
  Socks5Proxy socksAuth("su", "sp");
  HttpProxy httpAuth("pu", "pp");
  // The texts are what fetch returns, so they pin the code, the fatal mark and the message
  // together. The https case points at a working HTTP proxy and is refused because of its scheme
  // alone.
  struct {
    const char* what;
    proxySettings ps;
    std::string want;
  } cases[] = {
      {"socks5, wrong password", {"manual", socksAuth.url(), "su", "wrong", ""},
       "error: proxyauth fatal: the proxy refused the user name or password"},
      {"socks5, no login given", {"manual", socksAuth.url(), "", "", ""},
       "error: proxyauth fatal: the proxy asks for a user name and password"},
      {"http, wrong password", {"manual", httpAuth.url(), "pu", "wrong", ""},
       "error: proxyauth fatal: the proxy asks for a user name and password (HTTP 407)"},
      {"an https proxy", {"manual", "https://127.0.0.1:" + std::to_string(httpAuth.port()), "", "", ""},
       "error: proxy fatal: the proxy does not let this connection through: a plain connection cannot go through an "
       "https proxy; use an http or socks5 proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fetch(c.ps), c.want);
  }
  // No tunnel was opened in any of the cases, so the refusals came before a connection to the FTP
  // server was made through these proxies.
  EXPECT_EQ(socksAuth.stats().tunnels, 0);
  EXPECT_EQ(httpAuth.stats().tunnels, 0);
  // With no proxy chosen, FTP goes direct as before.
  EXPECT_EQ(fetch({"none", "", "", "", ""}), "the file");
}

// From the settings to the finished file: the manager hands FTP downloads
// the same proxy decision as HTTP ones.
TEST_F(FtpProxy, TheManagersFtpDownloadsUseTheSettingsProxy) {
  Socks5Proxy socks;
  TempDir data;
  manager::Options o;
  o.DataDir = data.path();
  o.NoAutoResume = true;
  o.ProxyLoopback = true;
  auto made = manager::Manager::NewManager(o);
  ASSERT_TRUE(made) << made.error().message();
  auto m = *made;
  // A copy of the current settings is changed and handed back, so the fields not touched here keep
  // their values. This happens before Add, so the download starts with the proxy already chosen.
  Settings s = *m->settings();
  s.DefaultDir = data.file("out");
  s.Categories.clear();
  s.Proxy.Mode = "manual";
  s.Proxy.URL = socks.url();
  ASSERT_FALSE(m->SetSettings(s));
  AddRequest r;
  r.URL = server_->url("/f.bin");
  r.User = "alice";
  r.Pass = "s3cret";
  r.Start = true;
  auto v = m->Add(r);
  ASSERT_TRUE(v) << v.error().message();
  std::string status;
  // Both final states end the wait, so a failed download is reported at once with its error
  // instead of after 30 seconds. A download that cannot be read leaves the status empty and the
  // wait goes on.
  ASSERT_TRUE(eventually([&] {
    auto d = m->Get(v->d.ID);
    status = d ? d->Status : "";
    return status == "completed" || status == "error";
  }, 30s));
  EXPECT_EQ(status, "completed") << m->Get(v->d.ID)->Err;
  // One FTP open takes two tunnels, control and data. The manager may open the file more than
  // once, so this is a lower bound.
  EXPECT_GE(socks.stats().tunnels, 2);
  auto view = m->ViewOf(v->d.ID);
  ASSERT_TRUE(view);
  // Compared inside EXPECT_TRUE so that a failure prints the path and not both contents.
  EXPECT_TRUE(slurp(view->Path) == kFile) << view->Path;
  m->Close();
}
