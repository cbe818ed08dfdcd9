// FTP servers for the FTP source's tests, both on 127.0.0.1 only:
//  - PyFtpServer runs a real server (Debian's python3-pyftpdlib) as a child
//    process over a folder, with a user, optionally anonymous access, a
//    per-address connection limit and a send-rate limit;
//  - FakeFtp is a scripted server on plain sockets for the replies a real
//    server rarely sends (multi-line texts, PASV naming another host, REST
//    refused, silence).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "support/process.hpp"
#include "support/tcp_fixture.hpp"

namespace vtl::test {

struct PyFtpOptions {
  std::string Root{};  // the folder served
  std::string User = "alice";
  std::string Pass = "s3cret";
  bool Anonymous = true;
  int MaxConsPerIP = 0;  // 0: no limit
  // Bytes per second sent on each data connection (after a free burst of
  // twice as much), 0: unlimited.
  int WriteLimit = 0;
  int Port = 0;  // 0: any free port
};

class PyFtpServer {
 public:
  PyFtpServer() = default;
  ~PyFtpServer() { stop(); }
  PyFtpServer(const PyFtpServer&) = delete;
  PyFtpServer& operator=(const PyFtpServer&) = delete;

  // Starts the server; workDir holds its script and output. The error names
  // the missing package when pyftpdlib is not installed.
  vtl::base::Error start(const PyFtpOptions& o, const std::string& workDir);
  int port() const { return port_; }
  std::string url(const std::string& path) const;  // "ftp://127.0.0.1:<port>" + path
  std::string log() const;                         // the server's own log
  void stop();

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// The interpreter used for pyftpdlib: $VTL_TEST_PYTHON, else /usr/bin/python3.
std::string ftpTestPython();

struct FakeFtpScript {
  std::string Greeting = "220 fake ready\r\n";
  std::string UserReply = "331 password please\r\n";
  std::string PassReply = "230 logged in\r\n";
  std::string Feat = "211-Features:\r\n REST STREAM\r\n SIZE\r\n211 End\r\n";
  bool EPSV = false;                    // false: EPSV is refused, PASV follows
  std::string PasvHost = "127,0,0,1";   // the four address numbers of a 227 answer
  std::string PasvOverride;             // a whole 227 answer instead of the built one
  bool RestOK = true;                   // false: REST gets 502
  std::string SizeReply;                // empty: "213 <size of File>"
  std::string File = "0123456789abcdefghijklmnopqrstuvwxyz";
  bool StallData = false;               // the data connection never sends
  long long DataBytes = -1;             // bytes sent before the data connection closes, -1 all
  // Sent on the control connection once the data connection is closed.
  std::string CompleteReply = "226 transfer complete\r\n";
  std::string StallAfter;               // a verb after which nothing is answered
};

class FakeFtp {
 public:
  FakeFtp() = default;
  ~FakeFtp() { stop(); }
  FakeFtp(const FakeFtp&) = delete;
  FakeFtp& operator=(const FakeFtp&) = delete;

  vtl::base::Error start(FakeFtpScript s);
  int port() const { return ctl_.port(); }
  std::string url(const std::string& path) const;
  // Every command line received, in order (all sessions).
  std::vector<std::string> commands() const;
  int dataConnections() const;
  void stop();

 private:
  void session(int fd);
  void dataConn(int fd);

  FakeFtpScript script_;
  TcpListener ctl_;
  TcpListener data_;
  mutable std::mutex mu_;
  std::vector<std::string> cmds_;
  int dataConns_ = 0;
  int pendingRetr_ = 0;  // RETR commands not yet served by a data connection
  int retrs_ = 0;        // RETR commands answered so far
  int transfers_ = 0;    // data connections that have sent their bytes and closed
  long long offset_ = 0;
};

}  // namespace vtl::test
