// A private certificate authority made for a test, and an HTTPS server on
// 127.0.0.1 whose certificate it signed.
//
//   TestCA ca;                                  // its PEM in ca.pem()
//   HttpsServer srv(ca.issue("127.0.0.1"));     // leaf for IP 127.0.0.1
//   srv.serve("/f", "bytes", "application/octet-stream");
//   download(srv.url("/f"));                    // trusted only with ca.pem()
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace httplib {
class SSLServer;
}

namespace vtl::test {

// A key and its certificate (PEM text of both kept for files).
struct TestCert {
  std::string certPem;
  std::string keyPem;
};

class TestCA {
 public:
  explicit TestCA(const std::string& name = "VTL Test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;
  const std::string& pem() const { return pem_; }
  // The OpenSSL subject-hash file name ("1a2b3c4d.0") a hashed folder
  // holds this CA under.
  std::string hashName() const;
  // A server certificate for an IP address, valid from validFrom to
  // validTo seconds from now.
  TestCert issue(const std::string& ip, long validFrom = -3600, long validTo = 3600) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string pem_;
};

// Serves fixed bodies over TLS on 127.0.0.1 (ephemeral port).
class HttpsServer {
 public:
  explicit HttpsServer(const TestCert& cert);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  void serve(const std::string& path, std::string body, std::string type);
  // Requests answered so far (the TLS handshakes that failed never count).
  int requests() const;

 private:
  std::unique_ptr<httplib::SSLServer> srv_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;  // guards the two below (handlers run on the server's threads)
  std::map<std::string, std::pair<std::string, std::string>> bodies_;  // path -> body, type
  int requests_ = 0;
};

}  // namespace vtl::test
