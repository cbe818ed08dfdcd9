/*
 * Makes a throwaway certificate authority in memory, signs leaf certificates with it and serves
 * fixed bodies over TLS with such a leaf. Keys and certificates pass between the two classes as
 * PEM text, so the server parses back what issue() wrote. Within a certificate the order matters:
 * names, key and extensions come first and the signature last, because it covers them. The request
 * handler runs on the server's threads and shares the bodies and the counter with the test under
 * mu_.
 */
#include "support/tls_certs.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace vtl::test {

namespace {

std::string pemOf(X509* c) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pemOf(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies what computed values need: "hash" uses the subject's public key, and
  // "keyid" the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // Adds a copy at the end (-1), so ext still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The caller still has to set the issuer, add extensions and sign. The from and to values are
// seconds relative to now, so a from of -3600 means valid since an hour ago.
X509* newCert(EVP_PKEY* key, const std::string& cn, long serial, long from, long to) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), to);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

struct TestCA::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Mutable because issue() is const; the CA itself has serial 1 and the first leaf gets 101.
  mutable long serial = 100;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCA::TestCA(const std::string& name) : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_EC_gen("P-256");
  impl_->cert = newCert(impl_->key, name, 1, -7200, 7200);
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  addExt(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  addExt(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The leaves depend on this identifier: "keyid:always" in issue() fails when the issuer has
  // none.
  addExt(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  X509_sign(impl_->cert, impl_->key, EVP_sha256());
  pem_ = pemOf(impl_->cert);
}

TestCA::~TestCA() = default;

std::string TestCA::hashName() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08lx.0", X509_subject_name_hash(impl_->cert));
  return buf;
}

TestCert TestCA::issue(const std::string& ip, long validFrom, long validTo) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = newCert(key, ip, ++impl_->serial, validFrom, validTo);
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
  std::string san = "IP:" + ip;
  addExt(cert, impl_->cert, NID_subject_alt_name, san.c_str());
  addExt(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert, impl_->cert, NID_ext_key_usage, "serverAuth");
  addExt(cert, impl_->cert, NID_authority_key_identifier, "keyid:always");
  X509_sign(cert, impl_->key, EVP_sha256());
  TestCert out{pemOf(cert), pemOf(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

HttpsServer::HttpsServer(const TestCert& c) {
  BIO* cb = BIO_new_mem_buf(c.certPem.data(), static_cast<int>(c.certPem.size()));
  BIO* kb = BIO_new_mem_buf(c.keyPem.data(), static_cast<int>(c.keyPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO_free(kb);
  srv_ = std::make_unique<httplib::SSLServer>(cert, key);
  // The server's TLS context holds its own references, so these can go.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!srv_->is_valid()) {
    ADD_FAILURE() << "the TLS server cannot start";
    return;
  }
  srv_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    ++requests_;
    auto it = bodies_.find(req.path);
    if (it == bodies_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second.first, it->second.second);
  });
  // Binding before the thread starts means url() has the real port once the constructor returns.
  port_ = srv_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    ADD_FAILURE() << "the TLS server cannot bind 127.0.0.1";
    return;
  }
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
}

HttpsServer::~HttpsServer() {
  srv_->stop();
  // No thread exists when the constructor gave up early; otherwise it must end before the members
  // its handler uses are destroyed.
  if (thread_.joinable()) thread_.join();
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsServer::serve(const std::string& path, std::string body, std::string type) {
  std::lock_guard lk(mu_);
  bodies_[path] = {std::move(body), std::move(type)};
}

int HttpsServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

}  // namespace vtl::test
