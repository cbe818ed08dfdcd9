// The FTP source against a scripted server, for answers real servers rarely
// give: multi-line texts, PASV naming another host, REST refused, silence.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "internal/model/srcerror.hpp"
#include "internal/source/ftp.hpp"
#include "support/ftp_server.hpp"
#include "support/layers.hpp"

using namespace std::chrono_literals;
using vtl::base::Context;
using vtl::base::Ctx;
using vtl::test::FakeFtp;
using vtl::test::FakeFtpScript;

namespace {

// Reads until a read returns 0, which is the end of the body. On an error the bytes gathered so
// far are dropped and only the error is returned, so a partial body cannot pass for a result.
vtl::base::Result<std::string> readAll(bodyStream& b) {
  std::string out;
  char buf[7];  // small on purpose: limits must hold across many reads
  for (;;) {
    auto n = b.read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Every host the source dials.
struct dialLog {
  std::mutex mu;
  std::vector<std::string> hosts;
  // OnDial keeps a pointer to this log, so the log must outlive the source. The fixture holds it
  // as a member while sources are locals of the test. Only a test about silence needs a reply
  // time-out shorter than the default.
  ftpOptions options(std::chrono::milliseconds reply = 45s) {
    ftpOptions o;
    o.ReplyTimeout = reply;
    o.DialTimeout = 5s;
    o.OnDial = [this](const std::string& h, int) {
      std::lock_guard lk(mu);
      hosts.push_back(h);
    };
    return o;
  }
};

class FtpFake : public ::testing::Test {
 protected:
  // s is taken by value, so the test keeps its own copy and can compare the body with s.File
  // afterwards. The server's start returns an error that is false on success.
  std::unique_ptr<ftpSource> start(FakeFtpScript s, std::chrono::milliseconds reply = 45s) {
    EXPECT_FALSE(server_.start(std::move(s)));
    auto src = ftpSource::make({.URL = server_.url("/f.bin"), .Options = dials_.options(reply)});
    EXPECT_TRUE(src);
    return std::move(*src);
  }
  // One open of the file on a server of its own that runs s.
  static auto openOnce(const FakeFtpScript& s) {
    FakeFtp server;
    EXPECT_FALSE(server.start(s));
    auto src = ftpSource::make({.URL = server.url("/f.bin")});
    return (*src)->open(Context::background(), 0, 0);
  }
  FakeFtp server_;
  dialLog dials_;
};

TEST_F(FtpFake, MultiLineRepliesAreReadToTheirEnd) {
  FakeFtpScript s;
  // A 1xx reply comes first and must be passed over. The 220 reply then ends only at a line with
  // the same code followed by a space, "220 ready". The repeated "220-Rules:" and the indented 230
  // are text inside it; stopping at either would leave lines behind that are then taken for the
  // answer to USER.
  s.Greeting =
      "120-please wait\r\n120 ready in a moment\r\n"
      "220-Welcome to the archive\r\n220-\r\n   230 this line only looks like a code\r\n"
      "220-Rules:\r\n220 ready\r\n";
  s.PassReply = "230-Hello\r\n230-you may download\r\n230 logged in\r\n";
  // The number has to come from the closing line, "213 36", and not from the text of the first
  // line.
  s.SizeReply = "213-Size of f.bin\r\n213 36\r\n";
  auto src = start(s);
  auto r = src->open(Context::background(), 0, 0);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Meta.Total, 36);
  EXPECT_EQ(r.Meta.LastMod, "Thu, 29 Feb 2024 23:59:58 GMT");
  auto got = readAll(*r.Body);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, s.File);
  r.Body->close();
  std::vector<std::string> want{"USER anonymous", "PASS guestuser@", "TYPE I", "SIZE /f.bin", "MDTM /f.bin",
                                "FEAT", "EPSV", "PASV", "RETR /f.bin", "QUIT"};
  // QUIT is the last command and may be recorded after close returns, so the test waits for the
  // full count before comparing.
  EXPECT_TRUE(vtl::test::eventually([&] { return server_.commands().size() >= want.size(); }));
  EXPECT_EQ(server_.commands(), want);
}

TEST_F(FtpFake, PassiveAnswerNamingAnotherHostIsNotFollowed) {
  FakeFtpScript s;
  // Written with commas as PASV does, this is the host 10.1.2.3. Only the port of such an answer
  // may be used.
  s.PasvHost = "10,1,2,3";
  auto src = start(s);
  auto r = src->open(Context::background(), 0, 0);
  ASSERT_FALSE(r.Err) << r.Err.message();
  auto got = readAll(*r.Body);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, s.File);
  r.Body->close();
  EXPECT_EQ(server_.dataConnections(), 1);
  std::lock_guard lk(dials_.mu);
  // One dial is the control connection and the other the data connection. Both must go to the host
  // of the URL.
  ASSERT_EQ(dials_.hosts.size(), 2u);
  for (const auto& h : dials_.hosts) EXPECT_EQ(h, "127.0.0.1");
}

TEST_F(FtpFake, ExtendedPassiveIsPreferred) {
  FakeFtpScript s;
  s.EPSV = true;
  auto src = start(s);
  auto r = src->open(Context::background(), 0, 0);
  ASSERT_FALSE(r.Err) << r.Err.message();
  r.Body->close();
  // EPSV was accepted, so falling back to PASV would be a needless extra step.
  for (const auto& c : server_.commands()) EXPECT_NE(c, "PASV");
}

TEST_F(FtpFake, UnreadablePassiveAnswers) {
  // The last two numbers p1,p2 give the port p1*256+p2. In the first answer 300 does not fit in a
  // byte, the second has three numbers instead of six, the third has none, and the last gives port
  // 0.
  for (const char* pasv : {"227 Entering Passive Mode (127,0,0,1,300,1)\r\n", "227 Entering Passive Mode (1,2,3)\r\n",
                           "227 no address at all\r\n", "227 (127,0,0,1,0,0)\r\n"}) {
    SCOPED_TRACE(pasv);
    FakeFtpScript s;
    s.PasvOverride = pasv;
    auto r = openOnce(s);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(ErrorCode(r.Err), code::Proto);
    EXPECT_EQ(r.Err.message(), "the FTP server sent an unreadable address");
    EXPECT_TRUE(srcOf(r.Err)->Fatal);
  }
}

TEST_F(FtpFake, RefusedRestSendsTheWholeFileWithoutRanges) {
  FakeFtpScript s;
  s.RestOK = false;
  s.Feat = "211-Features:\r\n SIZE\r\n MDTM\r\n211 End\r\n";
  auto src = start(s);
  // The probe: no REST STREAM, so ranges are unusable and the runner keeps
  // one connection.
  auto probe = src->open(Context::background(), 0, 0);
  ASSERT_FALSE(probe.Err) << probe.Err.message();
  EXPECT_FALSE(probe.Meta.RangeOK);
  EXPECT_FALSE(probe.Meta.AcceptRange);
  probe.Body->close();
  // A range asked anyway comes from byte 0, unlimited, marked as such (the
  // runner treats it as an ignored resume).
  auto r = src->open(Context::background(), 10, 20);
  ASSERT_FALSE(r.Err) << r.Err.message();
  // The status follows HTTP: 200 stands for the whole file, where a served range would be 206.
  EXPECT_EQ(r.Meta.Status, 200);
  EXPECT_FALSE(r.Meta.RangeOK);
  auto got = readAll(*r.Body);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, s.File);
  r.Body->close();
}

TEST_F(FtpFake, RangesAreLimitedToTheirLength) {
  FakeFtpScript s;
  auto src = start(s);
  // The end is exclusive and 0 means up to the end of the file: 10 to 25 gives 15 bytes, and 30 to
  // 0 gives the last 6 of 36.
  struct {
    int64_t from, to;
    std::string want;
  } cases[] = {{0, 10, s.File.substr(0, 10)}, {10, 25, s.File.substr(10, 15)}, {30, 0, s.File.substr(30)}};
  for (const auto& c : cases) {
    auto r = src->open(Context::background(), c.from, c.to);
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_TRUE(r.Meta.RangeOK);
    // With the 7-byte buffer a 15-byte range takes at least three reads, so the limit has to be
    // carried over from read to read and cut the last one short.
    auto got = readAll(*r.Body);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    r.Body->close();
  }
}

TEST_F(FtpFake, FailureReplies) {
  // 530 appears twice with different results: "too many users" in answer to PASS is a limit that
  // may pass, while "not logged in" in answer to USER is a login error. The reply code alone does
  // not decide. The greeting 200 is a success code, yet not the 220 that a greeting needs.
  struct {
    const char* name;
    void (*edit)(FakeFtpScript&);
    std::string_view code;
    bool over;
  } cases[] = {
      {"too many users", [](FakeFtpScript& s) { s.PassReply = "530 Sorry, too many users\r\n"; }, code::OverLimit,
       true},
      {"busy greeting", [](FakeFtpScript& s) { s.Greeting = "421 Service not available\r\n"; }, code::OverLimit, true},
      {"login refused", [](FakeFtpScript& s) { s.UserReply = "530 not logged in\r\n"; }, code::Auth, false},
      {"strange greeting", [](FakeFtpScript& s) { s.Greeting = "200 hi\r\n"; }, code::Proto, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFtpScript s;
    c.edit(s);
    auto r = openOnce(s);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(ErrorCode(r.Err), c.code) << r.Err.message();
    EXPECT_EQ(srcOf(r.Err)->Over, c.over);
  }
}

TEST_F(FtpFake, SizeRefusedLeavesSizeUnknown) {
  FakeFtpScript s;
  s.SizeReply = "550 SIZE not allowed in ASCII mode\r\n";
  auto src = start(s);
  auto r = src->open(Context::background(), 0, 0);
  ASSERT_FALSE(r.Err) << r.Err.message();
  // -1 stands for an unknown size. The download still works, because the completion reply then
  // vouches for the end of the body.
  EXPECT_EQ(r.Meta.Total, -1);
  auto got = readAll(*r.Body);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, s.File);
  r.Body->close();
}

// After the data connection closes the body is whole only when it should
// be: an open-ended transfer when the server's completion reply is 2xx, a
// limited one when every byte asked for came. A transfer cut short is a
// retryable error, never a short file taken as complete. A transfer that the
// server calls complete but that delivers more or less than its SIZE said
// is a changed file.
TEST_F(FtpFake, TransferEndDecidesWhetherTheBodyIsWhole) {
  // With SIZE refused there is no length to compare with, so the completion reply is all that
  // decides.
  const std::string noSize = "550 SIZE not allowed\r\n";
  // cut is a Network error that is not fatal, so the transfer can be tried again. changed is a
  // fatal Changed error.
  enum End { whole, cut, changed };
  // The file has 36 bytes. For a range up to 30, 18 bytes followed by 426 are a cut, but the same
  // 18 followed by 226 mean that the file changed. A SIZE of 20 or 50 contradicts the 36 bytes
  // sent and also counts as changed, even when the range asked for ends exactly at the stated 20.
  struct {
    const char* name;
    std::string sizeReply;  // "": the size of the file
    long long dataBytes;    // sent before the data connection closes, -1 all
    std::string complete;
    int64_t to;
    End end;
  } cases[] = {
      {"OpenEndedConfirmed", noSize, -1, "226 transfer complete\r\n", 0, whole},
      {"OpenEndedConfirmedWith250", noSize, -1, "250 ok\r\n", 0, whole},
      {"OpenEndedAborted", noSize, 18, "426 connection closed; transfer aborted\r\n", 0, cut},
      {"OpenEndedAllBytesButRefused", noSize, -1, "451 local error in processing\r\n", 0, cut},
      {"SizeKnownConfirmed", "", -1, "226 transfer complete\r\n", 0, whole},
      {"LimitedCutShort", "", 18, "426 connection closed; transfer aborted\r\n", 30, cut},
      {"LimitedEndsEarlyConfirmed", "", 18, "226 transfer complete\r\n", 30, changed},
      {"SizeSmallerThanTheData", "213 20\r\n", -1, "226 transfer complete\r\n", 0, changed},
      {"SizeSmallerThanTheDataOfARange", "213 20\r\n", -1, "226 transfer complete\r\n", 20, changed},
      {"SizeLargerThanTheData", "213 50\r\n", -1, "226 transfer complete\r\n", 0, changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFtpScript s;
    s.SizeReply = c.sizeReply;
    s.DataBytes = c.dataBytes;
    s.CompleteReply = c.complete;
    FakeFtp server;
    ASSERT_FALSE(server.start(s));
    auto src = ftpSource::make({.URL = server.url("/f.bin")});
    ASSERT_TRUE(src);
    // The open itself succeeds in every case. The verdict comes only from reading to the end,
    // since the completion reply follows the data.
    auto r = (*src)->open(Context::background(), 0, c.to);
    ASSERT_FALSE(r.Err) << r.Err.message();
    auto got = readAll(*r.Body);
    r.Body->close();
    if (c.end == whole) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, s.File);
    } else {
      ASSERT_FALSE(got) << "a transfer of another length was taken as whole (" << got->size() << " bytes)";
      const srcError* e = srcOf(got.error());
      // The pointer is checked first because the lines below read through it, and an error of
      // another kind would give null.
      ASSERT_NE(e, nullptr) << got.error().message();
      EXPECT_EQ(e->Fatal, c.end == changed) << e->Msg;
      EXPECT_EQ(e->Code, c.end == changed ? code::Changed : code::Network) << e->Msg;
    }
  }
}

TEST_F(FtpFake, EndlessReplyIsRefused) {
  FakeFtpScript s;
  s.Greeting.clear();
  // Each line is 4 + 700 + 2 = 706 bytes, so 176,500 bytes come before the closing line. The reply
  // is well formed and does end, so it is refused for its length alone.
  for (int i = 0; i < 250; ++i) s.Greeting += "220-" + std::string(700, 'x') + "\r\n";
  s.Greeting += "220 ready\r\n";
  auto src = start(s);
  auto r = src->open(Context::background(), 0, 0);
  ASSERT_TRUE(r.Err);
  EXPECT_NE(r.Err.message().find("the FTP server sent an endless reply"), std::string::npos) << r.Err.message();
}

// A server that stops answering: cancellation ends the blocked reply read at
// once; without cancellation the reply time-out does.
TEST_F(FtpFake, SilentServer) {
  FakeFtpScript s;
  s.StallAfter = "USER";
  auto src = start(s, 300ms);
  auto timedOut = src->open(Context::background(), 0, 0);
  ASSERT_TRUE(timedOut.Err);
  EXPECT_EQ(ErrorCode(timedOut.Err), code::Timeout) << timedOut.Err.message();

  // Made without the 300 ms option, so a time-out cannot be what ends this open during the short
  // wait below.
  auto patient = ftpSource::make({.URL = server_.url("/f.bin")});
  Ctx ctx = Context::withCancel(Context::background());
  // The open blocks, so it runs on a thread of its own. The future's destructor waits for that
  // thread, which keeps patient and ctx valid for it even if an ASSERT leaves the test early.
  auto opening = std::async(std::launch::async, [&] { return (*patient)->open(ctx, 0, 0); });
  // The server's list already holds the USER of the open that timed out, so two entries are
  // awaited before cancelling. The 100 ms wait then shows that the open is really blocked.
  ASSERT_TRUE(vtl::test::eventually([&] { return server_.commands().size() >= 2; }));
  EXPECT_EQ(opening.wait_for(100ms), std::future_status::timeout);
  ctx->cancel();
  ASSERT_EQ(opening.wait_for(5s), std::future_status::ready);
  auto r = opening.get();
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(ErrorCode(r.Err), code::Canceled);
}

TEST_F(FtpFake, CancelEndsStalledData) {
  FakeFtpScript s;
  s.StallData = true;
  auto src = start(s);
  Ctx ctx = Context::withCancel(Context::background());
  // The context given to open also governs later reads: readAll takes none, yet cancelling ctx has
  // to wake its blocked read.
  auto r = src->open(ctx, 0, 0);
  ASSERT_FALSE(r.Err) << r.Err.message();
  auto reading = std::async(std::launch::async, [&] { return readAll(*r.Body); });
  EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout);
  ctx->cancel();
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  auto got = reading.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(ErrorCode(got.error()), code::Canceled);
  // Closed only after the reader has finished, so the body is not closed under a running read. A
  // cancelled body still closes without an error.
  EXPECT_FALSE(r.Body->close());
}

TEST_F(FtpFake, CancelledBeforeOpening) {
  FakeFtpScript s;
  auto src = start(s);
  Ctx ctx = Context::withCancel(Context::background());
  // The script would answer normally, so only the cancelled context can make this open fail.
  ctx->cancel();
  auto r = src->open(ctx, 0, 0);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(ErrorCode(r.Err), code::Canceled);
}

}  // namespace
