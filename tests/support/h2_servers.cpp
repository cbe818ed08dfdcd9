/*
 * Starts real HTTP/2 servers as child processes, each in a temporary folder that holds its
 * documents, certificate and settings. Both constructors write their files first, then share one
 * start routine that picks a port, launches the child and waits until the port accepts
 * connections. A failed start is recorded as a test failure and leaves port 0, which ok() reports.
 */
#include "support/h2_servers.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "support/api_env.hpp"

namespace vtl::test {

namespace {

constexpr const char* kNghttpd = "/usr/sbin/nghttpd";
constexpr const char* kNginx = "/usr/sbin/nginx";

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // On loopback a port without a listener refuses at once, so this can be polled cheaply.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

void stopChild(std::unique_ptr<Child>& c) {
  if (c && c->running()) {
    c->signal(SIGTERM);
    // A negative result is taken as still running after ten seconds.
    if (c->wait(std::chrono::seconds(10)) < 0) c->signal(SIGKILL);
  }
}

// Starts make(port) until the child accepts on the port (a free port may be
// taken before the server binds it); the port, or 0.
template <class Make>
int startOnFreePort(std::unique_ptr<Child>& child, Make make) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int port = freePort();
    child = make(port);
    // accepts() cannot tell whose server answered. If another program took the port and our child
    // gave up, the connection succeeds but running() is false, and the next attempt uses a new
    // port.
    if (eventually([&] { return accepts(port) || !child->running(); }, std::chrono::seconds(20)) && child->running())
      return port;
    stopChild(child);
  }
  // The last child is kept, stopped, so that the caller can still quote its error output.
  return 0;
}

}  // namespace

bool Nghttpd::installed() { return ::access(kNghttpd, X_OK) == 0; }

Nghttpd::Nghttpd(const TestCA* ca) : tls_(ca != nullptr) {
  docRoot_ = dir_.file("www");
  ::mkdir(docRoot_.c_str(), 0755);
  if (ca) {
    TestCert cert = ca->issue("127.0.0.1");
    spit(dir_.file("cert.pem"), cert.certPem);
    spit(dir_.file("key.pem"), cert.keyPem);
  }
  port_ = startOnFreePort(child_, [&](int port) {
    std::vector<std::string> args{"-d", docRoot_, "-a", "127.0.0.1", std::to_string(port)};
    if (tls_) {
      // nghttpd takes these by position after the port: the private key, then the certificate.
      args.push_back(dir_.file("key.pem"));
      args.push_back(dir_.file("cert.pem"));
    } else {
      args.push_back("--no-tls");
    }
    // Run from the temporary folder, like the nginx child below.
    return std::make_unique<Child>(kNghttpd, args, std::vector<std::string>{}, dir_.path());
  });
  if (port_ == 0) ADD_FAILURE() << "nghttpd did not start: " << (child_ ? child_->err() : "");
}

Nghttpd::~Nghttpd() { stopChild(child_); }

std::string Nghttpd::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

bool NginxH2::installed() { return ::access(kNginx, X_OK) == 0; }

NginxH2::NginxH2(const TestCA& ca, std::int64_t rate) {
  docRoot_ = dir_.file("www");
  ::mkdir(docRoot_.c_str(), 0755);
  ::mkdir(dir_.file("tmp").c_str(), 0755);
  TestCert cert = ca.issue("127.0.0.1");
  spit(dir_.file("cert.pem"), cert.certPem);
  spit(dir_.file("key.pem"), cert.keyPem);
  auto conf = [&](int port) {
    // One folder serves for all of nginx's temporary paths, so it needs no system directories that
    // an ordinary user may not write to.
    std::string t = dir_.file("tmp");
    // Without a daemon or a master process, the child started here is the very process that
    // serves, so running() and the signals of stopChild() apply to it. A rate of 2 << 20 adds
    // "limit_rate 2097152;", while 0 leaves the line out.
    return "daemon off;\nmaster_process off;\nworker_processes 1;\n"
           "error_log " + dir_.file("error.log") + ";\npid " + dir_.file("nginx.pid") + ";\n"
           "events { worker_connections 256; }\n"
           "http {\n"
           "  log_format conns '$connection $server_protocol $status';\n"
           "  access_log " + dir_.file("access.log") + " conns;\n"
           "  client_body_temp_path " + t + "; proxy_temp_path " + t + "; fastcgi_temp_path " + t +
           "; uwsgi_temp_path " + t + "; scgi_temp_path " + t + ";\n"
           "  types { application/octet-stream bin; }\n"
           "  server {\n"
           "    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n"
           "    ssl_certificate " + dir_.file("cert.pem") + ";\n"
           "    ssl_certificate_key " + dir_.file("key.pem") + ";\n"
           "    root " + docRoot_ + ";\n" +
           (rate > 0 ? "    limit_rate " + std::to_string(rate) + ";\n" : std::string()) +
           "  }\n}\n";
  };
  port_ = startOnFreePort(child_, [&](int port) {
    // Written anew for each attempt, because the port is part of the settings.
    spit(dir_.file("nginx.conf"), conf(port));
    return std::make_unique<Child>(kNginx, std::vector<std::string>{"-p", dir_.path(), "-c", dir_.file("nginx.conf")},
                                   std::vector<std::string>{}, dir_.path());
  });
  // Both sources are quoted, since nginx may fail before it has opened its error log and then
  // reports only on its error output.
  if (port_ == 0) ADD_FAILURE() << "nginx did not start: " << errorLog() << (child_ ? child_->err() : "");
}

NginxH2::~NginxH2() { stopChild(child_); }

std::string NginxH2::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> NginxH2::accessLog() const {
  std::vector<std::string> out;
  // Reads the file as it is at this moment, so a test may have to wait for the line of a request
  // that has just ended.
  std::istringstream in(slurp(dir_.file("access.log")));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::string NginxH2::errorLog() const { return slurp(dir_.file("error.log")); }

}  // namespace vtl::test
