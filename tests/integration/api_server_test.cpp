// The local server through real sockets: the transport keeps the rules of
// the in-memory tests, bodies are capped, connections survive refusals, and
// Close ends Serve and gives the port back.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "internal/api/server.hpp"
#include "support/api_env.hpp"
#include "support/tcp_fixture.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The length of app.js matters: its 10 bytes are the Content-Length that the HEAD test expects.
const base::EmbeddedFile kFiles[] = {
    {"index.html", "<!doctype html><p>hello</p>"},
    {"app.js", "let a = 1;"},
};

// Runs Serve on a thread of its own and keeps its result in the future. The server pointer can be
// empty when the setup failed, so each test asserts it before calling port() or client(), which
// both use it unchecked.
struct Running {
  ApiEnv env{[](api::Options& o) { o.WebFS = std::span<const base::EmbeddedFile>(kFiles); }};
  std::future<base::Error> served;
  Running() {
    if (env.s) served = std::async(std::launch::async, [s = env.s] { return s->Serve(); });
  }
  // Close has to come before the wait, since Serve runs until it is closed and the wait would
  // otherwise not return. The valid() check covers a test that has already taken the result with
  // get(), which leaves the future empty.
  ~Running() {
    if (env.s) env.s->Close();
    if (served.valid()) served.wait();
  }
  int port() const { return env.s->Port(); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port());
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(10, 0);
    return c;
  }
};

// Sends raw bytes on one connection and reads until the server closes it or
// nothing more comes for a while. With then set, that is sent as soon as the
// first answer has begun to arrive (a client re-using the connection; httplib
// does not serve requests pipelined behind one another).
std::string rawExchange(int port, const std::string& bytes, const std::string& then = "") {
  int fd = connectLoopback(port);
  if (fd < 0) return "";
  sendAll(fd, bytes);
  std::string out;
  char buf[65536];
  // With nothing more to send, the second step counts as done from the start.
  bool sentThen = then.empty();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Three seconds of silence end the exchange and whatever has arrived is returned. A request
    // without "Connection: close" may therefore cost that wait if the server keeps the connection
    // open.
    if (::poll(&p, 1, 3000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The search covers everything received so far, because the blank line after the headers can
    // be split over two reads.
    if (!sentThen && out.find("\r\n\r\n") != std::string::npos) {
      sendAll(fd, then);
      sentThen = true;
    }
  }
  ::close(fd);
  return out;
}

int countOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t i = hay.find(needle); i != std::string::npos; i = hay.find(needle, i + 1)) ++n;
  return n;
}

}  // namespace

TEST(ApiServer, PingStaticAndHead) {
  Running r;
  ASSERT_TRUE(r.env.s);
  auto c = r.client();
  auto ping = c.Get("/api/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(json::parse(ping->body)["app"], "vtl");
  EXPECT_EQ(ping->get_header_value("X-Frame-Options"), "DENY");

  auto index = c.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, "<!doctype html><p>hello</p>");
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index->get_header_value("Content-Security-Policy"), api::kStaticCSP);
  // Exactly one Content-Type: a default added by the transport next to the server's own would make
  // it two.
  EXPECT_EQ(index->get_header_value_count("Content-Type"), 1u);

  // HEAD: the headers of GET with the length, and no body on the wire.
  std::string head = rawExchange(r.port(), "HEAD /app.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.port()) +
                                                "\r\nConnection: close\r\n\r\n");
  // rfind with position 0 only looks at the start of the text, so this is a "starts with" check.
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos) << head;
  EXPECT_EQ(countOf(head, "Content-Length"), 1) << head;
  EXPECT_NE(head.find("text/javascript; charset=utf-8"), std::string::npos);
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");

  // A Range header does not cut a file.
  auto ranged = c.Get("/app.js", {{"Range", "bytes=0-2"}});
  ASSERT_TRUE(ranged);
  // A full 200 with the whole body, where an honoured range would have given 206 and "let".
  EXPECT_EQ(ranged->status, 200);
  EXPECT_EQ(ranged->body, "let a = 1;");
}

TEST(ApiServer, TraversalAndOddMethodsOnTheWire) {
  Running r;
  ASSERT_TRUE(r.env.s);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(r.port()) + "\r\n";
  // The request line is sent exactly as written, so no client library can tidy the path or reject
  // the method first. The one 200 among the cases is the climb above the root that still names
  // app.js, a file the server does have.
  struct Case {
    std::string line;
    std::string status;
  } cases[] = {
      {"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1", "404"},
      {"GET /..%2fconfig.json HTTP/1.1", "404"},
      {"GET /%2E%2E/app.js HTTP/1.1", "200"},
      {"GET /../../instance.json HTTP/1.1", "404"},
      {"GET /app.js%00.html HTTP/1.1", "404"},
      {"GET /api/%2e%2e/index.html HTTP/1.1", "404"},
      {"DELETE / HTTP/1.1", "405"},
      {"PATCH /api/state HTTP/1.1", "405"},
      {"TRACE / HTTP/1.1", "405"},
      {"GET /api/unknown HTTP/1.1", "404"},
  };
  for (const auto& c : cases) {
    std::string out = rawExchange(r.port(), c.line + "\r\n" + host + "Connection: close\r\n\r\n");
    // Twelve characters cover "HTTP/1.1 " and the three digits of the status.
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 " + c.status) << c.line << "\n" << out;
    // A passwd file would contain "root:", so this catches its content whatever the status says.
    EXPECT_EQ(out.find("root:"), std::string::npos);
  }
}

// Two Host or Origin lines on the wire are one too many; blanks after a
// value are dropped like those before it.
TEST(ApiServer, DoubledAndPaddedHeadersOnTheWire) {
  Running r;
  ASSERT_TRUE(r.env.s);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(r.port());
  const std::string token = "X-VTL-Token: " + r.env.m->UIToken();
  // Each header line brings its own line ending. The foreign Host is tried both after and before
  // the right one, so a server that simply took the first or the last value would fail one of the
  // two cases.
  struct Case {
    std::string headers;
    std::string status;
  } cases[] = {
      {host + "\r\n" + token + "\r\n", "200"},
      {host + "\r\nHost: evil.example\r\n" + token + "\r\n", "400"},
      {"Host: evil.example\r\n" + host + "\r\n" + token + "\r\n", "400"},
      {host + "\r\nOrigin: http://127.0.0.1:" + std::to_string(r.port()) + "\r\nOrigin: http://evil.example\r\n" +
           token + "\r\n",
       "400"},
      {host + "   \t\r\n" + token + "  \r\n", "200"},
  };
  for (const auto& c : cases) {
    std::string out = rawExchange(r.port(), "GET /api/state HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 " + c.status) << c.headers << "\n" << out;
  }
}

TEST(ApiServer, AccessRulesThroughTheTransport) {
  Running r;
  ASSERT_TRUE(r.env.s);
  const std::string ui = r.env.m->UIToken();
  auto c = r.client();

  auto own = c.Get("/api/fs", {{"X-VTL-Token", ui}});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);

  // The token is right, so only the Origin can be the reason for this refusal.
  auto foreign = c.Get("/api/fs", {{"X-VTL-Token", ui}, {"Origin", "http://evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(json::parse(foreign->body)["error"], "origin not allowed");
  // Without this header a browser does not let the page at the foreign origin read the answer.
  EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));

  // The port is the server's own and only the name is foreign, which is enough for a 403 even on
  // the ping.
  auto badHost = c.Get("/api/ping", {{"Host", "evil.example:" + std::to_string(r.port())}});
  ASSERT_TRUE(badHost);
  EXPECT_EQ(badHost->status, 403);

  auto noToken = c.Post("/api/fs/mkdir", R"({"path":"/tmp","name":"x"})", "application/json");
  ASSERT_TRUE(noToken);
  EXPECT_EQ(noToken->status, 401);

  // Browsers send text/plain across origins without asking first, unlike JSON, so the content type
  // is checked even when the token is right.
  auto plain = c.Post("/api/batch/expand", {{"X-VTL-Token", ui}}, "hello", "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 415);

  // No body and no content type counts as an empty request: 200 with an empty list, not 415 or a
  // parse error.
  auto empty = c.Post("/api/batch/expand", {{"X-VTL-Token", ui}}, "", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200) << empty->body;
  EXPECT_EQ(json::parse(empty->body)["urls"], json::array());

  // A browser sends its preflight without the token, so this must be answered without one.
  auto pre = c.Options("/api/ext/capture", {{"Origin", "chrome-extension://abcdefghijklmnopabcdefghijklmnop"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "chrome-extension://abcdefghijklmnopabcdefghijklmnop");

  // The window code turns into the token once.
  std::string url = r.env.s->WindowURL("main");
  // The code starts right after the three characters of "#c=" and is 32 characters long.
  std::string code = url.substr(url.find("#c=") + 3, 32);
  auto ex = c.Post("/api/auth/exchange", json{{"code", code}}.dump(), "application/json");
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->status, 200);
  EXPECT_EQ(json::parse(ex->body)["token"], ui);
  auto again = c.Post("/api/auth/exchange", json{{"code", code}}.dump(), "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
}

TEST(ApiServer, BodiesAreCapped) {
  Running r;
  ASSERT_TRUE(r.env.s);
  const std::string ui = r.env.m->UIToken();
  auto c = r.client();

  std::string big(api::kMaxBody + 10, ' ');
  auto tooBig = c.Post("/api/batch/expand", {{"X-VTL-Token", ui}}, big, "application/json");
  ASSERT_TRUE(tooBig);
  EXPECT_EQ(tooBig->status, 400);
  EXPECT_EQ(json::parse(tooBig->body)["error"].get<std::string>().rfind("invalid request: ", 0), 0u);

  // JSON allows blanks before a value, so the padding does not matter to the parser. The object
  // has 20 characters, which puts the body 20 bytes below the cap, and a[1-2] then expands to a1
  // and a2.
  std::string fits = std::string(api::kMaxBody - 40, ' ') + R"({"pattern":"a[1-2]"})";
  auto ok = c.Post("/api/batch/expand", {{"X-VTL-Token", ui}}, fits, "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(json::parse(ok->body)["urls"], (json{"a1", "a2"}));

  // A chunked body without a length is capped while it is read.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(r.port()) + "\r\n";
  // One MiB for each chunk. Its size line is written in hexadecimal, as chunked encoding requires,
  // and reads 100000.
  std::string chunk(1 << 20, ' ');
  std::string req = "POST /api/batch/expand HTTP/1.1\r\n" + host + "X-VTL-Token: " + ui +
                    "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  char sizeLine[32];
  std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", chunk.size());
  // Nine chunks make 9 MiB, and this has to stay above kMaxBody for the test to mean anything. No
  // Content-Length announces the total, so the server can only find out by counting.
  for (int i = 0; i < 9; ++i) req += sizeLine + chunk + "\r\n";
  req += "0\r\n\r\n";
  std::string out = rawExchange(r.port(), req);
  EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 400") << out.substr(0, 300);
  EXPECT_NE(out.find("invalid request: "), std::string::npos);
}

TEST(ApiServer, ConnectionSurvivesARefusedBody) {
  Running r;
  ASSERT_TRUE(r.env.s);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(r.port()) + "\r\n";
  std::string body = R"({"path":"/tmp","name":"never"})";
  // Refused before the body is read, then a second request on the same connection.
  std::string first = "POST /api/fs/mkdir HTTP/1.1\r\n" + host +
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
  // If the bytes of the refused body were left on the connection, they would be read as the start
  // of the next request and the ping would not get its answer.
  std::string out =
      rawExchange(r.port(), first, "GET /api/ping HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 401") << out;
  // Two status lines mean that both requests were answered on the one connection.
  EXPECT_EQ(countOf(out, "HTTP/1.1 "), 2) << out;
  EXPECT_NE(out.find("\"app\":\"vtl\""), std::string::npos) << out;
}

TEST(ApiServer, CloseEndsServeAndFreesThePort) {
  auto r = std::make_unique<Running>();
  ASSERT_TRUE(r->env.s);
  int port = r->port();
  auto c = r->client();
  c.set_keep_alive(true);
  ASSERT_TRUE(c.Get("/api/ping"));  // leaves an idle keep-alive connection
  auto t0 = std::chrono::steady_clock::now();
  r->env.s->Close();
  // This must be an ASSERT: get() below would block for as long as Serve had not returned.
  ASSERT_EQ(r->served.wait_for(5s), std::future_status::ready);
  // An empty error means that Serve ended normally. Taking the result also empties the future, so
  // the destructor will not wait on it again.
  EXPECT_FALSE(r->served.get());
  // The idle client connection must not hold Close up until its keep-alive time runs out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  // The old fixture is still alive here, so the port must have been given back by Close itself and
  // not by a destructor. The new server asks for that same port number.
  api::Options o;
  o.Manager = r->env.m;
  o.Port = port;
  auto again = api::Server::New(o);
  EXPECT_TRUE(again) << (again ? "" : again.error().message());
}
