// Real HTTP/2 servers on 127.0.0.1 for a test, each with a certificate of a
// test CA and a document folder; stopped with the object.
//
//   TestCA ca;
//   Nghttpd h2(&ca);                        // speaks HTTP/2 only (no ranges)
//   spit(h2.docRoot() + "/f.bin", bytes);
//   NginxH2 web(ca, 2 << 20);               // HTTP/2 and 1.1, 2 MiB/s per request
//   web.accessLog();                        // "$connection $server_protocol $status" lines
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/tls_certs.hpp"

namespace vtl::test {

// Debian's nghttpd: HTTP/2 over TLS, nothing else (an HTTP/1.1 request
// over TLS gets its connection closed); without ca, HTTP/2 in the clear
// (an HTTP/1.1 request gets binary frames back).
class Nghttpd {
 public:
  explicit Nghttpd(const TestCA* ca);
  ~Nghttpd();
  Nghttpd(const Nghttpd&) = delete;
  Nghttpd& operator=(const Nghttpd&) = delete;
  static bool installed();
  bool ok() const { return port_ > 0; }
  std::string url(const std::string& path) const;
  const std::string& docRoot() const { return docRoot_; }

 private:
  bool tls_;
  TempDir dir_;
  std::string docRoot_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// Debian's nginx with TLS and "http2" on its port, byte ranges as usual;
// rate > 0 caps each answer ("limit_rate"). Every request is logged as
// "<connection number> <protocol> <status>".
class NginxH2 {
 public:
  NginxH2(const TestCA& ca, std::int64_t rate = 0);
  ~NginxH2();
  NginxH2(const NginxH2&) = delete;
  NginxH2& operator=(const NginxH2&) = delete;
  static bool installed();
  bool ok() const { return port_ > 0; }
  std::string url(const std::string& path) const;
  const std::string& docRoot() const { return docRoot_; }
  std::vector<std::string> accessLog() const;
  std::string errorLog() const;

 private:
  TempDir dir_;
  std::string docRoot_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

}  // namespace vtl::test
