// TLS through the shared transport: an HTTPS server on 127.0.0.1 with a
// self-signed certificate made for the test.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <thread>

#include "internal/source/httpsrc.hpp"
#include "support/layers.hpp"
#include "support/tempdir.hpp"

using vtl::base::Context;

namespace {

// Checks how an HTTP source opened through the shared client deals with TLS trust, protocol
// version and a plain server at an https address. The fixture makes a fresh certificate, serves /f
// with it on a free loopback port from a background thread, and open() sends one request through a
// new network state whose trusted roots the test picks. The refused cases look at the error's
// code, fatal flag and message; the accepted case reads the body to its end.
struct selfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;

  selfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject, so the certificate is its own root and its PEM text can serve as the
    // trusted bundle.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // The client connects to an IP address, which is matched against an IP entry among the
    // alternative names. CA:TRUE lets the same certificate act as an authority.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // The certificate takes a copy, so the extension is still ours to free.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers every field and extension set above.
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is freed.
    long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
  }
  ~selfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

class TlsSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<httplib::SSLServer>(certs.cert, certs.key);
    ASSERT_TRUE(server->is_valid());
    server->Get("/f", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secure bytes", "application/octet-stream");
    });
    // Binding happens before the thread starts, so the port is known to the test thread by the
    // time open() builds its address.
    port = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server->listen_after_bind(); });
  }
  void TearDown() override {
    server->stop();
    // TearDown also runs when an assertion in SetUp failed before the thread was started; there is
    // nothing to join then.
    if (thread.joinable()) thread.join();
  }

  openResult open(const std::string& rootCAs) {
    netOptions o;
    o.RootCAs = rootCAs;
    o.Settings = [] { return proxySettings{"none", "", "", "", ""}; };
    auto net = std::make_shared<netState>(o);
    httpSource::config c;
    c.Client = net->newClient();
    c.URL = "https://127.0.0.1:" + std::to_string(port) + "/f";
    httpSource src(c);
    return src.open(Context::background(), 0, 0);
  }

  selfSigned certs;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
};

// A failed read ends the loop just as the end of the body does, so a broken transfer shows up as a
// text shorter than expected.
std::string readAll(bodyStream& b) {
  std::string out;
  char buf[1024];
  for (;;) {
    auto n = b.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST_F(TlsSourceTest, UnknownAuthorityIsFatalTls) {
  // A bundle that does not hold the server's certificate.
  selfSigned other;
  auto r = open(other.pem);
  ASSERT_TRUE(r.Err);
  const srcError* s = srcOf(r.Err);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Code, "tls");
  EXPECT_TRUE(s->Fatal);
  // Searching backwards from position 0 can only match at the start, so a result of 0 means the
  // message has this prefix.
  EXPECT_EQ(s->Msg.rfind("the server's security certificate is not trusted: ", 0), 0u) << s->Msg;
}

// A server that speaks nothing newer than TLS 1.0 can never be reached: no
// retry helps, and the message says why.
TEST_F(TlsSourceTest, OnlyAnOutdatedVersionIsFatalTls) {
  SSL_CTX* ctx = server->ssl_context();
  // OpenSSL 3 refuses TLS 1.0 above security level 0, so the level is lowered before the version
  // is pinned.
  SSL_CTX_set_security_level(ctx, 0);
  ASSERT_EQ(SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION), 1);
  ASSERT_EQ(SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION), 1);
  // The server's own certificate is trusted here, which leaves the version as the only reason to
  // fail.
  auto r = open(certs.pem);
  ASSERT_TRUE(r.Err);
  const srcError* s = srcOf(r.Err);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Code, "tls") << s->Msg;
  EXPECT_TRUE(s->Fatal);
  EXPECT_EQ(s->Msg.rfind("the server offers only an outdated TLS version", 0), 0u) << s->Msg;
}

// An https:// address of a server that speaks plain HTTP: its own error, fatal.
TEST(TlsSource, PlainServerAtAnHttpsAddress) {
  httplib::Server plain;
  plain.Get("/f", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  int port = plain.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { plain.listen_after_bind(); });
  netOptions o;
  o.Settings = [] { return proxySettings{"none", "", "", "", ""}; };
  auto net = std::make_shared<netState>(o);
  httpSource::config c;
  c.Client = net->newClient();
  c.URL = "https://127.0.0.1:" + std::to_string(port) + "/f";
  httpSource src(c);
  auto r = src.open(Context::background(), 0, 0);
  // The server is stopped and joined before the assertions, since a fatal one returns at once and
  // destroying a joinable thread ends the process.
  plain.stop();
  t.join();
  ASSERT_TRUE(r.Err);
  const srcError* s = srcOf(r.Err);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Code, "plainhttp") << s->Msg;
  EXPECT_TRUE(s->Fatal);
  EXPECT_NE(s->Msg.find("http://"), std::string::npos) << s->Msg;
}

TEST_F(TlsSourceTest, RootCAsAsTextOrFile) {
  auto inline_ = open(certs.pem);
  ASSERT_FALSE(inline_.Err) << inline_.Err.message();
  EXPECT_EQ(readAll(*inline_.Body), "secure bytes");
  inline_.Body->close();

  vtl::test::TempDir dir;
  std::string path = dir.path() + "/roots.pem";
  vtl::test::spit(path, certs.pem);
  auto fromFile = open(path);
  ASSERT_FALSE(fromFile.Err) << fromFile.Err.message();
  EXPECT_EQ(readAll(*fromFile.Body), "secure bytes");
  fromFile.Body->close();
}

}  // namespace
