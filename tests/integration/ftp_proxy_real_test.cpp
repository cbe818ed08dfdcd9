// FTP and HTTP through real proxies on 127.0.0.1: squid (an HTTP proxy,
// with and without its login, with CONNECT to the FTP ports allowed or only
// to 443 as it ships) and dante (a SOCKS5 proxy, with a rule that blocks
// the FTP server). What the proxy refuses is a clear, fatal error and
// nothing goes around it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/model/srcerror.hpp"
#include "internal/net/net.hpp"
#include "internal/source/ftp.hpp"
#include "internal/source/httpsrc.hpp"
#include "support/api_env.hpp"
#include "support/ftp_server.hpp"
#include "support/http_server.hpp"
#include "support/layers.hpp"
#include "support/process.hpp"
#include "support/tcp_fixture.hpp"
#include "support/tempdir.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;
using vtl::base::Context;

namespace {

const std::string kFile = std::string(200 << 10, 'r') + "end";

// A proxy program on a port of its own, started over a config file and
// stopped with the test; skipped when the program is not installed.
struct RealProxy {
  TempDir dir;
  int port = freePort();
  std::unique_ptr<Child> child;
  std::string why;  // why it did not start

  RealProxy() {
    // The proxies give up root for an account of their own, which writes
    // its logs here.
    ::chmod(dir.path().c_str(), 0777);
  }
  bool start(const std::string& program, std::vector<std::string> args) {
    if (::access(program.c_str(), X_OK) != 0) {
      why = program + " is not installed";
      return false;
    }
    child = std::make_unique<Child>(program, args, std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/bin"}, dir.path());
    bool up = eventually([&] {
      int fd = connectLoopback(port);
      if (fd < 0) return false;
      ::close(fd);
      return true;
    }, 20s);
    if (!up) why = program + " did not start: " + child->err();
    return up;
  }
  ~RealProxy() {
    if (child && child->running()) {
      child->signal(SIGTERM);
      child->wait(10s);
    }
  }
};

// squid answering on its port; login "pu"/"pp" when withLogin; CONNECT to
// any port above 1023 and to ftpPort when openConnect, else only to 443.
bool startSquid(RealProxy& p, bool withLogin, bool openConnect, int ftpPort) {
  std::string d = p.dir.path();
  spit(d + "/passwd", "pu:$1$vtltest$9u4cGj8o9ESLm5MLC30vP.\n");
  ::chmod((d + "/passwd").c_str(), 0644);
  std::string conf = "http_port 127.0.0.1:" + std::to_string(p.port) + "\n" + "pid_filename " + d +
                     "/squid.pid\ncache_log " + d + "/cache.log\naccess_log none\ncache deny all\n"
                     "cache_mem 8 MB\ncoredump_dir " + d + "\nshutdown_lifetime 0 seconds\n"
                     "acl SSL_ports port 443\nacl open_ports port 1024-65535 " + std::to_string(ftpPort) + "\n";
  conf += openConnect ? "http_access deny CONNECT !open_ports\n" : "http_access deny CONNECT !SSL_ports\n";
  if (withLogin) {
    conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d + "/passwd\n"
            "acl authed proxy_auth REQUIRED\nhttp_access allow authed\n";
  } else {
    conf += "http_access allow all\n";
  }
  conf += "http_access deny all\n";
  spit(d + "/squid.conf", conf);
  return p.start("/usr/sbin/squid", {"-N", "-f", d + "/squid.conf"});
}

// dante passing everything but connections to blockedPort (0: none).
bool startDante(RealProxy& p, int blockedPort) {
  std::string d = p.dir.path();
  std::string conf = "logoutput: " + d + "/sockd.log\ninternal: 127.0.0.1 port = " + std::to_string(p.port) +
                     "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                     "user.privileged: root\nuser.unprivileged: nobody\n"
                     "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  if (blockedPort > 0)
    conf += "socks block { from: 0.0.0.0/0 to: 127.0.0.1/32 port = " + std::to_string(blockedPort) + " }\n";
  conf += "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  spit(d + "/sockd.conf", conf);
  return p.start("/usr/sbin/danted", {"-f", d + "/sockd.conf"});
}

std::shared_ptr<netState> netFor(const proxySettings& ps) {
  netOptions o;
  o.ProxyLoopback = true;  // everything here is on 127.0.0.1
  o.Settings = [ps] { return ps; };
  o.Getenv = [](const char*) { return std::optional<std::string>(); };
  return std::make_shared<netState>(o);
}

// The whole body, or the error's code, fatal mark and message.
std::string drain(openResult r) {
  if (r.Err) {
    const srcError* se = srcOf(r.Err);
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
  return out == kFile ? "the file" : "other bytes (" + std::to_string(out.size()) + ")";
}

class RealProxies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::filesystem::create_directories(dir_->file("root"));
    spit(dir_->file("root/f.bin"), kFile);
    ftp_ = new PyFtpServer();
    startErr_ = ftp_->start({.Root = dir_->file("root")}, dir_->path()).message();
  }
  static void TearDownTestSuite() {
    delete ftp_;
    delete dir_;
  }
  void SetUp() override { ASSERT_EQ(startErr_, ""); }

  static std::string ftp(const proxySettings& ps) {
    auto net = netFor(ps);
    ftpOptions fo;
    fo.DialTimeout = 10s;
    fo.ReplyTimeout = 10s;
    fo.Proxy = [net](const std::string& url) { return net->proxyFor(url); };
    auto src = ftpSource::make({.URL = ftp_->url("/f.bin"), .User = "alice", .Pass = "s3cret", .Options = fo});
    if (!src) return "make: " + src.error().message();
    return drain((*src)->open(Context::background(), 0, 0));
  }

  static TempDir* dir_;
  static PyFtpServer* ftp_;
  static std::string startErr_;
};
TempDir* RealProxies::dir_ = nullptr;
PyFtpServer* RealProxies::ftp_ = nullptr;
std::string RealProxies::startErr_;

}  // namespace

TEST_F(RealProxies, SquidCarriesFtpByConnectWhereItAllowsItAndSaysNoOtherwise) {
  RealProxy open, shipped, login;
  ASSERT_TRUE(startSquid(open, false, true, ftp_->port())) << open.why;
  ASSERT_TRUE(startSquid(shipped, false, false, ftp_->port())) << shipped.why;
  ASSERT_TRUE(startSquid(login, true, true, ftp_->port())) << login.why;
  auto at = [](const RealProxy& p) { return "http://127.0.0.1:" + std::to_string(p.port); };

  EXPECT_EQ(ftp({"manual", at(open), "", "", ""}), "the file");
  // As it ships, squid tunnels to port 443 only: a clear refusal, not a
  // connection straight to the server.
  EXPECT_EQ(ftp({"manual", at(shipped), "", "", ""}),
            "error: proxy fatal: the proxy does not let this connection through: HTTP 403 to CONNECT 127.0.0.1:" +
                std::to_string(ftp_->port()));
  EXPECT_EQ(ftp({"manual", at(login), "pu", "wrong", ""}),
            "error: proxyauth fatal: the proxy asks for a user name and password (HTTP 407)");
  EXPECT_EQ(ftp({"manual", at(login), "pu", "pp", ""}), "the file");

  // An HTTP download through the same proxy: its 407 is the proxy's.
  HttpTestServer web;
  web.add("/f.bin", Resource::bytes(kFile));
  for (const auto& [pass, want] : {std::pair<std::string, std::string>{"wrong", "error: proxyauth fatal: the proxy asks for a user name and password (HTTP 407)"},
                                   {"pp", "the file"}}) {
    SCOPED_TRACE(pass);
    httpSource::config c;
    c.Client = netFor({"manual", at(login), "pu", pass, ""})->newClient();
    c.URL = web.url("/f.bin");
    httpSource src(std::move(c));
    EXPECT_EQ(drain(src.open(Context::background(), 0, 0)), want);
  }
}

TEST_F(RealProxies, DanteCarriesFtpAndItsRulesAreTold) {
  RealProxy pass, block;
  ASSERT_TRUE(startDante(pass, 0)) << pass.why;
  ASSERT_TRUE(startDante(block, ftp_->port())) << block.why;
  auto at = [](const RealProxy& p) { return "socks5://127.0.0.1:" + std::to_string(p.port); };
  EXPECT_EQ(ftp({"manual", at(pass), "", "", ""}), "the file");
  EXPECT_EQ(ftp({"manual", at(block), "", "", ""}),
            "error: proxy fatal: the proxy does not let this connection through: its rules do not allow a connection "
            "to 127.0.0.1:" + std::to_string(ftp_->port()));
}
