// Logins against a real web server: Debian's lighttpd guards a folder with
// Digest authentication, as a company server might; a segmented download
// with the right login completes, a wrong one stops with the login error.
#include <gtest/gtest.h>

#include "internal/source/httpsrc.hpp"
#include "support/http_server.hpp"
#include "support/layers.hpp"
#include "support/lighttpd.hpp"
#include "support/manager_fixture.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;

TEST(DigestLogin, SegmentedDownloadFromLighttpd) {
  if (!Lighttpd::installed()) GTEST_SKIP() << "lighttpd is not installed";
  Lighttpd web({.digestUser = "alice", .digestPass = "s3cret pass"});
  ASSERT_TRUE(web.ok());
  Content c = Content::pattern(3 << 20, 21);
  spit(web.docRoot() + "/private/data.bin", c.all());

  ManagerFixture f;
  ASSERT_TRUE(f.open());
  AddRequest r;
  r.URL = web.url("/private/data.bin");
  r.User = "alice";
  r.Pass = "s3cret pass";
  r.MaxConns = 4;
  r.Start = true;
  auto v = f.m->Add(r);
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_TRUE(f.waitStatus(v->d.ID, "completed")) << f.m->Get(v->d.ID)->Err;
  auto d = *f.m->Get(v->d.ID);
  EXPECT_EQ(d.Size, c.size());
  EXPECT_TRUE(fileMatches(d.Dir + "/" + d.FileName, c));

  // The same request goes in a second time with only the password changed, so the auth error can
  // come from nothing but the login. Add itself still succeeds; the refusal shows later, in the
  // status and error fields of the download.
  r.Pass = "wrong";
  auto bad = f.m->Add(r);
  ASSERT_TRUE(bad);
  ASSERT_TRUE(f.waitStatus(bad->d.ID, "error"));
  auto b = *f.m->Get(bad->d.ID);
  EXPECT_EQ(b.ErrCode, "auth");
  EXPECT_EQ(b.Err, "the server asks for a user name and password (HTTP 401)");
}

TEST(DigestLogin, RangesOfOneSourceEachAnswerTheChallenge) {
  if (!Lighttpd::installed()) GTEST_SKIP() << "lighttpd is not installed";
  Lighttpd web({.digestUser = "bob", .digestPass = "pw"});
  ASSERT_TRUE(web.ok());
  Content c = Content::pattern(200000, 5);
  spit(web.docRoot() + "/private/f.bin", c.all());
  netOptions o;
  o.Settings = [] { return proxySettings{"none", "", "", "", ""}; };
  auto net = std::make_shared<netState>(o);
  httpSource::config cfg;
  cfg.Client = net->newClient();
  // The login written in the address works the same way.
  cfg.URL = "http://bob:pw@127.0.0.1:" + std::to_string(web.port()) + "/private/f.bin";
  httpSource src(cfg);
  // The end is exclusive: the pass from 50000 asks for bytes 50000 to 50999 and must get exactly
  // c.read(50000, 1000). All three opens go through one source, so the login has to hold for later
  // ranges as well as for the first.
  for (std::int64_t from : {0, 50000, 150000}) {
    auto res = src.open(base::Context::background(), from, from + 1000);
    ASSERT_FALSE(res.Err) << res.Err.message();
    EXPECT_TRUE(res.Meta.RangeOK);
    // Total is the size of the whole file, 200000, and not the 1000 bytes of the range that was
    // asked for.
    EXPECT_EQ(res.Meta.Total, c.size());
    std::string got;
    char buf[4096];
    for (;;) {
      auto n = res.Body->read(buf, sizeof buf);
      ASSERT_TRUE(n);
      // A read of zero bytes marks the end of the body; a failed read gives no value and stops the
      // test at the assertion above.
      if (*n == 0) break;
      got.append(buf, *n);
    }
    res.Body->close();
    EXPECT_EQ(got, c.read(from, 1000));
  }
}
