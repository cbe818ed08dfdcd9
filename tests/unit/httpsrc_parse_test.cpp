#include <gtest/gtest.h>

#include "internal/source/httpsrc.hpp"
#include "support/layers.hpp"

using namespace std::chrono_literals;

TEST(ContentRange, Table) {
  struct {
    const char* in;
    bool ok;
    int64_t first, last, total;
  } cases[] = {
      {"bytes 100-199/1000", true, 100, 199, 1000},
      {"  BYTES 0-99/*  ", true, 0, 99, -1},
      {"bytes=5-9/10", true, 5, 9, 10},
      {"bytes 0-0/1", true, 0, 0, 1},
      {"bytes 5-9/9", false, 0, 0, 0},     // total must exceed last
      {"bytes 9-5/100", false, 0, 0, 0},   // first > last
      {"bytes -5/100", false, 0, 0, 0},
      {"bytes 1-2", false, 0, 0, 0},
      {"bytes", false, 0, 0, 0},
      {"items 1-2/3", false, 0, 0, 0},
      {"bytes a-2/3", false, 0, 0, 0},
      {"bytes 1-2/x", false, 0, 0, 0},
      {"bytes 0-99999999999999999999/*", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseContentRange(c.in);
    EXPECT_EQ(r.OK, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.First, c.first);
      EXPECT_EQ(r.Last, c.last);
      EXPECT_EQ(r.Total, c.total);
    }
  }
}

TEST(RetryAfter, Table) {
  // 1994-11-06 08:49:37 UTC
  auto now = std::chrono::system_clock::from_time_t(784111777);
  struct {
    const char* in;
    std::chrono::milliseconds want;
  } cases[] = {
      {"", 0ms},
      {" 7 ", 7s},
      {"1000", 300s},
      {"99999999999999999999999", 300s},
      {"-5", 0ms},
      {"soon", 0ms},
      {"Sun, 06 Nov 1994 08:50:37 GMT", 60s},
      {"Sunday, 06-Nov-94 08:49:47 GMT", 10s},
      {"Sun Nov  6 08:49:57 1994", 20s},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0ms},   // past
      {"Mon, 07 Nov 1994 08:49:37 GMT", 300s},  // clamped
      {"Sun, 06 Nov 1994 08:50:37 UTC", 0ms},   // the fixed form ends in GMT
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseRetryAfter(c.in, now), c.want);
  }
}

TEST(DigestFromHeaders, Table) {
  // sha-256 of "" and md5 of "" in base64.
  const std::string sha256 = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
  const std::string md5 = "1B2M2Y8AsgTpgAmY7PhCfg==";
  const std::string sha256hex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string md5hex = "d41d8cd98f00b204e9800998ecf8427e";
  struct {
    const char* name;
    headerList h;
    int status;
    const char* algo;  // nullptr: none
    std::string hex;
  } cases[] = {
      {"repr-digest strongest", {{"Repr-Digest", "md5=:" + md5 + ":, sha-256=:" + sha256 + ":"}}, 206, "sha256", sha256hex},
      {"digest header", {{"Digest", "MD5=" + md5}}, 200, "md5", md5hex},
      {"repr before digest", {{"Digest", "md5=" + md5}, {"Repr-Digest", "sha-256=:" + sha256 + ":"}}, 200, "sha256", sha256hex},
      {"goog crc ignored", {{"X-Goog-Hash", "crc32c=AAAAAA=="}, {"X-Goog-Hash", "md5=" + md5}}, 200, "md5", md5hex},
      {"wrong length", {{"Digest", "sha-256=" + md5}}, 200, nullptr, ""},
      {"bad base64", {{"Digest", "md5=@@@@"}}, 200, nullptr, ""},
      {"content-md5 on 200", {{"Content-MD5", md5}}, 200, "md5", md5hex},
      {"content-md5 not on 206", {{"Content-MD5", md5}}, 206, nullptr, ""},
      {"first counting value wins", {{"Digest", "unknown=abc"}, {"Digest", "sha-256=" + sha256}}, 200, "sha256", sha256hex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = digestFromHeaders(c.h, c.status);
    if (!c.algo) {
      EXPECT_FALSE(d.has_value());
      continue;
    }
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->Algo, c.algo);
    EXPECT_EQ(d->Expected, c.hex);
    EXPECT_TRUE(d->Auto);
  }
}

TEST(Base64, RoundTripAndStrictness) {
  for (std::string s : {std::string(), std::string("a"), std::string("ab"), std::string("abc"), std::string("abcd"), std::string("\0\xff", 2)})
    EXPECT_EQ(decodeBase64(encodeBase64(s)), s);
  EXPECT_FALSE(decodeBase64("abc"));
  EXPECT_FALSE(decodeBase64("ab=c"));
  EXPECT_FALSE(decodeBase64("a==="));
}

namespace {
httpSource sourceWith(HeaderMap extra, std::string url = "http://127.0.0.1:1/f",
                      std::string user = "", std::string pass = "") {
  httpSource::config c;
  c.URL = std::move(url);
  c.Headers = std::move(extra);
  c.User = std::move(user);
  c.Pass = std::move(pass);
  return httpSource(std::move(c));
}
}  // namespace

TEST(HttpSourceRequest, DefaultsAndRanges) {
  auto src = sourceWith({});
  auto h = src.requestHeaders(0, 0, true);
  ASSERT_TRUE(h);
  EXPECT_EQ(headerGet(*h, "User-Agent"), kDefaultUserAgent);
  EXPECT_EQ(headerGet(*h, "Accept"), "*/*");
  EXPECT_EQ(headerGet(*h, "Accept-Encoding"), "identity");
  EXPECT_EQ(headerGet(*h, "Range"), "bytes=0-");
  EXPECT_EQ(headerGet(*src.requestHeaders(0, 0, false), "Range"), "");
  EXPECT_EQ(headerGet(*src.requestHeaders(5, 0, false), "Range"), "bytes=5-");
  EXPECT_EQ(headerGet(*src.requestHeaders(100, 200, false), "Range"), "bytes=100-199");
}

TEST(HttpSourceRequest, ExtraHeadersCannotInjectOrOverrideFraming) {
  auto src = sourceWith({{"Range", "bytes=9-"},
                         {"host", "evil.example"},
                         {"Transfer-Encoding", "chunked"},
                         {"X-Evil", "a\r\nInjected: 1"},
                         {"X-Bad\nName", "v"},
                         {"X Space", "v"},
                         {"X-Nul", std::string("a\0b", 3)},
                         {"", "v"},
                         {"cookie", "sid=1"},
                         {"user-agent", "Custom/1"},
                         {"x-custom-thing", "ok"}});
  auto h = src.requestHeaders(0, 0, true);
  ASSERT_TRUE(h);
  EXPECT_EQ(headerGet(*h, "Range"), "bytes=0-");
  EXPECT_EQ(headerGet(*h, "Host"), "");
  EXPECT_EQ(headerGet(*h, "Transfer-Encoding"), "");
  EXPECT_EQ(headerGet(*h, "Cookie"), "sid=1");
  EXPECT_EQ(headerGet(*h, "User-Agent"), "Custom/1");
  for (const auto& [k, v] : *h) {
    EXPECT_EQ(k.find_first_of("\r\n "), std::string::npos) << k;
    EXPECT_EQ(v.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << k;
    EXPECT_NE(k, "X-Evil");
  }
  EXPECT_EQ(headerGet(*h, "X-Custom-Thing"), "ok");
  // The canonical form is what goes on the wire.
  bool canonical = false;
  for (const auto& kv : *h) canonical |= kv.first == "X-Custom-Thing";
  EXPECT_TRUE(canonical);
}

TEST(HttpSourceRequest, LoginIsNeverAHeader) {
  // The client offers a login once the server asks; a header of the
  // caller's own gives way to it, and stays without a login.
  auto a = sourceWith({{"Authorization", "Bearer x"}}, "http://127.0.0.1:1/f", "u", "p");
  EXPECT_EQ(headerGet(*a.requestHeaders(0, 0, true), "Authorization"), "");
  auto b = sourceWith({{"Authorization", "Bearer x"}}, "http://me:s%20cret@127.0.0.1:1/f");
  EXPECT_EQ(headerGet(*b.requestHeaders(0, 0, true), "Authorization"), "");
  auto own = sourceWith({{"Authorization", "Bearer x"}});
  EXPECT_EQ(headerGet(*own.requestHeaders(0, 0, true), "Authorization"), "Bearer x");
  auto c = sourceWith({}, "ftp://127.0.0.1/f");
  auto r = c.requestHeaders(0, 0, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorCode(r.error()), "url");
}

TEST(HeaderNames, CanonicalAndForbidden) {
  EXPECT_EQ(canonicalHeaderName("x-forwarded-FOR"), "X-Forwarded-For");
  EXPECT_EQ(canonicalHeaderName("bad name"), "bad name");
  for (auto n : {"Host", "content-length", "CONNECTION", "range", "accept-encoding", "transfer-encoding",
                 "upgrade", "te", "trailer", "keep-alive", "proxy-authorization", "proxy-connection",
                 "if-range", "expect"})
    EXPECT_TRUE(isForbiddenRequestHeader(n)) << n;
  EXPECT_FALSE(isForbiddenRequestHeader("cookie"));
  EXPECT_FALSE(isForbiddenRequestHeader("authorization"));
}
