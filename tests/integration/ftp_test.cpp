// The FTP source against a real FTP server (pyftpdlib) on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "internal/model/srcerror.hpp"
#include "internal/source/ftp.hpp"
#include "support/ftp_server.hpp"
#include "support/layers.hpp"
#include "support/tempdir.hpp"

using namespace std::chrono_literals;
using vtl::base::Context;
using vtl::base::Ctx;
using vtl::test::PyFtpOptions;
using vtl::test::PyFtpServer;
using vtl::test::TempDir;

namespace {

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// Reads the whole body (or up to the first error).
vtl::base::Result<std::string> readAll(bodyStream& b) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = b.read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

const std::string kBig = randomBytes(3 * 1024 * 1024 + 12345, 7);
const std::string kSmall = "hello over ftp\n";

class FtpReal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::filesystem::create_directories(dir_->file("root/sub dir"));
    vtl::test::spit(dir_->file("root/big.bin"), kBig);
    vtl::test::spit(dir_->file("root/small.txt"), kSmall);
    vtl::test::spit(dir_->file("root/sub dir/file 100%.txt"), kSmall);
    server_ = new PyFtpServer();
    startErr_ = server_->start({.Root = dir_->file("root")}, dir_->path()).message();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override { ASSERT_EQ(startErr_, ""); }

  static std::unique_ptr<ftpSource> source(const std::string& url, const std::string& user = "alice",
                                           const std::string& pass = "s3cret") {
    auto s = ftpSource::make({.URL = url, .User = user, .Pass = pass});
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  static TempDir* dir_;
  static PyFtpServer* server_;
  static std::string startErr_;
};
TempDir* FtpReal::dir_ = nullptr;
PyFtpServer* FtpReal::server_ = nullptr;
std::string FtpReal::startErr_;

TEST_F(FtpReal, WholeFile) {
  auto src = source(server_->url("/big.bin"));
  auto r = src->open(Context::background(), 0, 0);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Meta.Status, 200);
  EXPECT_EQ(r.Meta.Total, static_cast<int64_t>(kBig.size()));
  EXPECT_TRUE(r.Meta.RangeOK);  // the server announces REST STREAM
  EXPECT_TRUE(r.Meta.AcceptRange);
  EXPECT_TRUE(parseHTTPDate(r.Meta.LastMod).has_value()) << r.Meta.LastMod;
  auto got = readAll(*r.Body);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == kBig);
  EXPECT_FALSE(r.Body->close());
}

TEST_F(FtpReal, RangeThroughRest) {
  auto src = source(server_->url("/big.bin"));
  struct {
    int64_t from, to;
  } cases[] = {{1000, 5000}, {0, 4096}, {static_cast<int64_t>(kBig.size()) - 10, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "-" + std::to_string(c.to));
    auto r = src->open(Context::background(), c.from, c.to);
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Meta.Status, c.from > 0 ? 206 : 200);
    EXPECT_TRUE(r.Meta.RangeOK);
    auto got = readAll(*r.Body);
    ASSERT_TRUE(got) << got.error().message();
    size_t end = c.to > 0 ? static_cast<size_t>(c.to) : kBig.size();
    EXPECT_TRUE(*got == kBig.substr(static_cast<size_t>(c.from), end - static_cast<size_t>(c.from)));
    r.Body->close();
  }
}

TEST_F(FtpReal, LoginsAndMissingFiles) {
  struct {
    const char* name;
    std::string url;
    std::string user, pass;
    std::string_view code;  // empty: opens
    int status;
  } cases[] = {
      {"own login", server_->url("/small.txt"), "alice", "s3cret", "", 200},
      {"login in the address", "ftp://alice:s3cret@127.0.0.1:" + std::to_string(server_->port()) + "/small.txt",
       "", "", "", 200},
      {"anonymous", server_->url("/small.txt"), "", "", "", 200},
      {"wrong password", server_->url("/small.txt"), "alice", "wrong", code::Auth, 530},
      {"unknown user", server_->url("/small.txt"), "mallory", "x", code::Auth, 530},
      {"missing file", server_->url("/nothere.bin"), "alice", "s3cret", code::Gone, 550},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = source(c.url, c.user, c.pass);
    auto r = src->open(Context::background(), 0, 0);
    if (c.code.empty()) {
      ASSERT_FALSE(r.Err) << r.Err.message();
      auto got = readAll(*r.Body);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, kSmall);
      r.Body->close();
    } else {
      ASSERT_TRUE(r.Err);
      EXPECT_EQ(r.Body, nullptr);
      EXPECT_EQ(ErrorCode(r.Err), c.code) << r.Err.message();
      EXPECT_TRUE(srcOf(r.Err)->Fatal);
      EXPECT_EQ(srcOf(r.Err)->Status, c.status);
    }
  }
  EXPECT_NE(server_->log().find("'anonymous' logged in"), std::string::npos);
}

TEST_F(FtpReal, PathsWithBlanksAndEscapes) {
  std::string base = "ftp://127.0.0.1:" + std::to_string(server_->port());
  for (const std::string& url : {base + "/sub%20dir/file%20100%25.txt", base + "/sub dir/file 100%25.txt",
                                 base + "/sub%20dir/file%20100%25.txt;type=i"}) {
    SCOPED_TRACE(url);
    auto src = source(url);
    EXPECT_EQ(src->path(), "/sub dir/file 100%.txt");
    auto r = src->open(Context::background(), 0, 0);
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Meta.Total, static_cast<int64_t>(kSmall.size()));
    auto got = readAll(*r.Body);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, kSmall);
    r.Body->close();
  }
}

TEST_F(FtpReal, ParallelRangesReassemble) {
  auto src = source(server_->url("/big.bin"));
  constexpr int kParts = 6;
  int64_t size = static_cast<int64_t>(kBig.size());
  std::vector<std::string> parts(kParts);
  std::vector<std::string> errs(kParts);
  std::vector<std::thread> ths;
  for (int i = 0; i < kParts; ++i) {
    ths.emplace_back([&, i] {
      int64_t from = size * i / kParts, to = size * (i + 1) / kParts;
      auto r = src->open(Context::background(), from, to);
      if (r.Err) {
        errs[i] = r.Err.message();
        return;
      }
      auto got = readAll(*r.Body);
      if (got) parts[i] = *got;
      else errs[i] = got.error().message();
      r.Body->close();
    });
  }
  for (auto& t : ths) t.join();
  std::string joined;
  for (int i = 0; i < kParts; ++i) {
    EXPECT_EQ(errs[i], "") << "part " << i;
    joined += parts[i];
  }
  EXPECT_TRUE(joined == kBig);
}

// A data connection that stalls (the server sends a few KiB per second):
// cancelling the token ends the blocked read at once.
TEST(FtpRealSlow, CancelEndsStalledRead) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("root"));
  vtl::test::spit(dir.file("root/big.bin"), kBig);
  PyFtpServer server;
  ASSERT_FALSE(server.start({.Root = dir.file("root"), .WriteLimit = 2048}, dir.path()));
  auto src = ftpSource::make({.URL = server.url("/big.bin")});
  ASSERT_TRUE(src);
  Ctx ctx = Context::withCancel(Context::background());
  auto r = (*src)->open(ctx, 0, 0);
  ASSERT_FALSE(r.Err) << r.Err.message();
  char first[16];
  auto n = r.Body->read(first, sizeof first);
  ASSERT_TRUE(n);
  ASSERT_GT(*n, 0u);
  auto reader = std::async(std::launch::async, [&] { return readAll(*r.Body); });
  // The reader is now blocked on the throttled connection (the whole file
  // would take half an hour).
  EXPECT_EQ(reader.wait_for(300ms), std::future_status::timeout);
  ctx->cancel();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto got = reader.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(ErrorCode(got.error()), code::Canceled);
  r.Body->close();
}

// More logins from one address than the server takes: "overlimit" with Over,
// so the runner lowers its connection count instead of failing.
TEST(FtpRealLimit, PerAddressLimitIsOverlimit) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("root"));
  vtl::test::spit(dir.file("root/small.txt"), kSmall);
  PyFtpServer server;
  ASSERT_FALSE(server.start({.Root = dir.file("root"), .MaxConsPerIP = 1}, dir.path()));
  auto src = ftpSource::make({.URL = server.url("/small.txt")});
  ASSERT_TRUE(src);
  auto first = (*src)->open(Context::background(), 0, 0);
  ASSERT_FALSE(first.Err) << first.Err.message();

  auto second = (*src)->open(Context::background(), 0, 0);
  ASSERT_TRUE(second.Err);
  const srcError* s = srcOf(second.Err);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Code, code::OverLimit) << s->Msg;
  EXPECT_TRUE(s->Over);
  EXPECT_FALSE(s->Fatal);
  EXPECT_EQ(s->Status, 421);

  // Closing the first body gives its login back (QUIT and close).
  first.Body->close();
  bool opened = vtl::test::eventually([&] {
    auto again = (*src)->open(Context::background(), 0, 0);
    if (again.Err) return false;
    again.Body->close();
    return true;
  });
  EXPECT_TRUE(opened);
}

}  // namespace
