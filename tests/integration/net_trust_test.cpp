// Which certificate authorities HTTPS downloads trust: a private CA made for
// the test signs the certificate of a TLS server on 127.0.0.1. It is trusted
// through the setting or the environment variables curl reads, in curl's
// order; certificates that do not verify stay refused whatever is trusted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "internal/manager/manager.hpp"
#include "internal/net/catrust.hpp"
#include "internal/source/httpsrc.hpp"
#include "support/layers.hpp"
#include "support/manager_fixture.hpp"
#include "support/tempdir.hpp"
#include "support/tls_certs.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;

namespace {

struct TrustEnv {
  TempDir dir;
  TestCA ca{"Private Test CA"};
  TestCA other{"Other Test CA"};
  std::string caFile = dir.file("private-ca.pem");
  std::string otherFile = dir.file("other-ca.pem");
  std::string hashed = dir.file("hashed");  // a folder as c_rehash leaves it
  TrustEnv() {
    spit(caFile, ca.pem());
    spit(otherFile, other.pem());
    ::mkdir(hashed.c_str(), 0755);
    spit(hashed + "/" + ca.hashName(), ca.pem());
  }
};

// "ok" with the body, or "code: message".
std::string fetch(const std::map<std::string, std::string>& env, const std::string& caSetting,
                  const std::string& url) {
  netOptions o;
  o.Settings = [] { return proxySettings{"none", "", "", "", ""}; };
  o.Getenv = [env](const char* n) -> std::optional<std::string> {
    auto it = env.find(n);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  o.CAFile = [caSetting] { return caSetting; };
  auto net = std::make_shared<netState>(o);
  httpSource::config c;
  c.Client = net->newClient();
  c.URL = url;
  auto r = httpSource(c).open(base::Context::background(), 0, 0);
  if (r.Err) return ErrorCode(r.Err) + ": " + r.Err.message();
  std::string out;
  char buf[1024];
  for (;;) {
    auto n = r.Body->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  r.Body->close();
  return "ok " + out;
}

}  // namespace

TEST(CATrust, SettingAndCurlsEnvironmentVariables) {
  TrustEnv t;
  HttpsServer srv(t.ca.issue("127.0.0.1"));
  srv.serve("/f", "private bytes", "application/octet-stream");
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string setting;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, "", false},
      {"the setting", {}, t.caFile, true},
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", t.caFile}}, "", true},
      {"CURL_CA_BUNDLE", {{"CURL_CA_BUNDLE", t.caFile}}, "", true},
      {"SSL_CERT_DIR", {{"SSL_CERT_DIR", t.hashed}}, "", true},
      // curl reads SSL_CERT_FILE and SSL_CERT_DIR only without CURL_CA_BUNDLE.
      {"CURL_CA_BUNDLE first", {{"CURL_CA_BUNDLE", t.otherFile}, {"SSL_CERT_FILE", t.caFile}}, "", false},
      {"CURL_CA_BUNDLE hides the folder", {{"CURL_CA_BUNDLE", t.otherFile}, {"SSL_CERT_DIR", t.hashed}}, "", false},
      {"empty values count as unset", {{"CURL_CA_BUNDLE", ""}, {"SSL_CERT_FILE", t.caFile}}, "", true},
      // The setting adds to the environment's roots, never replaces them.
      {"setting beside CURL_CA_BUNDLE", {{"CURL_CA_BUNDLE", t.otherFile}}, t.caFile, true},
  };
  for (const auto& c : cases) {
    std::string got = fetch(c.env, c.setting, srv.url("/f"));
    if (c.trusted) {
      EXPECT_EQ(got, "ok private bytes") << c.what;
    } else {
      EXPECT_EQ(got.rfind("tls: the server's security certificate is not trusted", 0), 0u) << c.what << ": " << got;
    }
  }

  // The environment's own roots still hold beside the setting: a server of
  // the other CA verifies with the private CA set.
  HttpsServer otherSrv(t.other.issue("127.0.0.1"));
  otherSrv.serve("/g", "other bytes", "application/octet-stream");
  EXPECT_EQ(fetch({{"SSL_CERT_FILE", t.otherFile}}, t.caFile, otherSrv.url("/g")), "ok other bytes");
}

TEST(CATrust, CertificatesThatDoNotVerifyStayRefused) {
  TrustEnv t;
  // Signed by the trusted CA, but expired, or for another address.
  HttpsServer expired(t.ca.issue("127.0.0.1", -7200, -3600));
  HttpsServer otherName(t.ca.issue("127.0.0.2"));
  HttpsServer selfMade(TestCA("Self").issue("127.0.0.1"));
  for (HttpsServer* s : {&expired, &otherName, &selfMade}) {
    s->serve("/f", "x", "text/plain");
    std::string got = fetch({{"SSL_CERT_FILE", t.caFile}}, t.caFile, s->url("/f"));
    EXPECT_EQ(got.rfind("tls: ", 0), 0u) << got;
  }
}

TEST(CATrust, FileCheckedWhenSaved) {
  TrustEnv t;
  spit(t.dir.file("notes.txt"), "not a certificate\n");
  // A key alone is PEM, but no certificate.
  spit(t.dir.file("key.pem"), t.ca.issue("127.0.0.1").keyPem);
  ManagerFixture f;
  ASSERT_TRUE(f.open());
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> bad = {
      {t.dir.file("missing.pem"), "the certificate file " + t.dir.file("missing.pem") + " cannot be read: No such file or directory"},
      {t.dir.file("notes.txt"), "the file " + t.dir.file("notes.txt") + " holds no PEM certificate"},
      {t.dir.file("key.pem"), "the file " + t.dir.file("key.pem") + " holds no PEM certificate"},
      {t.dir.path(), "the certificate file " + t.dir.path() + " cannot be read: not a regular file"},
      {"private-ca.pem", "the certificate file must be given with its full path"},
  };
  for (const auto& c : bad) {
    Settings s = *f.m->settings();
    s.CAFile = c.path;
    s.UserAgent = "changed/1";
    auto err = f.m->SetSettings(s);
    ASSERT_TRUE(err) << c.path;
    EXPECT_EQ(ErrorCode(err), "cafile");
    EXPECT_EQ(err.message(), c.message);
    // Nothing of the refused save is kept.
    EXPECT_EQ(f.m->settings()->CAFile, "");
    EXPECT_EQ(f.m->settings()->UserAgent, "");
  }
  Settings s = *f.m->settings();
  s.CAFile = "\"" + t.caFile + "\"";  // quotes as a file manager copies them
  ASSERT_FALSE(f.m->SetSettings(s));
  EXPECT_EQ(f.m->settings()->CAFile, t.caFile);
}

TEST(CATrust, DownloadTrustsTheSettingOnceSaved) {
  TrustEnv t;
  HttpsServer srv(t.ca.issue("127.0.0.1"));
  std::string body = std::string(200000, 'v');
  srv.serve("/build/tool.zip", body, "application/zip");
  ManagerFixture f;
  ASSERT_TRUE(f.open());
  AddRequest r;
  r.URL = srv.url("/build/tool.zip");
  r.Start = true;
  auto before = f.m->Add(r);
  ASSERT_TRUE(before);
  ASSERT_TRUE(f.waitStatus(before->d.ID, "error"));
  EXPECT_EQ(f.m->Get(before->d.ID)->ErrCode, "tls");

  // The transport made for the first download is dropped on the change.
  Settings s = *f.m->settings();
  s.CAFile = t.caFile;
  ASSERT_FALSE(f.m->SetSettings(s));
  r.URL = srv.url("/build/tool.zip");
  auto after = f.m->Add(r);
  ASSERT_TRUE(after);
  ASSERT_TRUE(f.waitStatus(after->d.ID, "completed")) << f.m->Get(after->d.ID)->Err;
  auto d = *f.m->Get(after->d.ID);
  EXPECT_EQ(slurp(d.Dir + "/" + d.FileName), body);
}

// The roots are read when a transport is made, not by each connection: with
// the file or folder they came from gone, new connections of the same
// transport still verify the server, and nothing was read again.
TEST(CATrust, RootsReadOnceForEveryConnectionOfATransport) {
  struct Case {
    const char* what;
    bool setting;     // the embedder's RootCAs option names the file
    const char* env;  // else this variable names the file or the folder
  };
  for (const Case& c : {Case{"RootCAs", true, ""}, Case{"SSL_CERT_FILE", false, "SSL_CERT_FILE"},
                        Case{"CURL_CA_BUNDLE", false, "CURL_CA_BUNDLE"}, Case{"SSL_CERT_DIR", false, "SSL_CERT_DIR"}}) {
    SCOPED_TRACE(c.what);
    TrustEnv t;
    HttpsServer srv(t.ca.issue("127.0.0.1"));
    srv.serve("/f", "private bytes", "application/octet-stream");
    std::string from = std::string(c.env) == "SSL_CERT_DIR" ? t.hashed : t.caFile;
    int reads = 0;
    netOptions o;
    o.Settings = [] { return proxySettings{"none", "", "", "", ""}; };
    if (c.setting) o.RootCAs = from;
    std::string var = c.env;
    o.Getenv = [var, from](const char* n) -> std::optional<std::string> {
      if (!var.empty() && var == n) return from;
      return std::nullopt;
    };
    o.RootsRead = [&reads] { reads++; };
    auto net = std::make_shared<netState>(o);
    httpSource::config sc;
    sc.Client = net->newClient();
    sc.URL = srv.url("/f");
    httpSource src(sc);
    auto first = src.open(base::Context::background(), 0, 0);
    ASSERT_FALSE(first.Err) << first.Err.message();
    first.Body->close();

    ASSERT_EQ(std::system(("rm -rf '" + from + "'").c_str()), 0);
    // Held open together: each needs a connection (and a handshake) of its own.
    std::vector<openResult> open;
    for (int i = 0; i < 4; i++) {
      open.push_back(src.open(base::Context::background(), 0, 0));
      EXPECT_FALSE(open.back().Err) << i << ": " << open.back().Err.message();
    }
    for (auto& r : open)
      if (r.Body) r.Body->close();
    EXPECT_GE(srv.requests(), 5);
    EXPECT_EQ(reads, 1);
  }
}
