// A download whose address is changed to one of another kind becomes that
// kind, with what the kind needs, and completes from its new address: FTP
// and HTTP into each other, an HTTP download into an HLS stream, and a video
// page into another video page. Each download first fetches part of its old
// address, so the change also has to give up what no longer applies.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/manager/manager.hpp"
#include "support/ftp_server.hpp"
#include "support/hls_media.hpp"
#include "support/http_server.hpp"
#include "support/layers.hpp"
#include "support/manager_fixture.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kSize = 3 << 20;

struct KindEnv {
  HttpTestServer srv;
  TempDir ftpRoot, work;
  PyFtpServer ftp;
  ManagerFixture f;
  std::string out = f.root.file("out");
  Content body = Resource::pattern(kSize, 77);

  KindEnv() {
    EXPECT_TRUE(f.open(false));
    Settings s = *f.m->settings();
    s.Proxy.Mode = "none";
    s.HLSToMP4 = false;
    EXPECT_FALSE(f.m->SetSettings(s));
    // The same file over HTTP (throttled, so a run can be stopped halfway)
    // and over FTP.
    srv.add("/f.bin", body).etag("\"k1\"").bytesPerSecond(1 << 20);
    spit(ftpRoot.file("f.bin"), body.all());
    EXPECT_FALSE(ftp.start({.Root = ftpRoot.path(), .WriteLimit = 256 << 10}, work.path()));
  }

  // Added and started; stopped once some bytes are in.
  std::string addAndStop(AddRequest r) {
    r.Dir = out;
    r.Start = true;
    auto v = f.m->Add(r);
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    if (!v) return "";
    std::string id = v->d.ID;
    EXPECT_TRUE(eventually([&] { return f.m->Get(id)->Done > 0; }, 60s));
    EXPECT_FALSE(f.m->Pause(id));
    return id;
  }
};

struct KindChange {
  const char* name;
  std::string fromKind, toKind;
  std::function<AddRequest(KindEnv&)> add;                  // the download as added
  std::function<std::string(KindEnv&)> to;                  // its new address
  std::function<void(KindEnv&, const Download&)> check;     // the completed result
};
void PrintTo(const KindChange& c, std::ostream* os) { *os << c.name; }

class KindChanges : public ::testing::TestWithParam<KindChange> {};

TEST_P(KindChanges, TheNewKindRunsAndCompletes) {
  const KindChange& c = GetParam();
  KindEnv e;
  std::string id = e.addAndStop(c.add(e));
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(e.f.m->Get(id)->Kind, c.fromKind);
  Patch p;
  p.URL = c.to(e);
  ASSERT_FALSE(e.f.m->Update(id, p));
  EXPECT_EQ(e.f.m->Get(id)->Kind, c.toKind);
  ASSERT_FALSE(e.f.m->Start(id));
  ASSERT_TRUE(e.f.waitStatus(id, "completed", 90s)) << e.f.m->Get(id)->ErrCode << ": " << e.f.m->Get(id)->Err;
  Download d = *e.f.m->Get(id);
  EXPECT_EQ(d.Kind, c.toKind);
  c.check(e, d);
}

AddRequest plain(const std::string& url) {
  AddRequest r;
  r.URL = url;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KindChanges,
    ::testing::Values(
        KindChange{"HttpToFtp", "http", "ftp", [](KindEnv& e) { return plain(e.srv.url("/f.bin")); },
                   [](KindEnv& e) { return e.ftp.url("/f.bin"); },
                   [](KindEnv& e, const Download& d) { EXPECT_TRUE(fileMatches(d.Dir + "/" + d.FileName, e.body)); }},
        KindChange{"FtpToHttp", "ftp", "http", [](KindEnv& e) { return plain(e.ftp.url("/f.bin")); },
                   [](KindEnv& e) { return e.srv.url("/f.bin"); },
                   [](KindEnv& e, const Download& d) { EXPECT_TRUE(fileMatches(d.Dir + "/" + d.FileName, e.body)); }},
        KindChange{"HttpToStream", "http", "hls", [](KindEnv& e) { return plain(e.srv.url("/f.bin")); },
                   [](KindEnv& e) {
                     const StreamMedia& media = streamMedia();
                     EXPECT_TRUE(media.ok) << media.why;
                     return serveStream(e.srv, "/s", media.ts);
                   },
                   [](KindEnv&, const Download& d) {
                     ASSERT_TRUE(d.HLS.has_value());
                     EXPECT_TRUE(slurp(d.Dir + "/" + d.FileName) == streamMedia().ts.joined());
                     EXPECT_FALSE(exists(d.Dir + "/f.bin.vtlpart")) << "the old part file was left";
                   }},
        KindChange{"VideoPageToAnother", "ytdlp", "ytdlp",
                   [](KindEnv& e) {
                     // Two local pages, each with its own clip; yt-dlp's
                     // generic extractor needs no network for them.
                     const StreamMedia& media = streamMedia();
                     EXPECT_TRUE(media.ok) << media.why;
                     e.srv.add("/a.html", Resource::bytes("<html><head><title>Clip A</title></head><body><video "
                                                          "src=\"/a.mp4\"></video></body></html>"))
                         .contentType("text/html");
                     e.srv.add("/b.html", Resource::bytes("<html><head><title>Clip B</title></head><body><video "
                                                          "src=\"/b.mp4\"></video></body></html>"))
                         .contentType("text/html");
                     // The first clip never finishes: the download is changed while it runs.
                     e.srv.add("/a.mp4", Resource::bytes(media.fmp4.joined())).contentType("video/mp4").stallAfter(4096);
                     e.srv.add("/b.mp4", Resource::bytes(media.fmp4.joined())).contentType("video/mp4");
                     AddRequest r = plain(e.srv.url("/a.html"));
                     r.Kind = "ytdlp";
                     r.Title = "Clip A";
                     return r;
                   },
                   [](KindEnv& e) { return e.srv.url("/b.html"); },
                   [](KindEnv& e, const Download& d) {
                     EXPECT_TRUE(d.YT.has_value());
                     EXPECT_GE(e.srv.stats("/b.mp4").requests, 1) << "the new page's clip was fetched";
                     EXPECT_TRUE(exists(d.Dir + "/" + d.FileName));
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
