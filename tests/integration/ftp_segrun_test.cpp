// Whole "ftp" downloads through the segmented runner against a real FTP
// server (pyftpdlib) on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "internal/engine/segrun.hpp"
#include "internal/source/ftp.hpp"
#include "support/ftp_server.hpp"
#include "support/manager_fixture.hpp"
#include "support/segrun_env.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;
using vtl::model::Download;
using vtl::engine::segRunner;

namespace {

const std::string kID = "aaaaaaaaaaaa";

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// A runner over an ftpSource attached to the download, the way the manager
// attaches one (its own start is used where the runner need not be held).
SegRun startFtp(SegEnv& env, const std::string& id) {
  auto src = vtl::source::ftpSource::make({.URL = env.rec(id).URL});
  EXPECT_TRUE(src) << src.error().message();
  return env.start(id, std::move(*src));
}

class FtpSegRun : public ::testing::Test {
 protected:
  void serve(const std::string& content, PyFtpOptions o) {
    std::filesystem::create_directories(dir_.file("root"));
    spit(dir_.file("root/big.bin"), content);
    o.Root = dir_.file("root");
    ASSERT_FALSE(server_.start(o, dir_.path()));
  }
  SegRecord record(int conns) {
    return {.fileName = "big.bin",
            .maxConns = conns,
            .extra = R"({"kind":"ftp","url":")" + server_.url("/big.bin") + R"("})"};
  }
  int sessions() const {
    std::string log = server_.log();
    int n = 0;
    for (size_t at = 0; (at = log.find("FTP session opened", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  TempDir dir_;
  PyFtpServer server_;
};

TEST_F(FtpSegRun, ParallelDownloadGivesTheExactFile) {
  std::string content = randomBytes(6 << 20, 3);
  // The server sends a second's worth at once: at 1 MiB/s most of the file is
  // still due when the probe's connection is joined by others.
  serve(content, {.WriteLimit = 1 << 20});
  SegEnv env;
  ASSERT_TRUE(env.open({record(4)}));
  ASSERT_FALSE(env.startViaManager(kID));
  ASSERT_TRUE(env.waitIdle(kID));
  Download d = env.rec(kID);
  ASSERT_EQ(d.Status, "completed") << d.Err;
  EXPECT_TRUE(slurp(env.finalPath(kID)) == content);
  EXPECT_GT(sessions(), 1);  // the file was split over several connections
}

TEST_F(FtpSegRun, ResumesAfterStop) {
  std::string content = randomBytes(4 << 20, 5);
  serve(content, {.WriteLimit = 128 << 10});
  SegEnv env;
  ASSERT_TRUE(env.open({record(2)}));
  {
    SegRun run = startFtp(env, kID);
    ASSERT_TRUE(eventually([&] { return run->progress().first >= (256 << 10); }));
    ASSERT_FALSE(env.m->Pause(kID));
    run.wait();
  }
  Download paused = env.rec(kID);
  ASSERT_EQ(paused.Status, "paused") << paused.Err;
  ASSERT_EQ(paused.Resumable, vtl::model::Resumability::yes) << paused.Err;
  ASSERT_FALSE(paused.Segments.empty());
  int64_t kept = 0;
  for (const auto& s : paused.Segments) kept += s.P - s.S;
  ASSERT_GT(kept, 0);

  // The same server again, now at full speed.
  int port = server_.port();
  server_.stop();
  ASSERT_FALSE(server_.start({.Root = dir_.file("root"), .Port = port}, dir_.path()));
  SegRun again = startFtp(env, kID);
  again.wait();
  Download d = env.rec(kID);
  ASSERT_EQ(d.Status, "completed") << d.Err;
  EXPECT_TRUE(slurp(env.finalPath(kID)) == content);
}

// ";type=i" at the end of an address chooses the transfer mode: the file is
// named and sorted without it.
TEST_F(FtpSegRun, TypeSuffixIsNotPartOfTheName) {
  std::string content = randomBytes(64 << 10, 21);
  serve(content, {});
  ManagerFixture f;
  ASSERT_TRUE(f.open());
  vtl::manager::AddRequest req;
  req.URL = server_.url("/big.bin;type=i");
  req.Start = true;
  auto v = f.m->Add(req);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->d.FileName, "big.bin");
  ASSERT_TRUE(f.waitStatus(v->d.ID, "completed"));
  Download d = *f.m->Get(v->d.ID);
  EXPECT_EQ(d.FileName, "big.bin");
  EXPECT_EQ(d.Category, vtl::model::CategoryFor(*f.m->settings(), "big.bin").ID);
  EXPECT_NE(d.Category, "general");
  EXPECT_TRUE(slurp(d.Dir + "/big.bin") == content);
}

// The login written in an FTP address is used, but its password is kept
// only in protected form.
TEST_F(FtpSegRun, PasswordInTheAddressLogsInButIsNotKeptInTheClear) {
  std::string content = randomBytes(64 << 10, 23);
  serve(content, {.Anonymous = false});
  ManagerFixture f;
  ASSERT_TRUE(f.open());
  std::string plain = server_.url("/big.bin");  // ftp://127.0.0.1:PORT/big.bin
  vtl::manager::AddRequest req;
  req.URL = "ftp://alice:s3cret@" + plain.substr(std::string("ftp://").size());
  req.Start = true;
  auto v = f.m->Add(req);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->d.URL.find("s3cret"), std::string::npos) << v->d.URL;
  ASSERT_TRUE(f.waitStatus(v->d.ID, "completed")) << f.m->Get(v->d.ID)->Err;
  EXPECT_TRUE(slurp(f.m->Get(v->d.ID)->Dir + "/big.bin") == content);
  f.m->Flush();
  EXPECT_EQ(slurp(f.data + "/state.json").find("s3cret"), std::string::npos);
}

// With 8 connections wanted from a server that keeps 3 sessions per address,
// its refusals are not fatal and the cap settles on the server's limit: each
// refused newcomer lowers it to the connections still open besides itself,
// and the 3 accepted ones stay open (slow transfers) until the last newcomer
// has been refused. The back-off is a realistic one: with a few
// milliseconds the per-range retry budget can run out before the server has
// noticed that earlier sessions closed.
TEST_F(FtpSegRun, ConnectionLimitIsNotFatalAndTheCapSettlesOnIt) {
  // An eighth of the file is 1.5 times the server's free burst, so each of
  // the first sessions holds on for about a second.
  std::string content = randomBytes(6 << 20, 11);
  serve(content, {.MaxConsPerIP = 3, .WriteLimit = 256 << 10});
  SegEnv env;
  ASSERT_TRUE(env.open({record(8)}, [](vtl::manager::Options& o) { o.RetryBase = std::chrono::milliseconds(100); }));
  SegRun run = startFtp(env, kID);
  run.wait();
  Download d = env.rec(kID);
  ASSERT_EQ(d.Status, "completed") << d.Err;
  EXPECT_TRUE(slurp(env.finalPath(kID)) == content);
  ASSERT_NE(server_.log().find("Too many connections"), std::string::npos);
  EXPECT_EQ(run->allowedConns(), 3);
}

// A server that refuses SIZE, sends half of the file and then reports the
// transfer aborted: the download must never end "completed" with half a
// file. Each attempt fails and starts again from byte 0; the test watches a
// few of them and then pauses the download if it is still trying.
TEST(FtpSegRunEnd, AbortedTransferOfUnknownSizeIsNotAFinishedFile) {
  FakeFtpScript s;
  s.SizeReply = "550 SIZE not allowed\r\n";
  s.Feat = "211-Features:\r\n MDTM\r\n211 End\r\n";
  s.File = randomBytes(256 << 10, 13);
  s.DataBytes = 128 << 10;
  s.CompleteReply = "426 connection closed; transfer aborted\r\n";
  FakeFtp server;
  ASSERT_FALSE(server.start(s));
  SegEnv env;
  ASSERT_TRUE(env.open({{.id = kID,
                         .fileName = "big.bin",
                         .maxConns = 4,
                         .extra = R"({"kind":"ftp","url":")" + server.url("/big.bin") + R"("})"}}));
  ASSERT_FALSE(env.startViaManager(kID));
  ASSERT_TRUE(eventually([&] { return server.dataConnections() >= 3 || !vtl::model::Active(env.rec(kID).Status); }));
  Download d = env.rec(kID);
  ASSERT_NE(d.Status, "completed") << "done " << d.Done << " of " << s.File.size();
  if (vtl::model::Active(d.Status)) {
    ASSERT_FALSE(env.m->Pause(kID));
    ASSERT_TRUE(env.waitIdle(kID));
    d = env.rec(kID);
    EXPECT_EQ(d.Status, "paused");
  } else {
    EXPECT_EQ(d.Status, "error");
    EXPECT_EQ(d.ErrCode, "network") << d.Err;
  }
  EXPECT_FALSE(std::filesystem::exists(env.finalPath(kID)));
}

// A server whose SIZE answer is smaller, or larger, than what its data
// connection delivers (and calls the transfer complete): the download ends
// in "changed", at once and without retries, instead of completing a file
// cut at SIZE (or a short one).
TEST(FtpSegRunEnd, SizeThatDiffersFromTheDataIsAChangedFile) {
  for (const char* size : {"213 100000\r\n", "213 300000\r\n"}) {
    SCOPED_TRACE(size);
    FakeFtpScript s;
    s.SizeReply = size;
    s.Feat = "211-Features:\r\n MDTM\r\n211 End\r\n";  // one connection, from byte 0
    s.File = randomBytes(256 << 10, 14);
    FakeFtp server;
    ASSERT_FALSE(server.start(s));
    SegEnv env;
    ASSERT_TRUE(env.open({{.id = kID,
                           .fileName = "big.bin",
                           .maxConns = 4,
                           .extra = R"({"kind":"ftp","url":")" + server.url("/big.bin") + R"("})"}}));
    SegRun run = startFtp(env, kID);
    run.wait();
    Download d = env.rec(kID);
    EXPECT_EQ(d.Status, "error");
    EXPECT_EQ(d.ErrCode, "changed") << d.Err;
    EXPECT_EQ(server.dataConnections(), 1) << "a changed file was fetched again";
    EXPECT_FALSE(std::filesystem::exists(env.finalPath(kID)));
  }
}

}  // namespace
