// Checks of the shared test servers themselves, through libcurl, so the
// engine's tests can rely on what they inject.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <thread>

#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/proxy_servers.hpp"
#include "support/tcp_fixture.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;

namespace {

// What one transfer brought back. The libcurl result and the HTTP status are kept apart because a
// 416 or 503 still ends with CURLE_OK, and status stays 0 when no answer came.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  Headers headers;
  long redirects = 0;
  std::string header(std::string_view n) const { return headerValue(headers, n); }
  bool has(std::string_view n) const {
    for (auto& [k, v] : headers)
      if (lowerAscii(k) == lowerAscii(std::string(n))) return true;
    return false;
  }
};

struct FetchOpts {
  std::string range;  // "" none, else "bytes=..."
  bool head = false;
  bool follow = false;
  std::string proxy;
  bool tunnel = false;
  std::string userpwd;
  std::string proxyUserpwd;
  FetchOpts& withRange(std::string v) { range = std::move(v); return *this; }
  FetchOpts& withHead() { head = true; return *this; }
  FetchOpts& withFollow() { follow = true; return *this; }
  FetchOpts& withProxy(std::string v) { proxy = std::move(v); return *this; }
  FetchOpts& withTunnel() { tunnel = true; return *this; }
  FetchOpts& withUser(std::string v) { userpwd = std::move(v); return *this; }
  FetchOpts& withProxyUser(std::string v) { proxyUserpwd = std::move(v); return *this; }
};

size_t onBody(char* p, size_t s, size_t n, void* u) {
  static_cast<Fetched*>(u)->body.append(p, s * n);
  return s * n;
}

// Runs once per header line. A status line starts the list anew, so after three redirects or a
// proxy's CONNECT answer just the last response's headers remain. Lines without a colon, such as
// the status line and the blank one at the end, add nothing.
size_t onHeader(char* p, size_t s, size_t n, void* u) {
  auto* f = static_cast<Fetched*>(u);
  std::string line(p, s * n);
  if (line.rfind("HTTP/", 0) == 0) f->headers.clear();  // keep only the final answer's
  auto c = line.find(':');
  if (c != std::string::npos) f->headers.emplace_back(line.substr(0, c), trimSpaces(line.substr(c + 1)));
  return s * n;
}

// Fills the handle for one request. libcurl copies the strings but keeps the address of f, so f
// must stay in place until the transfer ends, whereas o may go as soon as this returns.
void setup(CURL* c, const std::string& url, const FetchOpts& o, Fetched& f) {
  // Clears the options of an earlier call but keeps open connections, which is what lets a second
  // fetchWith go over the first one's.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &f);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, o.proxy.empty() ? "*" : "");
  // The servers' own bytes are checked, so nothing is decoded here.
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  if (o.head) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (o.follow) curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  if (!o.proxy.empty()) curl_easy_setopt(c, CURLOPT_PROXY, o.proxy.c_str());
  if (o.tunnel) curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
  if (!o.userpwd.empty()) curl_easy_setopt(c, CURLOPT_USERPWD, o.userpwd.c_str());
  if (!o.proxyUserpwd.empty()) curl_easy_setopt(c, CURLOPT_PROXYUSERPWD, o.proxyUserpwd.c_str());
}

// One request; a given handle re-uses its connection between calls.
Fetched fetchWith(CURL* c, const std::string& url, const FetchOpts& o = {}) {
  Fetched f;
  setup(c, url, o, f);
  // libcurl doesn't copy this list, so it is freed only after the transfer. The handle still holds
  // the old pointer then, but the next setup resets it. With no range the list stays null, which
  // curl_slist_free_all accepts.
  struct curl_slist* hdrs = nullptr;
  if (!o.range.empty()) hdrs = curl_slist_append(hdrs, ("Range: " + o.range).c_str());
  if (hdrs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  f.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &f.redirects);
  curl_slist_free_all(hdrs);
  return f;
}

Fetched fetch(const std::string& url, const FetchOpts& o = {}) {
  CURL* c = curl_easy_init();
  Fetched f = fetchWith(c, url, o);
  curl_easy_cleanup(c);
  return f;
}

// Inflates a whole body held in memory; windowBits picks the format: 15 + 16 for gzip, -15 for raw
// DEFLATE. Failures come back as marker texts, which differ from the expected content and so show
// in the comparison.
std::string inflateAll(const std::string& in, int windowBits) {
  z_stream zs{};
  if (inflateInit2(&zs, windowBits) != Z_OK) return "<init>";
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int r = Z_OK;
  // Each round hands inflate an empty 16 KiB buffer and keeps what it filled: for 1000 bytes of
  // output avail_out ends at 15384, so 1000 are appended. Cut-off input ends the loop too, since
  // inflate returns Z_BUF_ERROR once it can make no progress.
  while (r == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    r = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return r == Z_STREAM_END ? out : "<bad stream>";
}

// Each test gets its own server and so starts with zero counts; the byte totals in the tests rest
// on data being exactly 1000 bytes.
class TestServer : public ::testing::Test {
 protected:
  HttpTestServer srv;
  const Content data = Content::pattern(1000, 7);
};

}  // namespace

TEST(TestContent, PatternIsDeterministicAndSliceable) {
  Content a = Content::pattern(100000, 3), b = Content::pattern(100000, 3), c = Content::pattern(100000, 4);
  EXPECT_EQ(a.all(), b.all());
  EXPECT_NE(a.all(), c.all());
  EXPECT_EQ(a.read(12345, 777), a.all().substr(12345, 777));  // unaligned slices agree
  EXPECT_EQ(a.read(99990, 100).size(), 10u);
  EXPECT_EQ(patternByte(4099, 3), a.all()[4099]);
}

TEST_F(TestServer, RangesAndStatuses) {
  srv.add("/f", data).etag("\"e1\"");
  const std::string all = data.all();
  struct Case {
    std::string range;
    long status;
    std::string contentRange;
    std::string body;
  } cases[] = {
      {"", 200, "", all},
      {"bytes=100-199", 206, "bytes 100-199/1000", all.substr(100, 100)},
      {"bytes=990-", 206, "bytes 990-999/1000", all.substr(990)},
      {"bytes=995-5000", 206, "bytes 995-999/1000", all.substr(995)},
      {"bytes=-5", 206, "bytes 995-999/1000", all.substr(995)},
      {"bytes=1000-", 416, "bytes */1000", ""},
      {"bytes=0-0,5-6", 200, "", all},  // several ranges: ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Fetched f = fetch(srv.url("/f"), FetchOpts{}.withRange(c.range));
    ASSERT_EQ(f.code, CURLE_OK);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.header("Content-Range"), c.contentRange);
    EXPECT_EQ(f.body, c.body);
    if (c.status != 416) {
      EXPECT_EQ(f.header("ETag"), "\"e1\"");
    }
  }
  Fetched h = fetch(srv.url("/f"), FetchOpts{}.withHead());
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Content-Length"), "1000");
  EXPECT_EQ(h.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(fetch(srv.url("/missing")).status, 404);
  auto st = srv.stats("/f");
  EXPECT_EQ(st.requests, 8);
  EXPECT_EQ(st.statuses[206], 4);
  EXPECT_EQ(st.ranges[1], "bytes=100-199");
  // The two whole answers and the four slices in row order, 2120 bytes; the 416 and the HEAD add
  // none.
  EXPECT_EQ(st.bodyBytes, 1000 + 100 + 10 + 5 + 5 + 1000);
}

// Each row sets one behaviour on a resource of its own. In "wrong" the header claims 101-199,
// which is 99 bytes, while the body still holds the 100 asked for. refuseOpenEnded turns down
// "bytes=0-" but lets "bytes=0-9" pass.
TEST_F(TestServer, RangeMisbehaviour) {
  struct Case {
    std::string name;
    std::function<void(Resource&)> set;
    std::string range;
    long status;
    std::string contentRange;
    int64_t bodyLen;
  } cases[] = {
      {"ignore", [](Resource& r) { r.ignoreRanges(true); }, "bytes=100-", 200, "", 1000},
      {"wrong", [](Resource& r) { r.wrongContentRange(true); }, "bytes=100-199", 206, "bytes 101-199/1000", 100},
      {"raw", [](Resource& r) { r.wrongContentRange(true, "bytes 0-9/10"); }, "bytes=100-199", 206, "bytes 0-9/10", 100},
      {"star", [](Resource& r) { r.unknownTotal(true); }, "bytes=0-99", 206, "bytes 0-99/*", 100},
      {"openEnded", [](Resource& r) { r.refuseOpenEnded(true); }, "bytes=0-", 416, "bytes */1000", 0},
      {"closedOk", [](Resource& r) { r.refuseOpenEnded(true); }, "bytes=0-9", 206, "bytes 0-9/1000", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/" + c.name;
    c.set(srv.add(path, data));
    Fetched f = fetch(srv.url(path), FetchOpts{}.withRange(c.range));
    ASSERT_EQ(f.code, CURLE_OK);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.header("Content-Range"), c.contentRange);
    EXPECT_EQ(static_cast<int64_t>(f.body.size()), c.bodyLen);
  }
}

TEST_F(TestServer, ZeroSizeFile) {
  srv.add("/empty", Content::bytes(""));
  Fetched open = fetch(srv.url("/empty"), FetchOpts{}.withRange("bytes=0-"));
  EXPECT_EQ(open.status, 416);
  EXPECT_EQ(open.header("Content-Range"), "bytes */0");
  Fetched plain = fetch(srv.url("/empty"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("Content-Length"), "0");
}

TEST_F(TestServer, DropAfterBytesThenServesWhole) {
  // Only the first answer is cut, at 300 of its 1000 declared bytes, which libcurl reports as
  // CURLE_PARTIAL_FILE; the second is whole, giving 300 + 1000 bytes sent.
  srv.add("/f", data).dropAfter(300, 1);
  Fetched first = fetch(srv.url("/f"));
  EXPECT_EQ(first.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(first.body, data.read(0, 300));
  Fetched second = fetch(srv.url("/f"));
  EXPECT_EQ(second.code, CURLE_OK);
  EXPECT_EQ(second.body, data.all());
  EXPECT_EQ(srv.stats("/f").bodyBytes, 1300);
  EXPECT_EQ(srv.stats().bodyBytes, 1300);
}

TEST_F(TestServer, RandomDropsRepeatWithTheSameSeed) {
  auto run = [&](uint64_t seed) {
    HttpTestServer s;
    s.add("/f", data).dropRandomly(0.5, seed);
    std::vector<size_t> got;
    for (int i = 0; i < 12; ++i) got.push_back(fetch(s.url("/f")).body.size());
    return got;
  };
  auto a = run(42), b = run(42);
  EXPECT_EQ(a, b);
  int dropped = 0;
  for (size_t n : a) dropped += n < 1000;
  // At least one dropped and one whole answer are needed, or equal lists would say nothing about
  // the random choice.
  EXPECT_GT(dropped, 0);
  EXPECT_LT(dropped, 12);
}

// The range counts bytes of the plain content and the slice is compressed afterwards: "bytes=200-"
// inflates on its own to the last 800 bytes.
TEST_F(TestServer, EncodingsApplyToRanges) {
  srv.add("/gz", data).encoding(Encoding::Gzip);
  srv.add("/df", data).encoding(Encoding::Deflate);
  Fetched gz = fetch(srv.url("/gz"), FetchOpts{}.withRange("bytes=200-"));
  EXPECT_EQ(gz.status, 206);
  EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
  EXPECT_EQ(inflateAll(gz.body, 15 + 16), data.read(200, 800));
  Fetched df = fetch(srv.url("/df"));
  EXPECT_EQ(df.header("Content-Encoding"), "deflate");
  EXPECT_EQ(inflateAll(df.body, -15), data.all());  // raw DEFLATE, no zlib wrapper
}

TEST_F(TestServer, RedirectChainAndExplicitRedirect) {
  srv.add("/f", data).redirects(3, 307);
  Fetched f = fetch(srv.url("/f"), FetchOpts{}.withFollow());
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.redirects, 3);
  EXPECT_EQ(f.body, data.all());
  EXPECT_EQ(srv.stats("/f").statuses[307], 3);
  srv.redirect("/old", "/f", 301);
  Fetched once = fetch(srv.url("/old"));
  EXPECT_EQ(once.status, 301);
  EXPECT_EQ(once.header("Location"), "/f");
}

TEST_F(TestServer, StatusSequencesAndAuth) {
  srv.add("/busy", data).failNext(2, 503, "7");
  std::vector<long> seen;
  for (int i = 0; i < 3; ++i) seen.push_back(fetch(srv.url("/busy")).status);
  EXPECT_EQ(seen, (std::vector<long>{503, 503, 200}));
  EXPECT_EQ(srv.stats("/busy").last->method, "GET");

  srv.add("/seq", data).statusSequence({429, 0, 500});
  // A 0 in the sequence stands for a normal answer, and once the list is used up the answers are
  // normal again: 429, 200, 500, then 200.
  seen.clear();
  for (int i = 0; i < 4; ++i) seen.push_back(fetch(srv.url("/seq")).status);
  EXPECT_EQ(seen, (std::vector<long>{429, 200, 500, 200}));

  srv.add("/auth", data).requireBasicAuth("u", "p w");
  Fetched no = fetch(srv.url("/auth"));
  EXPECT_EQ(no.status, 401);
  EXPECT_EQ(no.header("WWW-Authenticate"), "Basic realm=\"test\"");
  EXPECT_EQ(fetch(srv.url("/auth"), FetchOpts{}.withUser("u:bad")).status, 401);
  EXPECT_EQ(fetch(srv.url("/auth"), FetchOpts{}.withUser("u:p w")).status, 200);
}

TEST_F(TestServer, RetryAfterOnFailures) {
  srv.add("/f", data).fixedStatus(503, "3");
  Fetched f = fetch(srv.url("/f"));
  EXPECT_EQ(f.status, 503);
  EXPECT_EQ(f.header("Retry-After"), "3");
}

TEST_F(TestServer, ConcurrencyLimitAndStallRelease) {
  Resource& r = srv.add("/f", data);
  // One slot, and one stall after 100 bytes that lasts until release. The count of 1 matters:
  // otherwise the last fetch of this test would stall as well.
  r.limitConcurrency(1, 403).stallAfter(100, kForever, 1);
  Fetched held;
  std::thread t([&] { held = fetch(srv.url("/f")); });
  // Waits until the first 100 bytes are out, so the slot is surely taken before the second
  // request; without this the two could arrive in either order.
  ASSERT_TRUE(eventually([&] { return srv.stats("/f").bodyBytes == 100; }));
  EXPECT_EQ(fetch(srv.url("/f")).status, 403);  // the soft refusal while one is served
  r.release();
  t.join();
  EXPECT_EQ(held.code, CURLE_OK);
  EXPECT_EQ(held.body, data.all());
  EXPECT_EQ(srv.stats("/f").maxActive, 1);
  EXPECT_EQ(fetch(srv.url("/f")).status, 200);  // slot free again
}

TEST_F(TestServer, StallBeforeHeadersUntilReleased) {
  Resource& r = srv.add("/f", data);
  r.stallAfter(-1);
  Fetched held;
  std::thread t([&] { held = fetch(srv.url("/f")); });
  ASSERT_TRUE(eventually([&] { return srv.stats("/f").active == 1; }));
  EXPECT_TRUE(srv.stats("/f").statuses.empty());  // not even a status line yet
  r.release();
  t.join();
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body, data.all());
}

TEST_F(TestServer, StopEndsStalledAnswers) {
  auto s = std::make_unique<HttpTestServer>();
  s->add("/f", data).stallAfter(0);
  Fetched held;
  std::thread t([&] { held = fetch(s->url("/f")); });
  ASSERT_TRUE(eventually([&] { return s->stats("/f").active == 1; }));
  // Nothing releases this stall, so stop has to end it, or the join below would wait for the
  // client's 30 s time-out.
  s->stop();
  t.join();
  EXPECT_NE(held.code, CURLE_OK);
  EXPECT_TRUE(held.body.empty());
}

// Without a Content-Length the body's end is marked by the last chunk or by the close of the
// connection. libcurl takes that close as a normal end, unlike in the dropAfter test, where a
// length was declared.
TEST_F(TestServer, FramingWithoutLength) {
  srv.add("/chunked", data).chunked(true);
  srv.add("/eof", data).noLength(true);
  Fetched c = fetch(srv.url("/chunked"));
  EXPECT_EQ(c.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(c.has("Content-Length"));
  EXPECT_EQ(c.body, data.all());
  Fetched e = fetch(srv.url("/eof"));
  EXPECT_FALSE(e.has("Content-Length"));
  EXPECT_EQ(e.code, CURLE_OK);
  EXPECT_EQ(e.body, data.all());
}

TEST_F(TestServer, KeepAliveAndChangedContent) {
  Resource& r = srv.add("/f", data).etag("\"a\"").lastModified("Wed, 21 Oct 2015 07:28:00 GMT");
  CURL* c = curl_easy_init();
  Fetched one = fetchWith(c, srv.url("/f"));
  // Content and ETag change between two requests on one open connection; the single connection and
  // the equal connId show that the new content didn't need a reconnect.
  r.change(Content::bytes("new"), "\"b\"");
  Fetched two = fetchWith(c, srv.url("/f"));
  curl_easy_cleanup(c);
  EXPECT_EQ(one.header("ETag"), "\"a\"");
  EXPECT_EQ(two.header("ETag"), "\"b\"");
  EXPECT_EQ(two.body, "new");
  EXPECT_EQ(srv.stats().connections, 1);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].connId, reqs[1].connId);
}

TEST_F(TestServer, CustomHandlerAndRecordedHeaders) {
  srv.handle("/odd", [](const Request& q) {
    Reply r;
    r.status = 299;
    r.headers = {{"X-Echo", q.header("X-Test")}};
    r.body = q.query;
    return r;
  });
  CURL* c = curl_easy_init();
  Fetched f;
  // Calls setup directly since fetchWith has no way to add a header of the test's own. The
  // temporary options may vanish after this line, as their strings are copied.
  setup(c, srv.url("/odd?k=v"), {}, f);
  struct curl_slist* h = curl_slist_append(nullptr, "X-Test: hello");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  EXPECT_EQ(f.header("X-Echo"), "hello");
  EXPECT_EQ(f.body, "k=v");
  auto last = srv.lastRequest();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header("x-test"), "hello");
  EXPECT_FALSE(last->hasHeader("Range"));
}

TEST_F(TestServer, SlowBodyTakesAtLeastItsTime) {
  srv.add("/slow", Content::pattern(20000)).bytesPerSecond(100000);
  auto t0 = std::chrono::steady_clock::now();
  Fetched f = fetch(srv.url("/slow"));
  EXPECT_EQ(f.body.size(), 20000u);
  // 20000 bytes at 100000 a second; the limit leaves 10 ms of slack. There is no upper limit, as a
  // busy machine may be slower.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);  // 0.2 s of paced bytes
}

TEST_F(TestServer, ParallelRangesOfALargePattern) {
  const Content big = Content::pattern(8 << 20, 11);
  srv.add("/big", big);
  constexpr int kConns = 8;
  // 8 MiB over 8 connections gives 1 MiB each with no remainder; connection 1 asks for
  // bytes=1048576-2097151. A count that doesn't divide the size would leave the tail unasked.
  const int64_t part = big.size() / kConns;
  std::vector<Fetched> got(kConns);
  std::vector<std::thread> ts;
  for (int i = 0; i < kConns; ++i)
    ts.emplace_back([&, i] {
      std::string r = "bytes=" + std::to_string(i * part) + "-" + std::to_string((i + 1) * part - 1);
      // The threads share got without a lock: it has its full size before they start, and each
      // writes only its own element, with i copied into the lambda.
      got[i] = fetch(srv.url("/big"), FetchOpts{}.withRange(r));
    });
  for (auto& t : ts) t.join();
  for (int i = 0; i < kConns; ++i) {
    EXPECT_EQ(got[i].status, 206);
    EXPECT_TRUE(got[i].body == big.read(i * part, part)) << "part " << i;
  }
  auto st = srv.stats("/big");
  EXPECT_EQ(st.bodyBytes, big.size());
  EXPECT_LE(st.maxActive, kConns);
  EXPECT_GE(st.maxActive, 1);
}

// ---------------------------------------------------------------- proxies

class TestProxy : public ::testing::Test {
 protected:
  HttpTestServer srv;
  void SetUp() override { srv.add("/f", Content::bytes("through")); }
};

// Plain HTTP through a proxy is sent to it with the full URL and forwarded; with
// CURLOPT_HTTPPROXYTUNNEL libcurl asks for a CONNECT first. Both name the same host and port, so
// the target is listed twice.
TEST_F(TestProxy, HttpProxyForwardsAndTunnels) {
  HttpProxy proxy;
  Fetched fwd = fetch(srv.url("/f"), FetchOpts{}.withProxy(proxy.url()));
  EXPECT_EQ(fwd.status, 200);
  EXPECT_EQ(fwd.body, "through");
  Fetched tun = fetch(srv.url("/f"), FetchOpts{}.withProxy(proxy.url()).withTunnel());
  EXPECT_EQ(tun.body, "through");
  auto st = proxy.stats();
  EXPECT_EQ(st.forwarded, 1);
  EXPECT_EQ(st.tunnels, 1);
  std::string target = "127.0.0.1:" + std::to_string(srv.port());
  EXPECT_EQ(st.targets, (std::vector<std::string>{target, target}));
  EXPECT_EQ(srv.stats("/f").requests, 2);
}

// Three requests with three ends: no credentials gives 407, the right ones reach the server, and
// an outside host is refused with 403 after the login passed. So the server itself sees only one.
TEST_F(TestProxy, HttpProxyChecksCredentialsAndRefusesOutside) {
  HttpProxy proxy("pu", "pp");
  EXPECT_EQ(fetch(srv.url("/f"), FetchOpts{}.withProxy(proxy.url())).status, 407);
  Fetched ok = fetch(srv.url("/f"), FetchOpts{}.withProxy(proxy.url()).withProxyUser("pu:pp"));
  EXPECT_EQ(ok.body, "through");
  EXPECT_FALSE(srv.lastRequest()->hasHeader("Proxy-Authorization"));  // not passed on
  Fetched out = fetch("http://example.invalid/x", FetchOpts{}.withProxy(proxy.url()).withProxyUser("pu:pp"));
  EXPECT_EQ(out.status, 403);
  auto st = proxy.stats();
  EXPECT_EQ(st.authFailures, 1);
  EXPECT_EQ(st.refused, 1);
  EXPECT_EQ(st.targets.back(), "example.invalid");
  EXPECT_EQ(srv.stats("/f").requests, 1);
}

// With socks5 libcurl resolves the name itself and sends an address; with socks5h the proxy gets
// the name.
TEST_F(TestProxy, Socks5AddressTypesAndLogin) {
  struct Case {
    std::string user, pass, scheme, host, login;
    bool ok;
    std::string target;
  } cases[] = {
      {"", "", "socks5", "127.0.0.1", "", true, "127.0.0.1"},       // IPv4 address type
      {"", "", "socks5h", "localhost", "", true, "localhost"},      // domain name type
      {"su", "sp", "socks5h", "localhost", "su:sp", true, "localhost"},
      {"su", "sp", "socks5h", "localhost", "su:no", false, ""},
      {"", "", "socks5h", "example.invalid", "", false, "example.invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme + " " + c.host + " " + c.login);
    Socks5Proxy proxy(c.user, c.pass);
    std::string purl = c.scheme + "://" + (c.login.empty() ? "" : c.login + "@") + "127.0.0.1:" +
                       std::to_string(proxy.port());
    std::string url = "http://" + c.host + ":" + std::to_string(srv.port()) + "/f";
    Fetched f = fetch(url, FetchOpts{}.withProxy(purl));
    // A refusal during the SOCKS handshake leaves no HTTP answer, so it shows as a libcurl error
    // rather than a status.
    EXPECT_EQ(f.code == CURLE_OK, c.ok);
    if (c.ok) {
      EXPECT_EQ(f.body, "through");
    }
    auto st = proxy.stats();
    EXPECT_EQ(st.tunnels, c.ok ? 1 : 0);
    // A wrong login ends the handshake before a target is named, so that row has none to check,
    // while the refused host is still recorded.
    if (!c.target.empty()) {
      EXPECT_EQ(st.targets.back(), c.target + ":" + std::to_string(srv.port()));
    }
    if (!c.login.empty()) {
      EXPECT_EQ(st.lastUser, "su");
    }
  }
}
