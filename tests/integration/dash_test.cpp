// DASH downloads through a real manager against streams made by ffmpeg and
// served by the in-process test server: every way of listing the pieces,
// the probe, a pause that keeps the finished pieces, and the manifests that
// are refused, with their codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/model/config.hpp"
#include "internal/model/probe.hpp"
#include "support/dash_media.hpp"
#include "support/hls_media.hpp"
#include "support/http_server.hpp"
#include "support/manager_fixture.hpp"
#include "support/process.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using model::Download;

namespace {

// Declares "media" in the test that uses it, so it must stand as plain statements in the test body
// and cannot be wrapped in a block. Streams that could not be made fail the test instead of
// skipping it, and GTEST_FAIL also returns from the test.
#define NEED_DASH()                        \
  const DashMedia& media = dashMedia();    \
  if (!media.ok) GTEST_FAIL() << media.why;

// The order of the members matters: the manager is destroyed before the server it downloads from,
// and "out" is built from the manager fixture's root, so it must come after it.
struct DashEnv {
  HttpTestServer srv;
  ManagerFixture f;
  std::string out = f.root.file("out");
  DashEnv() {
    EXPECT_TRUE(f.open(false, 2));
    auto s = *f.m->settings();
    // With retries on, a failed download could start again by itself, while waitEnd takes the
    // first "error" it sees as the end.
    s.AutoRetry = false;
    EXPECT_FALSE(f.m->SetSettings(s));
  }
  // An empty kind leaves it to the manager to find out what the address holds. A failed add is
  // reported here and gives an empty id.
  std::string add(const std::string& url, const std::string& kind) {
    manager::AddRequest r;
    r.URL = url;
    r.Kind = kind;
    r.Dir = out;
    r.Start = true;
    auto v = f.m->Add(r);
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    return v ? v->d.ID : "";
  }
  // The result of the wait is not checked: after 60 seconds the download is returned in whatever
  // state it has, and the caller's check of the status reports the timeout. The id must exist,
  // because the last lookup is used unchecked.
  Download waitEnd(const std::string& id) {
    eventually(
        [&] {
          auto d = f.m->Get(id);
          return d && (d->Status == "completed" || d->Status == "error");
        },
        60s);
    return *f.m->Get(id);
  }
};

}  // namespace

// Each form of the manifest, added as a plain address: the download finds
// the manifest, becomes a DASH download and ends as one MP4 of the best
// picture with its sound, each piece fetched once, the other picture never.
class DashForms : public ::testing::TestWithParam<const char*> {};

TEST_P(DashForms, BecomesOneMP4OfTheBestPictureAndSound) {
  NEED_DASH();
  DashEnv env;
  std::string url = serveDash(env.srv, "/d", GetParam());
  std::string id = env.add(url, "");
  Download d = env.waitEnd(id);
  ASSERT_EQ(d.Status, "completed") << d.ErrCode << ": " << d.Err;
  EXPECT_EQ(d.Kind, "dash");
  EXPECT_EQ(d.FileName, "s.mp4");
  // The details of a DASH download are kept in the same HLS field that the playlists use.
  ASSERT_TRUE(d.HLS);
  EXPECT_EQ(d.HLS->Label, "96p");
  ProbeView p = ffprobe(d.Dir + "/" + d.FileName);
  // The order of the streams inside the MP4 does not matter, so the types are sorted before they
  // are compared.
  std::sort(p.types.begin(), p.types.end());
  EXPECT_EQ(p.types, (std::vector<std::string>{"audio", "video"})) << p.raw;
  EXPECT_EQ(p.height, 96);
  EXPECT_NEAR(p.duration, media.duration, 0.5) << p.raw;
  for (const auto& r : env.srv.requests()) {
    if (r.path.ends_with(".mpd")) continue;
    // Stream 1 is the smaller picture. The forms name their pieces in two ways, "stream1" and
    // "chunk-1-", so both have to be looked for.
    bool smaller = r.path.find("stream1") != std::string::npos || r.path.find("/chunk-1-") != std::string::npos;
    EXPECT_FALSE(smaller) << "the smaller picture was fetched: " << r.path;
  }
  // Each piece once; every piece of the chosen picture. (ffmpeg may write a
  // sound piece past the manifest's duration, which is rightly not fetched.)
  std::string form = GetParam();
  // The count by file name is left out for "single" and "indexed"; for them only the result and
  // the absence of the smaller picture are checked.
  if (form != "single" && form != "indexed") {
    for (const auto& e : fs::directory_iterator(media.dir + "/" + form)) {
      std::string name = e.path().filename().string();
      if (name.ends_with(".mpd") || name.find("stream1") != std::string::npos || name.starts_with("chunk-1-"))
        continue;
      // Stream 0 is the chosen picture and must be complete, so its files are requested exactly
      // once. What is left is sound, where a file may also go unrequested.
      bool picture = name.find("stream0") != std::string::npos || name.starts_with("chunk-0-");
      if (picture) EXPECT_EQ(env.srv.stats("/d/" + name).requests, 1) << name;
      else EXPECT_LE(env.srv.stats("/d/" + name).requests, 1) << name;
    }
  }
  std::error_code ec;
  int files = 0;
  // The error code forms keep a missing folder from throwing; the count would then stay 0 and fail
  // below. Exactly one entry also means that no piece or temporary file was left beside the MP4.
  for (auto it = fs::directory_iterator(env.out, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) files++;
  EXPECT_EQ(files, 1);
}

INSTANTIATE_TEST_SUITE_P(Dash, DashForms, ::testing::Values("timeline", "number", "time", "list", "single", "indexed"),
                         [](const auto& i) { return std::string(i.param); });

// The probe: the pictures best first with the sound's language, and the
// sound chosen in the add request is the one fetched.
TEST(Dash, ProbeOffersPicturesAndSoundAndTheChoiceIsKept) {
  NEED_DASH();
  DashEnv env;
  std::string url = serveDash(env.srv, "/d", "timeline");
  model::ProbeRequest req;
  req.URL = url;
  req.Kind = "dash";
  auto r = env.f.m->Probe(base::Context::withTimeout(base::Context::background(), 30s), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Kind, "dash");
  EXPECT_NEAR(r->Duration, 4.0, 0.01);
  ASSERT_EQ(r->Variants.size(), 2u);
  EXPECT_EQ(r->Variants[0].Label, "96p");
  EXPECT_EQ(r->Variants[0].Height, 96);
  EXPECT_EQ(r->Variants[1].Label, "48p");
  ASSERT_EQ(r->Audios.size(), 1u);
  EXPECT_EQ(r->Audios[0].Lang, "eng");
  // The picture refers to its sound by the same address that the sound list gives.
  EXPECT_EQ(r->Variants[0].AudioURL, r->Audios[0].URL);
  // The language must also survive the conversion to JSON, not only stand in the result struct.
  auto j = base::parseJson(model::probeResultToJson(*r));
  EXPECT_EQ(j["audios"][0].value("lang", ""), "eng");

  // The smaller picture, chosen.
  manager::AddRequest add;
  add.URL = url;
  add.Kind = "dash";
  add.Dir = env.out;
  add.Start = true;
  // The choice travels as the addresses the probe returned, handed back unchanged. Picking index 1
  // matters: without a choice the best picture would be taken and the height below would be 96,
  // not 48.
  add.Variant = r->Variants[1].URL;
  add.AudioURL = r->Variants[1].AudioURL;
  add.Label = r->Variants[1].Label;
  auto v = env.f.m->Add(add);
  ASSERT_TRUE(v);
  Download d = env.waitEnd(v->d.ID);
  ASSERT_EQ(d.Status, "completed") << d.Err;
  EXPECT_EQ(ffprobe(d.Dir + "/" + d.FileName).height, 48);
}

// A pause while a piece hangs keeps every finished piece: the next start
// fetches only what was missing.
TEST(Dash, PauseKeepsTheFinishedPieces) {
  NEED_DASH();
  DashEnv env;
  std::string url = serveDash(env.srv, "/d", "timeline");
  // Piece 3 of the larger picture sends nothing until it is released. The reference is kept so
  // that the same resource can be freed later.
  Resource& held = env.srv.at("/d/chunk-stream0-00003.m4s").stallAfter(0, kForever);
  std::string id = env.add(url, "dash");
  // Every other piece of picture and sound (4 + 4) is in; the held one waits.
  ASSERT_TRUE(eventually([&] {
    auto d = env.f.m->Get(id);
    // Eight pieces less the held one make 7. Waiting for exactly that number ensures that no other
    // piece is still on its way when the pause comes, which would make it count as fetched twice.
    return d && d->HLS && d->HLS->DoneSeg == 7;
  }, 30s));
  ASSERT_FALSE(env.f.m->Pause(id));
  // Released before the restart, or the second fetch of this piece would hang like the first.
  held.release();
  ASSERT_FALSE(env.f.m->Start(id));
  Download d = env.waitEnd(id);
  ASSERT_EQ(d.Status, "completed") << d.Err;
  for (int n = 1; n <= 4; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "/d/chunk-stream0-%05d.m4s", n);
    // Piece 3 is asked for twice, once before the pause and once after the restart. Any other
    // piece at 2 would mean that finished work was thrown away.
    EXPECT_EQ(env.srv.stats(name).requests, n == 3 ? 2 : 1) << name;
    std::snprintf(name, sizeof name, "/d/chunk-stream2-%05d.m4s", n);
    EXPECT_EQ(env.srv.stats(name).requests, 1) << name;
  }
}

// Manifests that cannot be downloaded end in "error" with their code and a
// clear message, and leave no file.
struct Refused {
  // Also used as the end of the test's name, so it may hold only letters and digits.
  const char* name;
  const char* manifest;
  const char* code;
  const char* msg;  // the start of the message
};

// Without this, gtest would print the raw bytes of the struct in its messages. It has to stand in
// the same namespace as Refused to be found.
void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class DashRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(DashRefused, EndsInErrorWithItsCode) {
  const Refused& c = GetParam();
  // These manifests are written out below, so the made streams and ffmpeg are not needed here.
  DashEnv env;
  env.srv.add("/r/s.mpd", Resource::bytes(c.manifest)).contentType("application/dash+xml");
  env.srv.add("/r/init.mp4", Resource::bytes("init"));
  // The first number of a template leads to this address. It exists so that a manifest accepted by
  // mistake would find its piece and not end in an error of another kind.
  env.srv.add("/r/1.m4s", Resource::bytes("piece"));
  std::string id = env.add(env.srv.url("/r/s.mpd"), "dash");
  Download d = env.waitEnd(id);
  EXPECT_EQ(d.Status, "error");
  EXPECT_EQ(d.ErrCode, c.code);
  EXPECT_EQ(d.Err.rfind(c.msg, 0), 0u) << d.Err;
  std::error_code ec;
  // Folders may stay behind, but not a single file. A missing output folder passes too, since the
  // error code ends the loop at once.
  for (auto it = fs::directory_iterator(env.out, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    EXPECT_TRUE(it->is_directory()) << it->path();
}

// The start tag is left open on purpose: each case goes on with its own attributes and closes it,
// the compiler joining the neighbouring string literals.
#define MPD_OPEN "<?xml version=\"1.0\"?><MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "

// Live and EndlessTemplate differ only in their type, so the live check must win over the missing
// end. A template that counts up with no total duration has no last piece, and neither has a
// timeline whose r="-1" repeats until an end that is nowhere given. Cases about other faults state
// PT1S where they have pieces, so that the missing end cannot be what refuses them.
INSTANTIATE_TEST_SUITE_P(
    Dash, DashRefused,
    ::testing::Values(
        Refused{"Live",
                MPD_OPEN "type=\"dynamic\"><Period><AdaptationSet contentType=\"video\"><Representation id=\"v\" "
                         "bandwidth=\"1\"><SegmentTemplate media=\"$Number$.m4s\" duration=\"1\"/></Representation>"
                         "</AdaptationSet></Period></MPD>",
                "live", "this is a live stream"},
        Refused{"Protected",
                MPD_OPEN "type=\"static\" mediaPresentationDuration=\"PT1S\"><Period><AdaptationSet "
                         "contentType=\"video\"><ContentProtection schemeIdUri=\"urn:uuid:edef8ba9-79d6-4ace-a3c8-"
                         "27dcd51d21ed\"/><Representation id=\"v\" bandwidth=\"1\"><SegmentTemplate media=\"1.m4s\" "
                         "duration=\"1\"/></Representation></AdaptationSet></Period></MPD>",
                "drm", "this video is protected (DRM)"},
        Refused{"NotXML", "#EXTM3U\nthis is no manifest", "proto", "not a DASH manifest"},
        Refused{"NotAManifest", "<?xml version=\"1.0\"?><html><body>hello</body></html>", "proto",
                "not a DASH manifest"},
        Refused{"EndlessTemplate",
                MPD_OPEN "type=\"static\"><Period><AdaptationSet contentType=\"video\"><Representation id=\"v\" "
                         "bandwidth=\"1\"><SegmentTemplate media=\"$Number$.m4s\" duration=\"1\"/></Representation>"
                         "</AdaptationSet></Period></MPD>",
                "proto", "the manifest's template has no end"},
        Refused{"EndlessTimeline",
                MPD_OPEN "type=\"static\"><Period><AdaptationSet contentType=\"video\"><Representation id=\"v\" "
                         "bandwidth=\"1\"><SegmentTemplate media=\"$Time$.m4s\"><SegmentTimeline><S t=\"0\" d=\"1\" "
                         "r=\"-1\"/></SegmentTimeline></SegmentTemplate></Representation></AdaptationSet></Period>"
                         "</MPD>",
                "proto", "the manifest's template has no end"},
        Refused{"PieceOutsideTheWeb",
                MPD_OPEN "type=\"static\" mediaPresentationDuration=\"PT1S\"><Period><AdaptationSet "
                         "contentType=\"video\"><Representation id=\"v\" bandwidth=\"1\"><SegmentList "
                         "duration=\"1\"><SegmentURL media=\"file:///etc/passwd\"/></SegmentList></Representation>"
                         "</AdaptationSet></Period></MPD>",
                "proto", "the manifest names a piece that is not a web address"},
        Refused{"TemplateWithoutAddress",
                MPD_OPEN "type=\"static\" mediaPresentationDuration=\"PT1S\"><Period><AdaptationSet "
                         "contentType=\"video\"><Representation id=\"v\" bandwidth=\"1\"><SegmentTemplate "
                         "duration=\"1\"/></Representation></AdaptationSet></Period></MPD>",
                "proto", "the manifest's template names no piece address"},
        Refused{"NoStreams", MPD_OPEN "type=\"static\"><Period/></MPD>", "proto", "the manifest lists no streams"}),
    [](const auto& i) { return std::string(i.param.name); });
