// Debian's lighttpd on 127.0.0.1 for a test: a document folder, and
// optionally a folder behind Digest login (realm "vtl"). Stopped with the
// object.
//
//   Lighttpd web({.digestUser = "alice", .digestPass = "pw"});
//   spit(web.docRoot() + "/private/f.bin", bytes);
//   download(web.url("/private/f.bin"), "alice", "pw");
#pragma once

#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace vtl::test {

struct LighttpdOptions {
  std::string digestUser;  // "" : no login anywhere
  std::string digestPass;
  std::string digestPath = "/private/";  // what the login guards
};

class Lighttpd {
 public:
  explicit Lighttpd(LighttpdOptions o = {});
  ~Lighttpd();
  Lighttpd(const Lighttpd&) = delete;
  Lighttpd& operator=(const Lighttpd&) = delete;

  static bool installed();
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  const std::string& docRoot() const { return docRoot_; }
  std::string errorLog() const;

 private:
  TempDir dir_;
  std::string docRoot_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

}  // namespace vtl::test
