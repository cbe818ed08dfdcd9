// The real program's local server under hostile local load: many idle
// connections, oversized and slow request heads, a deeply nested body, and a
// request abandoned while its folder dialog is open.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <vector>

#include "support/tcp_fixture.hpp"
#include "support/vtl_home.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

// Reads from fd until the peer closes it or limit passes.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto end = Clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One request on a connection of its own; the answer as it came.
std::string roundTrip(int port, const std::string& bytes, std::chrono::milliseconds limit = 10s) {
  int fd = connectLoopback(port);
  if (fd < 0) return "";
  sendAll(fd, bytes);
  std::string out = readUntilClosed(fd, limit);
  ::close(fd);
  return out;
}

std::string pingRequest(int port) {
  return "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

// The interface token, bought with a window code from a second start.
std::string tokenOf(const VtlHome& h) {
  std::string url, err;
  if (runToEnd(VTL_BINARY, h.args({"--print-url"}), h.env(), h.root.path(), &url, &err) != 0) return "";
  std::smatch m;
  if (!std::regex_search(url, m, std::regex("#c=([0-9a-f]{32})"))) return "";
  httplib::Client c("127.0.0.1", h.port);
  c.set_read_timeout(10, 0);
  auto ex = c.Post("/api/auth/exchange", json{{"code", m[1].str()}}.dump(), "application/json");
  if (!ex || ex->status != 200) return "";
  return json::parse(ex->body)["token"];
}

// The soft limit on open descriptors raised for the test's own many sockets.
bool allowDescriptors(rlim_t n) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= n) return true;
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < n) return false;
  r.rlim_cur = n;
  return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

}  // namespace

TEST(ApiLimits, ThousandIdleConnectionsDoNotLockOutAPing) {
  ASSERT_TRUE(allowDescriptors(1200)) << "the test needs 1100 descriptors";
  VtlHome h;
  Child prog(VTL_BINARY, h.argsOnPort({}), h.env(), h.root.path());
  ASSERT_TRUE(h.logHas("listening on")) << prog.err();

  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = connectLoopback(h.port);
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 1000u);
  // The server has taken them all in once the oldest were closed to make
  // room (it keeps at most 256 open).
  auto closedByServer = [&] {
    size_t n = 0;
    for (int fd : idle) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) ++n;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return closedByServer() >= 1000 - 256; }, 20s)) << closedByServer();

  auto t0 = Clock::now();
  std::string out = roundTrip(h.port, pingRequest(h.port), 1s);
  auto took = Clock::now() - t0;
  EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
  EXPECT_NE(out.find("\"app\":\"vtl\""), std::string::npos);
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(prog.running());
  for (int fd : idle) ::close(fd);

  prog.signal(SIGTERM);
  EXPECT_EQ(prog.wait(30s), 0) << prog.err();
}

TEST(ApiLimits, OversizedRequestHeadIsRefused) {
  VtlHome h;
  Child prog(VTL_BINARY, h.argsOnPort({}), h.env(), h.root.path());
  ASSERT_TRUE(h.logHas("listening on")) << prog.err();
  const std::string start = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port) + "\r\n";
  auto headOf = [&](size_t lines) {
    std::string head = start;
    for (size_t i = 0; i < lines; ++i) head += "X-Filler-" + std::to_string(i) + ": " + std::string(4000, 'f') + "\r\n";
    return head + "Connection: close\r\n\r\n";
  };
  // Under 64 KiB: answered. Over it: 431, in lines of any length.
  std::string fits = roundTrip(h.port, headOf(15));
  EXPECT_EQ(fits.rfind("HTTP/1.1 200", 0), 0u) << fits.substr(0, 200);
  std::string big = roundTrip(h.port, headOf(17));
  EXPECT_EQ(big.rfind("HTTP/1.1 431", 0), 0u) << big.substr(0, 200);
  // Many megabytes of header lines are not taken in: refused and closed
  // long before they are all sent.
  int fd = connectLoopback(h.port);
  ASSERT_GE(fd, 0);
  timeval stuck{10, 0};  // a server that neither reads nor closes fails the send
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stuck, sizeof stuck);
  sendAll(fd, start);
  size_t sent = 0;
  std::string line = "X-More: " + std::string(8000, 'm') + "\r\n";
  while (sent < (64u << 20) && sendAll(fd, line)) sent += line.size();
  EXPECT_LT(sent, 64u << 20) << "the server kept reading";
  ::close(fd);
  EXPECT_TRUE(prog.running());
  EXPECT_EQ(roundTrip(h.port, pingRequest(h.port)).rfind("HTTP/1.1 200", 0), 0u);
  prog.signal(SIGTERM);
  EXPECT_EQ(prog.wait(30s), 0) << prog.err();
}

TEST(ApiLimits, SlowRequestHeadIsClosedAfter15Seconds) {
  VtlHome h;
  Child prog(VTL_BINARY, h.argsOnPort({}), h.env(), h.root.path());
  ASSERT_TRUE(h.logHas("listening on")) << prog.err();
  int fd = connectLoopback(h.port);
  ASSERT_GE(fd, 0);
  auto t0 = Clock::now();
  // One header line a second: every read is quick, the whole head never ends.
  bool closed = false;
  sendAll(fd, "GET /api/ping HTTP/1.1\r\n");
  while (!closed && Clock::now() - t0 < 25s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) == 1) {
      char c;
      closed = ::recv(fd, &c, 1, 0) <= 0;
      break;
    }
    if (!sendAll(fd, "X-Slow: 1\r\n")) closed = true;
  }
  auto took = Clock::now() - t0;
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(prog.running());
  prog.signal(SIGTERM);
  EXPECT_EQ(prog.wait(30s), 0) << prog.err();
}

TEST(ApiLimits, DeeplyNestedBodyIsAnswered400) {
  VtlHome h;
  Child prog(VTL_BINARY, h.argsOnPort({}), h.env(), h.root.path());
  ASSERT_TRUE(h.logHas("listening on")) << prog.err();
  std::string token = tokenOf(h);
  ASSERT_FALSE(token.empty());
  httplib::Client c("127.0.0.1", h.port);
  c.set_read_timeout(10, 0);
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto res = c.Put("/api/settings", {{"X-VTL-Token", token}}, deep, "application/json");
  ASSERT_TRUE(res) << "no answer; the program " << (prog.running() ? "runs" : "ended");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(json::parse(res->body)["error"], "invalid request: the JSON nests deeper than 64 levels");
  EXPECT_TRUE(prog.running());
  EXPECT_EQ(roundTrip(h.port, pingRequest(h.port)).rfind("HTTP/1.1 200", 0), 0u);
  prog.signal(SIGTERM);
  EXPECT_EQ(prog.wait(30s), 0) << prog.err();
  EXPECT_EQ(slurp(h.data + "/crash.log"), "");
}

TEST(ApiLimits, AbandonedPickRequestEndsItsDialog) {
  VtlHome h;
  // A folder dialog that stays open until it is ended, unless an answer is
  // waiting for it.
  std::string picker = h.root.file("picker.sh");
  spit(picker,
       "#!/bin/sh\n"
       "if [ -f \"$0.answer\" ]; then cat \"$0.answer\"; exit 0; fi\n"
       "echo $$ > \"$0.pid\"\n"
       "exec sleep 60\n");
  ASSERT_EQ(::chmod(picker.c_str(), 0755), 0);
  auto env = h.env();
  env.push_back("VTL_PICKER_CMD=" + picker);
  Child prog(VTL_BINARY, h.argsOnPort({}), env, h.root.path());
  ASSERT_TRUE(h.logHas("listening on")) << prog.err();
  std::string token = tokenOf(h);
  ASSERT_FALSE(token.empty());

  std::string body = json{{"path", h.root.path()}}.dump();
  std::string request = "POST /api/fs/pick HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port) +
                        "\r\nX-VTL-Token: " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  int fd = connectLoopback(h.port);
  ASSERT_GE(fd, 0);
  sendAll(fd, request);
  ASSERT_TRUE(eventually([&] { return !slurp(picker + ".pid").empty(); })) << "the dialog never opened";
  pid_t dialog = std::stoi(slurp(picker + ".pid"));
  ::close(fd);  // the interface went away with its request

  EXPECT_TRUE(eventually([&] { return ::kill(dialog, 0) != 0; })) << "the dialog stayed open";
  spit(picker + ".answer", h.root.path() + "\n");
  httplib::Client c("127.0.0.1", h.port);
  c.set_read_timeout(10, 0);
  auto again = c.Post("/api/fs/pick", {{"X-VTL-Token", token}}, body, "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(json::parse(again->body), (json{{"path", h.root.path()}}));
  prog.signal(SIGTERM);
  EXPECT_EQ(prog.wait(30s), 0) << prog.err();
}

// Request heads that announce a body and then send a byte of it and nothing
// more, on an open route, as many as the server keeps connections, with
// slow heads filling what is left: the interface still gets every answer
// within a second, all along.
TEST(ApiLimits, SlowBodiesShutNobodyOut) {
  ASSERT_TRUE(allowDescriptors(1200)) << "the test needs 700 descriptors";
  VtlHome h;
  Child prog(VTL_BINARY, h.argsOnPort({}), h.env(), h.root.path());
  ASSERT_TRUE(h.logHas("listening on")) << prog.err();
  std::string token = tokenOf(h);
  ASSERT_FALSE(token.empty());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(h.port) + "\r\n";
  const std::string slowBody = "POST /api/ext/hello HTTP/1.1\r\n" + host +
                               "Origin: chrome-extension://abcdefghijklmnopabcdefghijklmnop\r\n"
                               "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{";
  const std::string slowHead = "POST /api/ext/hello HTTP/1.1\r\n" + host;
  std::vector<int> bodies(256, -1), heads(64, -1);
  // The server answered or closed it (a refused one is made again).
  auto over = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  auto topUp = [&](std::vector<int>& fds, const std::string& bytes) {
    for (int& fd : fds) {
      if (fd >= 0 && over(fd)) {
        ::close(fd);
        fd = -1;
      }
      if (fd < 0 && (fd = connectLoopback(h.port)) >= 0) sendAll(fd, bytes);
    }
  };
  topUp(bodies, slowBody);
  topUp(heads, slowHead);
  const std::string poll = "GET /api/state HTTP/1.1\r\n" + host + "X-VTL-Token: " + token + "\r\nConnection: close\r\n\r\n";
  int answered = 0;
  for (int i = 0; i < 30; ++i) {
    topUp(bodies, slowBody);
    topUp(heads, slowHead);
    auto t0 = Clock::now();
    std::string out = roundTrip(h.port, poll, 1s);
    auto took = Clock::now() - t0;
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << "poll " << i << ": " << out.substr(0, 200);
    EXPECT_LT(took, 1s) << "poll " << i;
    if (out.rfind("HTTP/1.1 200", 0) == 0 && took < 1s) ++answered;
  }
  EXPECT_EQ(answered, 30);
  size_t held = 0;
  for (int fd : bodies) held += (fd >= 0 && !over(fd)) ? 1 : 0;
  EXPECT_GT(held, 100u) << "the slow bodies were there all along";
  for (int fd : bodies) if (fd >= 0) ::close(fd);
  for (int fd : heads) if (fd >= 0) ::close(fd);
  EXPECT_TRUE(prog.running());
  prog.signal(SIGTERM);
  EXPECT_EQ(prog.wait(30s), 0) << prog.err();
}
