#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cerrno>
#include <set>

#include "internal/base/context.hpp"
#include "internal/model/srcerror.hpp"
#include "support/layers.hpp"

using vtl::base::Context;
using vtl::base::Error;

namespace {

struct classifyCase {
  const char* name;
  Error in;
  const char* code;
  bool fatal;
  bool over;
  const char* msg;  // exact message, or nullptr to skip
};

}  // namespace

TEST(SrcError, ClassifiesNetworkFailures) {
  const classifyCase cases[] = {
      {"cancelled", Error::wrap("read", vtl::base::ErrCancelled), "canceled", false, false, "canceled"},
      {"deadline", vtl::base::ErrDeadline, "timeout", false, false, "the server did not answer in time"},
      {"curl timeout", curlFailure(CURLE_OPERATION_TIMEDOUT, "Operation timed out", "h"), "timeout",
       false, false, "the server did not answer in time"},
      // A certificate failure wins even when the text speaks of a time-out.
      {"cert", curlFailure(CURLE_PEER_FAILED_VERIFICATION, "unknown authority; timed out", "h"), "tls",
       true, false, "the server's security certificate is not trusted: unknown authority; timed out"},
      {"bad scheme text", Error::make("unsupported protocol scheme \"gopher\""), "url", true, false,
       "invalid address: unsupported protocol scheme \"gopher\""},
      {"curl url", curlFailure(CURLE_URL_MALFORMAT, "bad", "h"), "url", true, false, "invalid address: bad"},
      {"redirect text", Error::wrap("get", Error::make("stopped after 12 redirects")), "http", true, false,
       "too many redirects"},
      {"redirect limit", redirectLimitError(12), "http", true, false, "too many redirects"},
      {"dns", dnsError("files.example", "no such host"), "dns", false, false,
       "cannot find the server \"files.example\" (check the internet connection)"},
      {"curl dns", curlFailure(CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: a.b", "a.b"), "dns",
       false, false, "cannot find the server \"a.b\" (check the internet connection)"},
      {"refused", dialError("127.0.0.1:9", ECONNREFUSED), "network", false, true, nullptr},
      {"curl refused", curlFailure(CURLE_COULDNT_CONNECT, "Failed to connect", "h"), "network", false,
       true, "cannot connect: Failed to connect"},
      {"dial timeout", dialError("127.0.0.1:9", ETIMEDOUT), "timeout", false, false, nullptr},
      {"reset", curlFailure(CURLE_RECV_ERROR, "Recv failure: Connection reset by peer", "h"), "network",
       false, true, "connection problem: Recv failure: Connection reset by peer"},
      {"broken", curlFailure(CURLE_PARTIAL_FILE, "transfer closed with 5 bytes remaining", "h"),
       "network", false, false, "connection problem: transfer closed with 5 bytes remaining"},
      {"plain", Error::make("broken pipe"), "network", false, false, "connection problem: broken pipe"},
      {"aborted", curlFailure(CURLE_ABORTED_BY_CALLBACK, "", "h"), "canceled", false, false, "canceled"},
      {"server too old", curlFailure(CURLE_SSL_CONNECT_ERROR, "error:0A000102:SSL routines::unsupported protocol", "h"),
       "tls", true, false, nullptr},
      {"plain server", curlFailure(CURLE_SSL_CONNECT_ERROR, "error:0A00010B:SSL routines::wrong version number", "h"),
       "plainhttp", true, false, nullptr},
      {"other handshake failure", curlFailure(CURLE_SSL_CONNECT_ERROR, "SSL_connect: Connection reset by peer", "h"),
       "network", false, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error out = classifyNetErr(c.in);
    const srcError* s = srcOf(out);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Code, c.code);
    EXPECT_EQ(s->Fatal, c.fatal);
    EXPECT_EQ(s->Over, c.over);
    EXPECT_EQ(out.message(), s->Msg);
    if (c.msg) {
      EXPECT_EQ(s->Msg, c.msg);
    }
  }
}

// asSrcErr has to find the record under the gzip wrapper and keep it whole: code, Over, status 503
// and the 7 seconds of RetryAfter. Had it classified the wrapper's text afresh, the wait the
// server asked for would be lost.
TEST(SrcError, WrappedRecordKeepsItsCodeAndFlags) {
  Error inner = errOverLimit(503, std::chrono::seconds(7));
  Error wrapped = Error::wrap("gzip reader", inner);
  Error out = asSrcErr(wrapped);
  const srcError* s = srcOf(out);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Code, "overlimit");
  EXPECT_TRUE(s->Over);
  EXPECT_EQ(s->RetryAfter, std::chrono::seconds(7));
  EXPECT_EQ(s->Status, 503);
  // ErrorCode looks through the wrapper by itself, without asSrcErr, and gives an empty string for
  // an error that carries no record.
  EXPECT_EQ(ErrorCode(wrapped), "overlimit");
  EXPECT_EQ(ErrorCode(Error::make("plain")), "");
  EXPECT_FALSE(asSrcErr(Error()));
  EXPECT_FALSE(classifyNetErr(Error()));
}

// Retry decisions never assume a record is there: an error without one is
// not worth another attempt and asks no wait.
TEST(SrcError, RetryDecisionsWithAndWithoutARecord) {
  struct retryCase {
    const char* name;
    Error in;
    bool worth;
    std::chrono::milliseconds after;
  };
  const retryCase cases[] = {
      {"passing", errOverLimit(503, std::chrono::seconds(7)), true, std::chrono::seconds(7)},
      {"wrapped passing", Error::wrap("reader", errOverLimit(429, std::chrono::seconds(2))), true,
       std::chrono::seconds(2)},
      {"fatal", makeSrcErr({.Code = "proto", .Msg = "bad answer", .Fatal = true}), false, {}},
      {"no record", Error::make("plain failure"), false, {}},
      {"no error", Error(), false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(worthRetry(c.in), c.worth) << c.name;
    EXPECT_EQ(retryAfterOf(c.in), c.after) << c.name;
  }
}

// Each named field lands in the record; the ones left out keep their
// defaults, and the wrapped error stays reachable.
TEST(SrcError, MadeFromNamedFields) {
  Error why = Error::sentinel("the reason");
  Error full = makeSrcErr({.Code = code::OverLimit,
                           .Msg = "busy",
                           .Fatal = true,
                           .Over = true,
                           .Status = 429,
                           .RetryAfter = std::chrono::seconds(3),
                           .Cause = why});
  const srcError* s = srcOf(full);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Code, "overlimit");
  EXPECT_EQ(s->Msg, "busy");
  EXPECT_EQ(full.message(), "busy");
  EXPECT_TRUE(s->Fatal);
  EXPECT_TRUE(s->Over);
  EXPECT_EQ(s->Status, 429);
  EXPECT_EQ(s->RetryAfter, std::chrono::seconds(3));
  EXPECT_TRUE(full.is(why));

  Error bare = makeSrcErr({.Code = code::Network, .Msg = "cut"});
  s = srcOf(bare);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Code, "network");
  EXPECT_FALSE(s->Fatal);
  EXPECT_FALSE(s->Over);
  EXPECT_EQ(s->Status, 0);
  EXPECT_EQ(s->RetryAfter, std::chrono::milliseconds(0));
  EXPECT_FALSE(bare.cause());
}

// The same text gives three codes here, so the state of the context outranks what the error says;
// only with a live one does the text decide.
TEST(SrcError, ContextDecidesCancelOverTimeout) {
  auto cancelled = Context::withCancel(Context::background());
  cancelled->cancel();
  EXPECT_EQ(ErrorCode(classifyNetErr(Error::make("recv failure"), *cancelled)), "canceled");
  // A time-out of zero has run out by the time it is looked at, so no sleep is needed.
  auto expired = Context::withTimeout(Context::background(), std::chrono::milliseconds(0));
  EXPECT_EQ(ErrorCode(classifyNetErr(Error::make("recv failure"), *expired)), "timeout");
  auto live = Context::background();
  EXPECT_EQ(ErrorCode(classifyNetErr(Error::make("recv failure"), *live)), "network");
}

TEST(SrcError, DiskFailures) {
  struct {
    int err;
    const char* code;
    const char* msg;
    // Rows that leave this out expect a fatal error; only the two for too many open files set it
    // to false.
    bool fatal = true;
  } cases[] = {
      {ENOSPC, "nospace", "not enough free disk space (cannot write the file)"},
      {EDQUOT, "nospace", "not enough free disk space (cannot write the file)"},
      {EACCES, "disk", nullptr},
      {EROFS, "disk", nullptr},
      {EIO, "disk", nullptr},
      {ENOTEMPTY, "disk", nullptr},  // 39 on Linux: not a disk-full code here
      // Out of open files: it passes, so it is retried.
      {EMFILE, "disk", "cannot write the file: too many open files", false},
      {ENFILE, "disk", "cannot write the file: too many open files", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Error e = diskErr("cannot write the file", Error::fromErrno("pwrite", c.err));
    const srcError* s = srcOf(e);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Code, c.code);
    EXPECT_EQ(s->Fatal, c.fatal);
    if (c.msg) {
      EXPECT_EQ(s->Msg, c.msg);
    } else {
      // The general form names the failed operation, here pwrite, then the system's text. That
      // text is fetched through fromErrno because C libraries word it differently; the exact
      // messages in the table leave the operation out.
      EXPECT_EQ(s->Msg, "cannot write the file: pwrite: " + Error::fromErrno("", c.err).message());
    }
    EXPECT_EQ(e.sysErrno(), c.err);  // the cause stays reachable
  }
  EXPECT_TRUE(isNoSpace(Error::wrap("flush", Error::fromErrno("write", ENOSPC))));
  EXPECT_FALSE(isNoSpace(Error::make("disk full")));
}

// Ready-made errors against their code, flags and exact text. Close relatives differ in the flags:
// 403 sets Over where 410 doesn't, though both are "gone", and an ignored resume is not fatal
// while compressed ranges are.
TEST(SrcError, TableMessages) {
  struct {
    Error e;
    const char* code;
    bool fatal;
    bool over;
    const char* msg;
  } cases[] = {
      {errAuth(401), "auth", true, false, "the server asks for a user name and password (HTTP 401)"},
      {errForbidden(), "gone", true, true, "access denied or link expired (HTTP 403)"},
      {errNotFound(410), "gone", true, false, "file not found on the server (HTTP 410)"},
      {errShorter(), "changed", true, false, "the file on the server is shorter than before (HTTP 416)"},
      {errChanged("different size"), "changed", true, false, "the file on the server has changed (different size)"},
      {errOverLimit(429, {}), "overlimit", false, true, "server is busy or limits connections (HTTP 429)"},
      {errUnexpectedRedirect(302), "http", true, false, "unexpected redirect (HTTP 302)"},
      {errRefused(204), "http", true, false, "request refused (HTTP 204)"},
      {errServer(502), "http", false, false, "server error (HTTP 502)"},
      {errWrongRange("bytes 1-2/3"), "proto", false, false, "server sent a wrong range (\"bytes 1-2/3\")"},
      {errCompressedRanges(), "proto", true, false, "server compresses ranges: cannot resume"},
      {errUnsupportedEncoding("br"), "proto", true, false, "unsupported content encoding \"br\""},
      {errIgnoredResume(), "proto", false, true, "the server ignored the resume request"},
      {errNoData(45), "timeout", false, false, "no data received for 45 seconds"},
      {errNeedSpace(100, 5), "nospace", true, false, "not enough free disk space: need 100 bytes, 5 available"},
      {errChecksum("ab", "cd"), "checksum", true, false, "checksum mismatch: expected ab, got cd"},
      {errStoppedEarly(), "internal", false, false, "download stopped before the end"},
      {errFTPBusy("421 too many"), "overlimit", false, true, "the FTP server refuses more connections: 421 too many"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    const srcError* s = srcOf(c.e);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Code, c.code);
    EXPECT_EQ(s->Fatal, c.fatal);
    EXPECT_EQ(s->Over, c.over);
    EXPECT_EQ(c.e.message(), c.msg);
  }
  // withFatal replaces one flag and leaves the other: errForbidden starts with both set, and Over
  // is still true once Fatal is cleared.
  EXPECT_FALSE(srcOf(withFatal(errForbidden(), false))->Fatal);
  EXPECT_TRUE(srcOf(withFatal(errForbidden(), false))->Over);
}

// Quotes, backslashes and control bytes are escaped, valid UTF-8 passes unchanged, and a byte that
// can't be UTF-8, such as 0xff, comes out as a hex escape.
TEST(SrcError, QuoteEscapesLikePrintfQ) {
  EXPECT_EQ(quoteText("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(quoteText("tệp"), "\"tệp\"");
  EXPECT_EQ(quoteText("\xff"), "\"\\xff\"");
}

TEST(SrcError, DisplayTextsCoverEveryUserFacingCode) {
  std::set<std::string_view> seen;
  for (const auto& t : errorCodes()) {
    EXPECT_TRUE(seen.insert(t.Code).second) << t.Code;
    EXPECT_FALSE(t.En.empty());
    EXPECT_FALSE(t.Vi.empty());
  }
  for (auto c : {code::Network, code::Timeout, code::DNS, code::TLS, code::PlainHTTP, code::HTTP, code::Auth, code::Gone,
                 code::Changed, code::Disk, code::NoSpace, code::Folder, code::Checksum, code::URL,
                 code::Tool, code::Proto, code::OverLimit, code::Internal, code::Live, code::DRM,
                 code::Format, code::NeedFFmpeg, code::Geo, code::BotCheck, code::Site})
    EXPECT_TRUE(seen.count(c)) << c;
  EXPECT_EQ(displayText("nospace", "vi"), "Ổ cứng không đủ chỗ trống");
  EXPECT_EQ(displayText("nospace", "en"), "Not enough free disk space");
  EXPECT_EQ(displayText("canceled", "en"), "");
}
