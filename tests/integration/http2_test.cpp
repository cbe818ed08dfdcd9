// HTTP/2 over TLS, offered by ALPN: a server that speaks nothing else serves
// a download, a segmented download keeps one connection per range, and a
// server that speaks HTTP/2 only in the clear is refused with a clear error
// at once.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "internal/source/httpsrc.hpp"
#include "support/h2_servers.hpp"
#include "support/layers.hpp"
#include "support/segrun_env.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;

namespace {

const std::string kID = "aaaaaaaaaaaa";
constexpr int64_t MiB = 1 << 20;

SegRecord at(const std::string& url, int conns) {
  SegRecord r;
  r.id = kID;
  r.maxConns = conns;
  r.extra = R"({"url":")" + url + R"("})";
  return r;
}

}  // namespace

TEST(Http2, ServerOfHttp2AloneCompletesADownload) {
  if (!Nghttpd::installed()) GTEST_SKIP() << "nghttpd is not installed";
  TestCA ca;
  Nghttpd srv(&ca);
  ASSERT_TRUE(srv.ok());
  Content c = Content::pattern(3 * MiB + 123, 7);
  spit(srv.docRoot() + "/f.bin", c.all());
  SegEnv env;
  ASSERT_TRUE(env.open({at(srv.url("/f.bin"), 4)}, [&](manager::Options& o) { o.RootCAs = ca.pem(); }));
  ASSERT_FALSE(env.startViaManager(kID));
  ASSERT_TRUE(env.waitIdle(kID));
  auto d = env.rec(kID);
  EXPECT_EQ(d.Status, "completed") << d.Err;
  EXPECT_TRUE(fileMatches(env.finalPath(kID), c));
}

// Against a cap on each answer, one multiplexed connection would be as slow
// as one HTTP/1.1 connection: every range has a connection of its own.
TEST(Http2, SegmentsTakeAConnectionEach) {
  if (!NginxH2::installed()) GTEST_SKIP() << "nginx is not installed";
  TestCA ca;
  NginxH2 srv(ca, 1 * MiB);
  ASSERT_TRUE(srv.ok());
  Content c = Content::pattern(6 * MiB, 3);
  spit(srv.docRoot() + "/f.bin", c.all());
  SegEnv env;
  ASSERT_TRUE(env.open({at(srv.url("/f.bin"), 4)}, [&](manager::Options& o) { o.RootCAs = ca.pem(); }));
  ASSERT_FALSE(env.startViaManager(kID));
  ASSERT_TRUE(env.waitIdle(kID));
  auto d = env.rec(kID);
  EXPECT_EQ(d.Status, "completed") << d.Err;
  EXPECT_TRUE(fileMatches(env.finalPath(kID), c));
  std::set<std::string> conns;
  auto log = srv.accessLog();
  for (const auto& line : log) {
    std::istringstream in(line);
    std::string conn, proto;
    in >> conn >> proto;
    EXPECT_EQ(proto, "HTTP/2.0") << line;
    conns.insert(conn);
  }
  // The probe's connection, then three more while it still brings its range.
  EXPECT_GE(conns.size(), 4u) << log.size() << " requests";
}

TEST(Http2, ServerOfHttp2InTheClearIsRefusedAtOnce) {
  if (!Nghttpd::installed()) GTEST_SKIP() << "nghttpd is not installed";
  Nghttpd srv(nullptr);
  ASSERT_TRUE(srv.ok());
  spit(srv.docRoot() + "/f.bin", "bytes");
  auto net = std::make_shared<netState>(netOptions{});
  httpSource::config sc;
  sc.Client = net->newClient();
  sc.URL = srv.url("/f.bin");
  auto r = httpSource(sc).open(base::Context::background(), 0, 0);
  ASSERT_TRUE(r.Err);
  const srcError* se = srcOf(r.Err);
  ASSERT_TRUE(se);
  EXPECT_EQ(se->Code, "proto");
  EXPECT_TRUE(se->Fatal) << se->Msg;
  EXPECT_NE(se->Msg.find("speaks only HTTP/2 without TLS"), std::string::npos) << se->Msg;
}
