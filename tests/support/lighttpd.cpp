/*
 * Writes a lighttpd configuration into a temporary folder, runs the server on it as a child
 * process and builds addresses for it. The constructor makes the document folders, adds a Digest
 * login when a user is named, then tries ports until one accepts a connection. Only then is the
 * port recorded, so port 0 means that no start succeeded, which is reported as a test failure, not
 * thrown. The destructor ends the child while the folder it serves still exists.
 */
#include "support/lighttpd.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "support/api_env.hpp"

namespace vtl::test {

namespace {

constexpr const char* kProgram = "/usr/sbin/lighttpd";

// Each byte becomes two padded digits, so 10 gives "0a" and the 16 bytes of an MD5 give 32
// characters. buf holds two digits and the terminator.
std::string md5Hex(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool Lighttpd::installed() { return ::access(kProgram, X_OK) == 0; }

Lighttpd::Lighttpd(LighttpdOptions o) {
  docRoot_ = dir_.file("www");
  ::mkdir(docRoot_.c_str(), 0755);
  if (!o.digestPath.empty()) ::mkdir((docRoot_ + o.digestPath).c_str(), 0755);
  std::string conf = "server.document-root = \"" + docRoot_ + "\"\n" +
                     "server.bind = \"127.0.0.1\"\n"
                     "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
                     "server.errorlog = \"" + dir_.file("error.log") + "\"\n";
  if (!o.digestUser.empty()) {
    // The hash covers user:realm:password, so the realm here must equal the one in auth.require or
    // no login would match.
    spit(dir_.file("htdigest"), o.digestUser + ":vtl:" + md5Hex(o.digestUser + ":vtl:" + o.digestPass) + "\n");
    conf += "auth.backend = \"htdigest\"\n"
            "auth.backend.htdigest.userfile = \"" + dir_.file("htdigest") + "\"\n"
            "auth.require = (\"" + o.digestPath +
            "\" => (\"method\" => \"digest\", \"realm\" => \"vtl\", \"require\" => \"valid-user\"))\n";
  }
  // A port that was free a moment ago may be taken before lighttpd binds it.
  for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
    int port = freePort();
    spit(dir_.file("lighttpd.conf"), conf + "server.port = " + std::to_string(port) + "\n");
    child_ = std::make_unique<Child>(kProgram, std::vector<std::string>{"-D", "-f", dir_.file("lighttpd.conf")},
                                     std::vector<std::string>{}, dir_.path());
    // A child that exits ends the wait early. It must also still be running, since another program
    // holding the port would accept the connection too.
    if (eventually([&] { return accepts(port) || !child_->running(); }, std::chrono::seconds(20)) && child_->running())
      port_ = port;
  }
  if (port_ == 0) ADD_FAILURE() << "lighttpd did not start: " << errorLog() << child_->err();
}

Lighttpd::~Lighttpd() {
  if (child_ && child_->running()) {
    child_->signal(SIGTERM);
    // wait gives -1 while the child still runs, so only one that outlasts the ten seconds is
    // killed.
    if (child_->wait(std::chrono::seconds(10)) < 0) child_->signal(SIGKILL);
  }
}

std::string Lighttpd::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string Lighttpd::errorLog() const { return slurp(dir_.file("error.log")); }

}  // namespace vtl::test
