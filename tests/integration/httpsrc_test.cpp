/*
 * Runs the HTTP source against a test server inside the same process and checks both sides: what
 * open and the body reads return, and which requests reached the server. A test first registers a
 * path and its behaviour, then opens the path through a source built on the fixture's network
 * state, reads the body to its end, closes it and looks at the server's counts. A failed open
 * carries an error with a code and a fatal flag, which tells whether trying again makes sense.
 * What a source learns in one open, such as the end of a redirect chain or a refused range, shapes
 * its later opens, so tests of that keep a single source.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include "internal/source/httpsrc.hpp"
#include "support/http_server.hpp"
#include "support/layers.hpp"
#include "support/process.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;
using vtl::base::Context;
using vtl::base::Ctx;

namespace {

// Reads a body to its end; the error of the first failing read otherwise.
vtl::base::Result<std::string> readAll(bodyStream& b, size_t chunk = 64 * 1024) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = b.read(buf.data(), buf.size());
    // What was read before the failure is dropped: a caller gets either the whole body or the
    // error, never a part that could pass for the whole.
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

Reply reply(int status, Headers h, std::string body) {
  Reply r;
  r.status = status;
  r.headers = std::move(h);
  r.body = std::move(body);
  return r;
}

std::string gzipOf(const std::string& s) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer in place of
  // its own wrapper.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the most that one pass can produce, so the single deflate call with
  // Z_FINISH has room for the whole stream.
  std::string out(deflateBound(&z, s.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // The buffer was sized for the worst case; total_out is what was really written, and anything
  // past it would be junk after the gzip trailer.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class HttpSourceTest : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture, so connection and request counts start at zero and no
  // kept-alive connection comes over from another test.
  void SetUp() override {
    netOptions o;
    o.HeaderTimeout = 2s;
    o.Settings = [] { return proxySettings{"none", "", "", "", ""}; };
    net = std::make_shared<netState>(o);
  }

  // Each call makes a new client from whatever net holds at that moment. A test that wants other
  // network options must replace net first, and one that checks what is remembered between opens
  // must keep the returned source instead of calling this again.
  std::unique_ptr<httpSource> source(const std::string& path, HeaderMap extra = {},
                                     std::string user = "", std::string pass = "") {
    httpSource::config c;
    c.Client = net->newClient();
    c.URL = srv.url(path);
    c.Headers = std::move(extra);
    c.User = std::move(user);
    c.Pass = std::move(pass);
    return std::make_unique<httpSource>(std::move(c));
  }

  // Members are destroyed in reverse order, so the server outlives the fixture's hold on the
  // network state.
  HttpTestServer srv;
  std::shared_ptr<netState> net;
  Ctx ctx = Context::background();
};

TEST_F(HttpSourceTest, WholeFileAndRanges) {
  Content c = Resource::pattern(300000, 3);
  srv.add("/f.bin", c).etag("\"v1\"").lastModified("Sun, 06 Nov 1994 08:49:37 GMT");
  auto src = source("/f.bin");

  // An end of 0 means up to the end of the file. Even a whole download is asked for as a range,
  // "bytes=0-", which is why the answer is 206 and not 200.
  auto r = src->open(ctx, 0, 0);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Meta.Status, 206);
  EXPECT_TRUE(r.Meta.RangeOK);
  EXPECT_TRUE(r.Meta.AcceptRange);
  EXPECT_EQ(r.Meta.Total, 300000);
  EXPECT_EQ(r.Meta.ETag, "\"v1\"");
  EXPECT_EQ(r.Meta.LastMod, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(r.Meta.FinalURL, srv.url("/f.bin"));
  // A small caller buffer: the transfer pauses and resumes under it.
  auto all = readAll(*r.Body, 1000);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, c.all());
  r.Body->close();

  // The end is exclusive here but inclusive in HTTP: 100 and 200 become "bytes=100-199", which is
  // 100 bytes.
  auto part = src->open(ctx, 100, 200);
  ASSERT_FALSE(part.Err);
  EXPECT_TRUE(part.Meta.RangeOK);
  EXPECT_EQ(part.Meta.Total, 300000);
  EXPECT_EQ(*readAll(*part.Body), c.read(100, 100));
  part.Body->close();
  EXPECT_EQ(srv.stats("/f.bin").ranges, (std::vector<std::string>{"bytes=0-", "bytes=100-199"}));
  // Both requests went over one kept-alive connection.
  EXPECT_EQ(srv.stats().connections, 1);
}

TEST_F(HttpSourceTest, ContentRangeRules) {
  Content c = Resource::pattern(1000);
  srv.add("/wrong", c).wrongContentRange(true);
  srv.add("/star", c).unknownTotal(true);
  srv.add("/plain", c).ignoreRanges(true);

  // The range was asked for from 100 but the server claims to send from 101. Writing that body at
  // 100 would shift the file by a byte, so the open fails. The error is not fatal, as another try
  // may get a right answer, and Meta still carries the 206.
  auto w = source("/wrong")->open(ctx, 100, 0);
  ASSERT_TRUE(w.Err);
  const srcError* s = srcOf(w.Err);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Code, "proto");
  EXPECT_FALSE(s->Fatal);
  EXPECT_EQ(s->Msg, "server sent a wrong range (\"bytes 101-999/1000\")");
  EXPECT_EQ(w.Meta.Status, 206);

  // The server gives no total. With an open end the body runs to the end of the file, so the size
  // can be worked out: 200 plus the 800 bytes of the answer is 1000.
  auto st = source("/star")->open(ctx, 200, 0);
  ASSERT_FALSE(st.Err);
  EXPECT_EQ(st.Meta.Total, 1000);  // from + content length
  st.Body->close();
  // A bounded range ends where it was asked to, not at the end of the file.
  auto bounded = source("/star")->open(ctx, 200, 300);
  ASSERT_FALSE(bounded.Err);
  EXPECT_TRUE(bounded.Meta.RangeOK);
  // Here the same sum would give 200 + 100 = 300, which is only the end of the range, so the total
  // stays unknown as -1.
  EXPECT_EQ(bounded.Meta.Total, -1);
  // The source was a temporary and is already gone when its body is read, so an open body must not
  // depend on the source that made it.
  EXPECT_EQ(*readAll(*bounded.Body), c.read(200, 100));
  bounded.Body->close();

  auto p = source("/plain")->open(ctx, 500, 0);  // the runner decides what a 200 means
  ASSERT_FALSE(p.Err);
  EXPECT_EQ(p.Meta.Status, 200);
  EXPECT_FALSE(p.Meta.RangeOK);
  EXPECT_EQ(p.Meta.Total, 1000);
  p.Body->close();
}

TEST_F(HttpSourceTest, OpenRange416RetriesWithoutRange) {
  Content c = Resource::bytes("");
  srv.add("/empty", c).refuseOpenEnded(true);
  auto src = source("/empty");
  // A file of no bytes has no byte 0, so this server refuses "bytes=0-" with 416. The open then
  // asks again without a range by itself, and the caller sees only the 200.
  auto r = src->open(ctx, 0, 0);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Meta.Status, 200);
  EXPECT_EQ(r.Meta.Total, 0);
  EXPECT_EQ(*readAll(*r.Body), "");
  r.Body->close();
  EXPECT_TRUE(src->noRange());
  auto again = src->open(ctx, 0, 0);
  ASSERT_FALSE(again.Err);
  again.Body->close();
  // Two opens make three requests: the first tries a range and repeats without one, the second
  // goes straight to the plain request because the source remembers the refusal.
  EXPECT_EQ(srv.stats("/empty").ranges, (std::vector<std::string>{"bytes=0-", "", ""}));

  // From a later offset the 416 is the file having shrunk.
  srv.add("/short", Resource::pattern(10));
  auto late = source("/short")->open(ctx, 50, 0);
  EXPECT_EQ(ErrorCode(late.Err), "changed");
  EXPECT_TRUE(srcOf(late.Err)->Fatal);
}

TEST_F(HttpSourceTest, ContentEncodings) {
  Content c = Resource::pattern(50000, 9);
  srv.add("/page.html", c).encoding(Encoding::Gzip);
  srv.add("/raw.html", c).encoding(Encoding::Deflate);
  srv.add("/a.tar.gz", c).encoding(Encoding::Gzip);

  auto g = source("/page.html")->open(ctx, 0, 0);
  ASSERT_FALSE(g.Err) << g.Err.message();
  EXPECT_TRUE(g.Meta.Encoded);
  // A length sent with a compressed answer counts the compressed bytes, not the ones the caller
  // reads, so the total is unknown. For the same reason such an answer is never taken as a range.
  EXPECT_EQ(g.Meta.Total, -1);
  EXPECT_FALSE(g.Meta.RangeOK);
  EXPECT_FALSE(g.Meta.AcceptRange);
  EXPECT_EQ(*readAll(*g.Body, 777), c.all());
  g.Body->close();

  auto d = source("/raw.html")->open(ctx, 0, 0);
  ASSERT_FALSE(d.Err) << d.Err.message();
  EXPECT_EQ(*readAll(*d.Body), c.all());
  d.Body->close();

  // An offset of 1000 in the unpacked page matches no known place in the compressed stream, so a
  // resume cannot work, and the error is fatal because another try would not change that.
  auto ranged = source("/page.html")->open(ctx, 1000, 0);
  EXPECT_EQ(ranged.Err.message(), "server compresses ranges: cannot resume");
  EXPECT_TRUE(srcOf(ranged.Err)->Fatal);

  // The server labels this answer gzip just as it does /page.html; only the path differs. A name
  // ending in .gz says that the compressed bytes are the file itself, and unpacking them would
  // save something other than what the name promises.
  auto file = source("/a.tar.gz")->open(ctx, 0, 0);
  ASSERT_FALSE(file.Err);
  EXPECT_FALSE(file.Meta.Encoded);
  auto bytes = readAll(*file.Body);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->substr(0, 2), "\x1f\x8b");  // still compressed, as stored
  file.Body->close();
}

TEST_F(HttpSourceTest, OddEncodingsAndBrokenGzip) {
  struct {
    const char* name;
    Reply reply;
    const char* code;
    bool fatal;
    const char* msg;
  } cases[] = {
      {"br", reply(200, {{"Content-Encoding", "br"}}, "xxxx"), "proto", true, "unsupported content encoding \"br\""},
      {"not gzip", reply(200, {{"Content-Encoding", "gzip"}}, "plain text, not gzip"), "proto", false,
       "bad gzip stream: gzip: invalid header"},
      {"empty gzip", reply(200, {{"Content-Encoding", "gzip"}}, ""), "proto", false, "bad gzip stream: EOF"},
  };
  // All three fail in the open already, so the start of a gzip stream is checked before a body is
  // handed out. An encoding the source cannot unpack is fatal, while a damaged gzip stream may
  // come out right on another try.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = std::string("/odd-") + c.name;
    // Spaces cannot stand in a request line, so "not gzip" is served as /odd-not-gzip.
    for (char& ch : path)
      if (ch == ' ') ch = '-';
    Reply rep = c.reply;
    // The handler keeps its own copy of the reply, since it runs on the server's side and stays
    // registered after this pass of the loop has ended.
    srv.handle(path, [rep](const Request&) { return rep; });
    auto r = source(path)->open(ctx, 0, 0);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(ErrorCode(r.Err), c.code);
    EXPECT_EQ(srcOf(r.Err)->Fatal, c.fatal);
    EXPECT_EQ(r.Err.message(), c.msg);
    // A failed open hands out no body, so the caller has nothing to close.
    EXPECT_EQ(r.Body, nullptr);
  }
  // A gzip stream cut short fails the read, not the open.
  std::string z = gzipOf(std::string(100000, 'a'));
  // Half of the stream still has a good gzip header, which is all the open looks at; the missing
  // end shows only when the reads run out of data.
  srv.handle("/cut", [z](const Request&) { return reply(200, {{"Content-Encoding", "gzip"}}, z.substr(0, z.size() / 2)); });
  auto r = source("/cut")->open(ctx, 0, 0);
  ASSERT_FALSE(r.Err);
  auto all = readAll(*r.Body);
  ASSERT_FALSE(all);
  EXPECT_EQ(ErrorCode(all.error()), "network");
}

// Answers that break HTTP in ways no retry mends each get an error of their
// own, fatal, never the allocation failure or the HTTP 0 they gave before:
// a status line in lower case, a header line past libcurl's 100 KB (a huge
// Location too), more headers than an answer may have, a switch to another
// protocol, and lengths that conflict or cannot be read. The same length
// given twice is fine.
TEST_F(HttpSourceTest, AnswersThatBreakTheProtocolAreRefusedClearly) {
  // Goes right behind the value of the last header: it ends that line, adds the blank line that
  // closes the headers, and brings the five bytes that Content-Length: 5 announces.
  const std::string ok = "\r\n\r\nhello";
  std::string manyHeaders;
  // The longest of these lines is 12 bytes and all of them together stay under 24000, so it is
  // their number that is refused and not the length of a line.
  for (int i = 0; i < 2000; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  // The texts are sent byte for byte as the whole answer. In the huge Location, 200 << 10 is
  // 204800 bytes, about twice the limit for one header line.
  struct {
    const char* name;
    std::string raw;
    const char* msg;  // part of the message; "" when the answer is good
  } cases[] = {
      {"LowerCaseStatusLine", "http/1.1 200 ok\r\nContent-Length: 5" + ok, "valid status line (\"http/1.1 200 ok\")"},
      {"HugeHeaderLine", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(10 << 20, 'a') + "\r\nContent-Length: 5" + ok,
       "header line too long"},
      {"HugeLocation", "HTTP/1.1 302 Found\r\nLocation: /" + std::string(200 << 10, 'l') + "\r\nContent-Length: 0\r\n\r\n",
       "header line too long"},
      {"TooManyHeaders", "HTTP/1.1 200 OK\r\n" + manyHeaders + "Content-Length: 5" + ok, "more headers than"},
      {"SwitchingProtocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n" + std::string(4096, 'z'),
       "switched to another protocol (HTTP 101)"},
      {"TwoLengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 10\r\n\r\nhellohello",
       "two different lengths (Content-Length: 5 and 10)"},
      {"LengthList", "HTTP/1.1 200 OK\r\nContent-Length: 5, 10\r\n\r\nhellohello", "two different lengths"},
      {"HexLength", "HTTP/1.1 200 OK\r\nContent-Length: 0x4b000\r\n\r\nhello", "unreadable length"},
      {"NegativeLength", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello", "unreadable length"},
      {"SameLengthTwice", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5" + ok, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = std::string("/bad-") + c.name;
    std::string raw = c.raw;
    srv.handle(path, [raw](const Request&) {
      Reply r;
      r.raw = raw;
      return r;
    });
    auto r = source(path)->open(ctx, 0, 0);
    // An empty message marks the one good answer, which must give its five bytes like any other;
    // all the rest must fail in the open.
    if (!*c.msg) {
      ASSERT_FALSE(r.Err) << r.Err.message();
      auto all = readAll(*r.Body);
      ASSERT_TRUE(all) << all.error().message();
      EXPECT_EQ(*all, "hello");
      continue;
    }
    ASSERT_TRUE(r.Err);
    const srcError* e = srcOf(r.Err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, "proto") << e->Msg;
    EXPECT_TRUE(e->Fatal) << e->Msg;
    EXPECT_NE(e->Msg.find(c.msg), std::string::npos) << e->Msg;
    EXPECT_EQ(r.Body, nullptr);
  }
}

// A connection whose answer had a length that was refused is never asked
// again: libcurl reads "0x4b000" as 0, so the rest of that answer would be
// read as the next one (or the server's close would reset the next request).
TEST_F(HttpSourceTest, ARefusedLengthLeavesNoConnectionForTheNext) {
  srv.handle("/hex", [](const Request&) {
    Reply r;
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 0x4b000\r\n\r\n";
    // The server keeps the connection open after this answer. If it closed it, the next request
    // would need a new connection anyway and the test would prove nothing.
    r.keepAfterRaw = true;
    return r;
  });
  srv.add("/good", Resource::bytes("hello"));
  auto bad = source("/hex")->open(ctx, 0, 0);
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(ErrorCode(bad.Err), "proto") << bad.Err.message();
  auto good = source("/good")->open(ctx, 0, 0);
  ASSERT_FALSE(good.Err) << good.Err.message();
  auto all = readAll(*good.Body);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, "hello");
  auto reqs = srv.requests();
  // Exactly two requests: the refused answer was not tried again inside the open, and the good one
  // needed no second attempt.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].connId, reqs[1].connId);
}

TEST_F(HttpSourceTest, StatusTable) {
  // Retry-After is read as seconds and capped at 300, so "7" waits 7s and "1000" waits 300s;
  // without the header the wait is 0. Over marks answers that may mean too many connections: 403
  // sets it although it is fatal, while 429, 503 and 509 can be tried again. Even 204 is an error,
  // as it brings no file.
  struct {
    int status;
    const char* retryAfter;
    const char* code;
    bool fatal;
    bool over;
    std::chrono::milliseconds wait;
  } cases[] = {
      {401, "", "auth", true, false, 0ms},      {407, "", "proxyauth", true, false, 0ms},
      {403, "", "gone", true, true, 0ms},       {404, "", "gone", true, false, 0ms},
      {410, "", "gone", true, false, 0ms},      {429, "", "overlimit", false, true, 0ms},
      {503, "7", "overlimit", false, true, 7s}, {509, "1000", "overlimit", false, true, 300s},
      {300, "", "http", true, false, 0ms},      {304, "", "http", true, false, 0ms},
      {408, "", "http", false, false, 0ms},     {425, "", "http", false, false, 0ms},
      {500, "", "http", false, false, 0ms},     {502, "", "http", false, false, 0ms},
      {204, "", "http", true, false, 0ms},      {418, "", "http", true, false, 0ms},
  };
  auto& res = srv.add("/s", Resource::pattern(100));
  auto src = source("/s");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // One source and one path serve all the cases, so no status may leave anything behind in the
    // source that changes how the next one is judged.
    res.fixedStatus(c.status, c.retryAfter);
    auto r = src->open(ctx, 0, 0);
    ASSERT_TRUE(r.Err);
    const srcError* s = srcOf(r.Err);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Code, c.code);
    EXPECT_EQ(s->Fatal, c.fatal);
    EXPECT_EQ(s->Over, c.over);
    EXPECT_EQ(s->Status, c.status);
    EXPECT_EQ(s->RetryAfter, c.wait);
    EXPECT_EQ(r.Meta.Status, c.status);
  }
  // Error answers are drained: the connection stayed in use for all of them.
  EXPECT_EQ(srv.stats().connections, 1);
}

TEST_F(HttpSourceTest, RedirectChains) {
  Content c = Resource::pattern(5000);
  srv.add("/r11", c).redirects(11);
  srv.add("/r12", c).redirects(12);

  auto ok = source("/r11")->open(ctx, 0, 0);
  ASSERT_FALSE(ok.Err) << ok.Err.message();
  EXPECT_NE(ok.Meta.FinalURL.find("vtlhop=11"), std::string::npos) << ok.Meta.FinalURL;
  EXPECT_EQ(*readAll(*ok.Body), c.all());
  ok.Body->close();
  // Eleven redirects and the file itself make twelve requests, the longest chain that is accepted.
  EXPECT_EQ(srv.stats("/r11").requests, 12);

  auto bad = source("/r12")->open(ctx, 0, 0);
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(ErrorCode(bad.Err), "http");
  EXPECT_EQ(bad.Err.message(), "too many redirects");
  EXPECT_TRUE(srcOf(bad.Err)->Fatal);
  // Also twelve requests, but the twelfth answer is one more redirect, and that one is not
  // followed.
  EXPECT_EQ(srv.stats("/r12").requests, 12);
}

// One source walks a chain once: later opens ask its end directly, and walk
// again from the address when the end refuses them (an expired signed
// link) but not when it is only busy.
TEST_F(HttpSourceTest, RedirectChainWalkedOnceAndAgainWhenItsEndExpires) {
  Content c = Resource::pattern(50000, 9);
  srv.add("/cdnA", c);
  srv.add("/cdnB", c);
  // Atomic because the handler reads it on the server's side while the test changes it.
  std::atomic<int> signedFor{0};  // which copy the start address sends to
  srv.handle("/start", [&](const Request&) {
    return reply(302, {{"Location", signedFor.load() == 0 ? "/cdnA?sig=1" : "/cdnB?sig=2"}}, "");
  });
  auto src = source("/start");
  // Opens 1000 bytes, checks them and returns the address that answered, or an empty string after
  // a failure. It uses EXPECT because the ASSERT macros return without a value and cannot stand in
  // a lambda that returns one.
  auto openAt = [&](std::int64_t from) {
    auto r = src->open(ctx, from, from + 1000);
    EXPECT_FALSE(r.Err) << r.Err.message();
    if (r.Err) return std::string();
    EXPECT_EQ(*readAll(*r.Body), c.read(from, 1000));
    r.Body->close();
    return r.Meta.FinalURL;
  };
  for (std::int64_t from : {0, 1000, 2000, 3000}) EXPECT_EQ(openAt(from), srv.url("/cdnA?sig=1"));
  EXPECT_EQ(srv.stats("/start").requests, 1);
  EXPECT_EQ(srv.stats("/cdnA").requests, 4);

  // Busy is not gone: the end is asked again, the chain is not walked.
  srv.at("/cdnA").failNext(1, 503);
  // The 503 goes to the caller as an error; the open neither repeats the request nor starts over
  // from /start.
  auto busy = src->open(ctx, 0, 1000);
  EXPECT_EQ(ErrorCode(busy.Err), "overlimit");
  EXPECT_EQ(srv.stats("/start").requests, 1);

  // The first pass moves from cdnA to cdnB: A answers 403 and B is fresh. The second moves back: B
  // answers 410, and A has its 403 taken away by fixedStatus(0).
  for (int status : {403, 410}) {
    // The signed link expires; the start address now signs another.
    signedFor = signedFor.load() == 0 ? 1 : 0;
    std::string fresh = signedFor.load() == 0 ? "/cdnA" : "/cdnB";
    std::string stale = signedFor.load() == 0 ? "/cdnB" : "/cdnA";
    srv.at(stale).fixedStatus(status);
    srv.at(fresh).fixedStatus(0);
    // The open at 4000 asks the stale end, is refused, and walks the chain again to the fresh one.
    // The open at 5000 goes straight there. So both together add one request to /start and one
    // refusal at the stale end.
    auto before = srv.stats("/start").requests;
    EXPECT_EQ(openAt(4000), srv.url(fresh + (fresh == "/cdnA" ? "?sig=1" : "?sig=2"))) << status;
    EXPECT_EQ(openAt(5000), srv.url(fresh + (fresh == "/cdnA" ? "?sig=1" : "?sig=2"))) << status;
    EXPECT_EQ(srv.stats("/start").requests, before + 1) << status;
    EXPECT_EQ(srv.stats(stale).statuses[status], 1) << status;
  }
}

TEST_F(HttpSourceTest, SlowBodyArrivesWhole) {
  Content c = Resource::pattern(30000, 5);
  // At 200000 bytes a second the 30000 bytes take about 0.15 seconds, so reads have to wait for
  // data in the middle of the body.
  srv.add("/slow", c).bytesPerSecond(200000);
  auto r = source("/slow")->open(ctx, 0, 0);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(*readAll(*r.Body, 4096), c.all());
  r.Body->close();
}

TEST_F(HttpSourceTest, CancelAbortsBlockedReadAndOpen) {
  // The first path sends 1000 of its 100000 bytes and then falls silent, which blocks a read; the
  // second never answers at all, which blocks the open.
  srv.add("/silent", Resource::pattern(100000)).stallAfter(1000);
  srv.add("/mute", Resource::pattern(100)).stallAfter(-1);
  struct {
    const char* path;
    bool inOpen;
  } cases[] = {{"/silent", false}, {"/mute", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case cancels a context of its own, so the fixture's context stays usable for the next
    // one.
    auto rctx = Context::withCancel(ctx);
    auto src = source(c.path);
    std::chrono::steady_clock::time_point cancelledAt;
    // Set by this thread and read by the canceller, which must not cancel the /silent case before
    // its open has returned.
    std::atomic<bool> opened{false};
    std::thread canceller([&] {
      // Cancel once the source is stuck: in the open on a server that never
      // answers, in the read once the server has stalled after its bytes.
      eventually([&] {
        auto st = srv.stats(c.path);
        return c.inOpen ? st.requests > 0 : opened && st.bodyBytes >= 1000;
      });
      cancelledAt = std::chrono::steady_clock::now();
      rctx->cancel();
    });
    vtl::base::Error err;
    auto r = src->open(rctx, 0, 0);
    opened = true;
    if (c.inOpen) {
      err = r.Err;
    } else {
      ASSERT_FALSE(r.Err);
      auto all = readAll(*r.Body);
      ASSERT_FALSE(all);
      err = all.error();
      r.Body->close();
    }
    // Taken before the join, so the time the canceller thread needs to finish is not counted.
    auto returned = std::chrono::steady_clock::now();
    // cancelledAt is a plain variable written by the other thread; only after the join may it be
    // read here.
    canceller.join();
    EXPECT_EQ(ErrorCode(err), "canceled");
    // The limit is far below the fixture's header timeout of 2s, so a call that merely waited for
    // that timeout would fail here.
    EXPECT_LT(returned - cancelledAt, 200ms);
  }
  srv.at("/silent").release();
  srv.at("/mute").release();
}

TEST_F(HttpSourceTest, SilentServerHitsHeaderTimeout) {
  netOptions o;
  o.HeaderTimeout = 150ms;
  o.Settings = [] { return proxySettings{"none", "", "", "", ""}; };
  // Must come before source(), which takes its client from net. The shorter limit lets the test
  // end after about 150ms instead of the fixture's 2s.
  net = std::make_shared<netState>(o);
  srv.add("/mute", Resource::pattern(100)).stallAfter(-1);
  auto r = source("/mute")->open(ctx, 0, 0);
  EXPECT_EQ(ErrorCode(r.Err), "timeout");
  EXPECT_FALSE(srcOf(r.Err)->Fatal);
  srv.at("/mute").release();
}

TEST_F(HttpSourceTest, DroppedBodyIsANetworkError) {
  srv.add("/drop", Resource::pattern(200000)).dropAfter(5000, 1);
  auto r = source("/drop")->open(ctx, 0, 0);
  // The headers arrived whole, so the open succeeds; that only 5000 of 200000 bytes come shows in
  // the reads alone. The error is not fatal, since a new request can go on from there.
  ASSERT_FALSE(r.Err);
  auto all = readAll(*r.Body);
  ASSERT_FALSE(all);
  EXPECT_EQ(ErrorCode(all.error()), "network");
  EXPECT_FALSE(srcOf(all.error())->Fatal);
}

TEST_F(HttpSourceTest, BasicAuth) {
  Content c = Resource::bytes("secret file");
  srv.add("/private", c).requireBasicAuth("alice", "pw");
  auto without = source("/private")->open(ctx, 0, 0);
  EXPECT_EQ(without.Err.message(), "the server asks for a user name and password (HTTP 401)");
  auto with = source("/private", {}, "alice", "pw")->open(ctx, 0, 0);
  ASSERT_FALSE(with.Err) << with.Err.message();
  EXPECT_EQ(*readAll(*with.Body), "secret file");
  with.Body->close();

  // Credentials written in the address work too.
  httpSource::config cfg;
  cfg.Client = net->newClient();
  cfg.URL = "http://alice:pw@127.0.0.1:" + std::to_string(srv.port()) + "/private";
  auto inURL = httpSource(cfg).open(ctx, 0, 0);
  ASSERT_FALSE(inURL.Err) << inURL.Err.message();
  inURL.Body->close();
}

TEST_F(HttpSourceTest, HeaderInjectionNeverReachesTheWire) {
  srv.add("/h", Resource::pattern(10));
  // A name or value with a line break or a zero byte would add a header of its own on the wire.
  // The zero byte needs the explicit length of 15: "a", the zero and the 13 characters of
  // "X-Injected: 4"; without it the string would end after "a".
  HeaderMap extra = {{"X-Evil", "v\r\nX-Injected: 1"},
                     {"X-Evil2", "v\nX-Injected: 2"},
                     {"X-Bad\r\nX-Injected", "3"},
                     {"X-Nul", std::string("a\0X-Injected: 4", 15)},
                     {"Host", "evil.example"},
                     {"Range", "bytes=5-"},
                     {"Content-Length", "5"},
                     {"Connection", "close"},
                     {"Transfer-Encoding", "chunked"},
                     {"Cookie", "sid=abc"},
                     {"Authorization", "Bearer t"},
                     {"x-extra", "fine"}};
  auto r = source("/h", extra)->open(ctx, 0, 0);
  ASSERT_FALSE(r.Err) << r.Err.message();
  r.Body->close();
  auto req = srv.stats("/h").last;
  ASSERT_TRUE(req);
  // A bad header is left out as a whole and not repaired: X-Evil itself is missing too, not just
  // the part after its line break.
  EXPECT_FALSE(req->hasHeader("X-Injected"));
  EXPECT_FALSE(req->hasHeader("X-Evil"));
  EXPECT_FALSE(req->hasHeader("X-Nul"));
  EXPECT_FALSE(req->hasHeader("Transfer-Encoding"));
  EXPECT_FALSE(req->hasHeader("Content-Length"));
  // Headers that the client must control itself are not taken from the caller: Host follows the
  // address, and Range follows the offsets given to open, not the "bytes=5-" in the map.
  EXPECT_EQ(req->header("Host"), "127.0.0.1:" + std::to_string(srv.port()));
  EXPECT_EQ(req->header("Range"), "bytes=0-");
  EXPECT_EQ(req->header("Cookie"), "sid=abc");
  EXPECT_EQ(req->header("Authorization"), "Bearer t");
  EXPECT_EQ(req->header("X-Extra"), "fine");
  // Asks for the file unpacked, so that lengths and byte offsets count the bytes of the file
  // itself.
  EXPECT_EQ(req->header("Accept-Encoding"), "identity");
  EXPECT_EQ(req->header("Accept"), "*/*");
  int hosts = 0;
  // header() gives a single value, so a second Host line beside the right one would only show up
  // in a count.
  for (const auto& [k, v] : req->headers) hosts += k == "Host" || k == "host";
  EXPECT_EQ(hosts, 1);
}

TEST_F(HttpSourceTest, DigestAndDispositionFromHeaders) {
  srv.add("/d", Resource::bytes(""))
      .header("Repr-Digest", "sha-256=:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=:")
      .disposition("attachment; filename=\"x.bin\"")
      .etag("W/\"weak\"");
  auto r = source("/d")->open(ctx, 0, 0);
  ASSERT_FALSE(r.Err) << r.Err.message();
  ASSERT_TRUE(r.Meta.Digest);
  EXPECT_EQ(r.Meta.Digest->Algo, "sha256");
  EXPECT_EQ(r.Meta.Disposition, "attachment; filename=\"x.bin\"");
  // A weak tag promises only an equivalent file, not the same bytes, so it cannot vouch for
  // joining ranges and is reported as none.
  EXPECT_EQ(r.Meta.ETag, "");
  r.Body->close();
}

TEST_F(HttpSourceTest, CookiesStayWithTheirClient) {
  srv.handle("/login", [](const Request&) {
    return reply(200, {{"Set-Cookie", "sess=42; Path=/"}}, "ok");
  });
  srv.add("/file", Resource::bytes("data"));
  auto client = net->newClient();
  auto first = client->get(ctx, {srv.url("/login"), {}});
  ASSERT_TRUE(first);
  first->Body->close();
  auto second = client->get(ctx, {srv.url("/file"), {{"Cookie", "mine=1"}}});
  ASSERT_TRUE(second);
  second->Body->close();
  // The caller's own cookie comes first and the stored one is added behind it in the same header,
  // so neither replaces the other.
  EXPECT_EQ(srv.stats("/file").last->header("Cookie"), "mine=1; sess=42");

  // This client comes from the same network state but has seen no login, so it must send no
  // cookie: the store belongs to the client, not to the state.
  auto other = net->newClient()->get(ctx, {srv.url("/file"), {}});
  ASSERT_TRUE(other);
  other->Body->close();
  EXPECT_FALSE(srv.stats("/file").last->hasHeader("Cookie"));
}

TEST_F(HttpSourceTest, ParallelOpensShareThePool) {
  Content c = Resource::pattern(400000, 11);
  srv.add("/p", c);
  auto src = source("/p");
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 3; ++k) {
        // Every range stays inside the file: the last, with i = 7 and k = 2, starts at 352000 and
        // ends at 362000 of 400000.
        int64_t from = (i * 50000 + k * 1000) % 390000;
        auto r = src->open(ctx, from, from + 10000);
        // A thread gives up at its first failed open; the check on good then falls short of 8 * 3
        // = 24.
        if (r.Err) return;
        auto all = readAll(*r.Body, 3000);
        r.Body->close();
        if (all && *all == c.read(from, 10000)) ++good;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 24);
  // The 24 opens run at most eight at a time, so eight connections are enough, and two more are
  // allowed for.
  EXPECT_LE(srv.stats().connections, 8 + 2);  // re-used, not one per request
}

}  // namespace

namespace {

TEST_F(HttpSourceTest, CredentialsDoNotFollowRedirectsToOtherHosts) {
  // 127.0.0.1 and localhost are different hosts to the client, and so is
  // another port of the same address.
  HttpTestServer otherPort;
  // Both servers would accept this login, so an auth error below shows that it was held back and
  // not that it was wrong.
  for (HttpTestServer* s : {&srv, &otherPort}) s->add("/target", Resource::bytes("t")).requireBasicAuth("alice", "pw");
  srv.redirect("/away", "http://localhost:" + std::to_string(srv.port()) + "/target");
  srv.redirect("/port", otherPort.url("/target"));
  srv.redirect("/near", "/target");
  for (const char* path : {"/away", "/port"}) {
    auto r = source(path, {{"Cookie", "sid=1"}}, "alice", "pw")->open(ctx, 0, 0);
    EXPECT_EQ(ErrorCode(r.Err), "auth") << path;
  }
  for (HttpTestServer* s : {&srv, &otherPort}) {
    auto last = s->stats("/target").last;
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->hasHeader("Authorization"));
    // The range must follow the redirect even though the login does not.
    EXPECT_EQ(last->header("Range"), "bytes=0-");
  }
  EXPECT_FALSE(srv.stats("/target").last->hasHeader("Cookie"));
  EXPECT_EQ(srv.stats("/target").requests, 1);  // asked once, never answered

  // This redirect stays on the same host and port, so the same login and cookie do go along.
  auto near = source("/near", {{"Cookie", "sid=1"}}, "alice", "pw")->open(ctx, 0, 0);
  ASSERT_FALSE(near.Err) << near.Err.message();
  near.Body->close();
  auto last = srv.stats("/target").last;
  EXPECT_EQ(last->header("Authorization"), "Basic " + encodeBase64("alice:pw"));
  EXPECT_EQ(last->header("Cookie"), "sid=1");
  EXPECT_EQ(near.Meta.FinalURL, srv.url("/target"));
}

// The login waits for the server to ask: a server that never asks never
// sees it, and one that asks for Basic gets it at once from then on.
TEST_F(HttpSourceTest, LoginOnlyOnceTheServerAsks) {
  srv.add("/open", Resource::pattern(1000));
  srv.add("/basic", Resource::pattern(100000, 4)).requireBasicAuth("alice", "pw");
  auto open = source("/open", {}, "alice", "pw");
  for (int i = 0; i < 3; ++i) {
    auto r = open->open(ctx, i * 100, i * 100 + 100);
    ASSERT_FALSE(r.Err) << r.Err.message();
    r.Body->close();
  }
  // Covers all requests so far, so it has to run before /basic is opened, whose requests do carry
  // the header.
  for (const auto& q : srv.requests()) EXPECT_FALSE(q.hasHeader("Authorization")) << q.target;

  // All four opens use this one source, which has to remember that the server asked for Basic.
  auto basic = source("/basic", {}, "alice", "pw");
  for (int i = 0; i < 4; ++i) {
    auto r = basic->open(ctx, i * 1000, i * 1000 + 1000);
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(*readAll(*r.Body), Resource::pattern(100000, 4).read(i * 1000, 1000));
    r.Body->close();
  }
  // The first open was refused once; the other three sent Basic at once.
  EXPECT_EQ(srv.stats("/basic").requests, 5);
  EXPECT_EQ(srv.stats("/basic").statuses[401], 1);

  // Comes after the counts were checked, because its own refused requests would add to them.
  auto wrong = source("/basic", {}, "alice", "nope")->open(ctx, 0, 0);
  EXPECT_EQ(wrong.Err.message(), "the server asks for a user name and password (HTTP 401)");
}

}  // namespace
