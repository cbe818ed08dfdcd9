// Stream downloads through a real manager: real pieces made by ffmpeg, served
// clear or AES-128 encrypted by the in-process test server, joined, converted
// and checked with ffprobe and byte for byte; the refusals and failures with
// their codes; an address that turns out to be a playlist; the probe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include "internal/hls/hls_probe.hpp"
#include "internal/model/srcerror.hpp"
#include "support/hls_media.hpp"
#include "support/http_server.hpp"
#include "support/layers.hpp"
#include "support/manager_fixture.hpp"
#include "support/process.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

#define NEED_MEDIA()                                  \
  const StreamMedia& media = streamMedia();           \
  if (!media.ok) GTEST_FAIL() << media.why;

AddRequest stream(const std::string& url, const std::string& dir) {
  AddRequest r;
  r.URL = url;
  r.Kind = "hls";
  r.Dir = dir;
  r.Start = true;
  return r;
}

struct StreamEnv {
  HttpTestServer srv;
  ManagerFixture f;
  std::string out = f.root.file("out");

  explicit StreamEnv(bool toMP4, int maxRetries = 3, bool autoRetry = false) {
    EXPECT_TRUE(f.open(false, maxRetries));
    Settings s = *f.m->settings();
    s.HLSToMP4 = toMP4;
    s.AutoRetry = autoRetry;
    EXPECT_FALSE(f.m->SetSettings(s));
  }

  // Adds the stream and waits for a terminal status; the record at the end.
  Download run(const std::string& url, std::string_view want = "completed") {
    auto v = f.m->Add(stream(url, out));
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    if (!v) return {};
    eventually(
        [&] {
          auto d = f.m->Get(v->d.ID);
          return d && (d->Status == "completed" || d->Status == "error");
        },
        60s);
    Download d = *f.m->Get(v->d.ID);
    EXPECT_EQ(d.Status, want) << d.ErrCode << ": " << d.Err;
    return d;
  }
};

Key16 bytes16(unsigned char first) {
  Key16 k{};
  for (int i = 0; i < 16; ++i) k[static_cast<std::size_t>(i)] = static_cast<unsigned char>(first + i * 7);
  return k;
}

StreamCrypt rotatingKeys(int at) {
  StreamCrypt c;
  c.rotateAt = at;
  c.key1 = bytes16(0x11);
  c.iv1 = bytes16(0xa0);
  c.key2 = bytes16(0x42);
  return c;
}

ServeOptions clipList() {
  ServeOptions o;
  o.list = "clip.m3u8";
  return o;
}

int filesIn(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) n++;
  return n;
}

}  // namespace

// A conversion ffmpeg reports as done whose result does not play as long as
// the stream (here cut to its first second) never becomes the file: the
// joined stream is delivered unconverted.
TEST(Stream, ConvertedFileThatPlaysShorterThanTheStreamIsNotDelivered) {
  NEED_MEDIA();
  StreamEnv e(true);
  std::string fake = e.f.root.file("tools/ffmpeg");
  fs::create_directories(e.f.root.file("tools"));
  spit(fake, "#!/bin/sh\nexec /usr/bin/ffmpeg -t 1 \"$@\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  Settings s = *e.f.m->settings();
  s.FfmpegPath = fake;
  ASSERT_FALSE(e.f.m->SetSettings(s));
  std::string url = serveStream(e.srv, "/c", media.video[0], clipList());
  Download d = e.run(url);
  EXPECT_EQ(d.FileName, "clip.ts");
  EXPECT_TRUE(slurp(d.Dir + "/" + d.FileName) == media.video[0].joined()) << "not the joined stream";
  EXPECT_EQ(filesIn(e.out), 1);
}

// 240 MPEG-TS pieces, clear and then under two keys (an explicit IV, then a
// rotation to IVs from the sequence number), also under a speed limit: the
// joined file is the pieces byte for byte, ffprobe sees 24 s of picture and
// sound, each key is fetched once, and nothing of the job folder is left.
struct TSCase {
  const char* name;
  bool encrypted;
  int limitKB;  // the global speed limit, 0 none
};

void PrintTo(const TSCase& c, std::ostream* os) { *os << c.name; }

class StreamTS : public ::testing::TestWithParam<TSCase> {};

TEST_P(StreamTS, JoinsEveryPieceInOrderIntoTheSourceBytes) {
  NEED_MEDIA();
  bool encrypted = GetParam().encrypted;
  StreamEnv env(false);
  if (GetParam().limitKB > 0) {
    ASSERT_FALSE(env.f.m->SetSpeedLimit(true, GetParam().limitKB));
  }
  ServeOptions o;
  o.list = "clip.m3u8";
  o.mediaSequence = 1000;
  if (encrypted) o.crypt = rotatingKeys(120);
  std::string url = serveStream(env.srv, "/tv", media.ts, o);
  Download d = env.run(url);
  EXPECT_EQ(d.Kind, "hls");
  EXPECT_EQ(d.FileName, "clip.ts");
  ASSERT_TRUE(d.HLS);
  EXPECT_EQ(d.HLS->Total, 240);
  EXPECT_EQ(d.HLS->DoneSeg, 240);
  std::string path = d.Dir + "/" + d.FileName;
  EXPECT_TRUE(slurp(path) == media.ts.joined()) << "the joined file differs from the pieces";
  EXPECT_EQ(d.Size, static_cast<std::int64_t>(media.ts.joined().size()));
  ProbeView p = ffprobe(path);
  EXPECT_NEAR(p.duration, media.ts.duration, 0.3) << p.raw;
  EXPECT_EQ(p.types, (std::vector<std::string>{"video", "audio"})) << p.raw;
  if (encrypted) {
    EXPECT_EQ(env.srv.stats("/tv/key1.bin").requests, 1);
    EXPECT_EQ(env.srv.stats("/tv/key2.bin").requests, 1);
  }
  for (int i = 0; i < 240; i += 37) EXPECT_EQ(env.srv.stats(piecePath("/tv", media.ts, i)).requests, 1) << i;
  EXPECT_EQ(filesIn(env.out), 1) << "job folder or part file left behind";
}

INSTANTIATE_TEST_SUITE_P(Stream, StreamTS,
                         ::testing::Values(TSCase{"Clear", false, 0}, TSCase{"Encrypted", true, 0},
                                           TSCase{"EncryptedUnderASpeedLimit", true, 4096}),
                         [](const auto& i) { return std::string(i.param.name); });

// Fragmented MP4: the initialisation section goes in front once, and again
// where later pieces name another one.
TEST(Stream, FragmentedMP4GetsItsInitialisationSectionsWhereTheyChange) {
  NEED_MEDIA();
  StreamEnv env(false);
  ServeOptions o;
  o.list = "clip.m3u8";
  o.secondInitAt = 20;
  std::string url = serveStream(env.srv, "/fm", media.fmp4, o);
  Download d = env.run(url);
  EXPECT_EQ(d.FileName, "clip.mp4");
  std::string want = media.fmp4.init;
  for (int i = 0; i < 40; ++i) {
    if (i == 20) want += media.fmp4.init;
    want += media.fmp4.pieces[static_cast<std::size_t>(i)];
  }
  std::string path = d.Dir + "/" + d.FileName;
  EXPECT_TRUE(slurp(path) == want);
  ProbeView p = ffprobe(path);
  EXPECT_EQ(p.types, (std::vector<std::string>{"video", "audio"})) << p.raw;
  EXPECT_EQ(env.srv.stats("/fm/init.mp4").requests, 1);
  EXPECT_EQ(env.srv.stats("/fm/init2.mp4").requests, 1);
}

// A master playlist with three picture-only variants and a separate sound
// track: the tallest variant is taken, joined with the sound by ffmpeg into
// an MP4 that ffprobe reads as 3 s of 96-line picture and sound.
TEST(Stream, MasterWithSeparateSoundBecomesOneMP4OfTheBestVariant) {
  NEED_MEDIA();
  StreamEnv env(true);
  std::string master = "#EXTM3U\n#EXT-X-INDEPENDENT-SEGMENTS\n"
                       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",LANGUAGE=\"en\",DEFAULT=YES,"
                       "URI=\"a/index.m3u8\"\n";
  const char* res[3] = {"64x48", "96x72", "128x96"};
  const int bw[3] = {150000, 300000, 600000};
  for (int i : {1, 0, 2}) {
    serveStream(env.srv, "/m/v" + std::to_string(i), media.video[i]);
    master += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(bw[i]) + ",RESOLUTION=" + res[i] +
              ",CODECS=\"avc1.42c00a,mp4a.40.2\",AUDIO=\"aud\"\nv" + std::to_string(i) + "/index.m3u8\n";
  }
  serveStream(env.srv, "/m/a", media.audio);
  env.srv.add("/m/show.m3u8", Resource::bytes(master)).contentType("application/x-mpegurl");
  Download d = env.run(env.srv.url("/m/show.m3u8"));
  ASSERT_TRUE(d.HLS);
  EXPECT_EQ(d.HLS->Label, "96p");
  EXPECT_EQ(d.HLS->Variant, env.srv.url("/m/v2/index.m3u8"));
  EXPECT_EQ(d.HLS->AudioURL, env.srv.url("/m/a/index.m3u8"));
  EXPECT_EQ(d.FileName, "show.mp4");
  ProbeView p = ffprobe(d.Dir + "/" + d.FileName);
  EXPECT_NEAR(p.duration, 3.0, 0.3) << p.raw;
  EXPECT_EQ(p.types, (std::vector<std::string>{"video", "audio"})) << p.raw;
  EXPECT_EQ(p.height, 96);
  EXPECT_EQ(env.srv.stats("/m/v0/0000.ts").requests, 0);
  EXPECT_EQ(filesIn(env.out), 1);
}

// Streams that must not be downloaded, or that cannot be, end in "error"
// with their code and message and leave no finished file.
struct Refusal {
  const char* name;
  const char* code;
  const char* msg;
  bool fatal;  // stops for good rather than waiting for the manager's retry
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class StreamRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(StreamRefused, EndsInErrorWithItsCodeAndNoFile) {
  NEED_MEDIA();
  const Refusal& c = GetParam();
  StreamEnv env(false, 2, true);
  std::string name = c.name;
  std::string url;
  if (name == "WrongKey") {
    ServeOptions o;
    o.crypt = rotatingKeys(120);
    o.crypt.wrongKeys = true;
    url = serveStream(env.srv, "/s", media.ts, o);
  } else if (name == "Live") {
    ServeOptions o;
    o.endList = false;
    url = serveStream(env.srv, "/s", media.ts, o);
  } else if (name == "TooLong") {
    std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    list.reserve(200001 * 16);
    for (int i = 0; i <= 200000; ++i) list += "#EXTINF:1,\np.ts\n";
    list += "#EXT-X-ENDLIST\n";
    env.srv.add("/s/long.m3u8", Resource::bytes(list));
    url = env.srv.url("/s/long.m3u8");
  } else if (name == "PieceKeepsFailing") {
    url = serveStream(env.srv, "/s", media.ts);
    env.srv.at(piecePath("/s", media.ts, 77)).fixedStatus(500);
  } else if (name == "KeyKeepsFailing" || name == "KeyTooShort") {
    ServeOptions o;
    o.crypt = rotatingKeys(120);
    url = serveStream(env.srv, "/s", media.ts, o);
    if (name == "KeyKeepsFailing") env.srv.at("/s/key1.bin").fixedStatus(500);
    else env.srv.at("/s/key1.bin").setContent(Resource::bytes(std::string(15, 'k')));
  }
  Download d = env.run(url, "error");
  EXPECT_EQ(d.ErrCode, c.code);
  EXPECT_EQ(d.Err, c.msg);
  // A failure that may clear up waits for the manager's retry (10 s away).
  EXPECT_EQ(d.RetryAt > 0, !c.fatal);
  // Nothing but the job folder: never a finished file with a hole.
  std::error_code ec;
  for (auto it = fs::directory_iterator(env.out, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    EXPECT_TRUE(it->is_directory()) << it->path();
  if (name == "PieceKeepsFailing") {
    EXPECT_EQ(env.srv.stats(piecePath("/s", media.ts, 77)).requests, 3);  // the first try and two retries
    EXPECT_LT(d.HLS->DoneSeg, 240);
  }
  // One fetch of a key at a time for all the workers, retried on the
  // download's schedule, its outcome shared.
  if (name == "KeyKeepsFailing") {
    EXPECT_EQ(env.srv.stats("/s/key1.bin").requests, 3);
  }
  if (name == "KeyTooShort") {
    EXPECT_EQ(env.srv.stats("/s/key1.bin").requests, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stream, StreamRefused,
    ::testing::Values(Refusal{"WrongKey", "proto", "a piece could not be decrypted: wrong key or damaged data", false},
                      Refusal{"Live", "live", "this is a live stream; recording live streams is not supported yet",
                              true},
                      Refusal{"TooLong", "proto", "the playlist is too long", true},
                      Refusal{"PieceKeepsFailing", "http", "server error (HTTP 500)", false},
                      Refusal{"KeyKeepsFailing", "http", "server error (HTTP 500)", false},
                      Refusal{"KeyTooShort", "drm", "the key of this video is not available (protected content)", true}),
    [](const auto& i) { return std::string(i.param.name); });

// An ordinary download whose answer is a playlist becomes a stream download
// and ends as the joined stream.
TEST(Stream, AddressThatServesAPlaylistRestartsAsAStream) {
  NEED_MEDIA();
  StreamEnv env(false);
  std::string url = serveStream(env.srv, "/p", media.ts);
  AddRequest r;
  r.URL = url;
  r.Dir = env.out;
  r.Start = true;
  auto v = env.f.m->Add(r);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->d.Kind, "http");
  ASSERT_TRUE(env.f.waitStatus(v->d.ID, "completed", 60s)) << env.f.m->Get(v->d.ID)->Err;
  Download d = *env.f.m->Get(v->d.ID);
  EXPECT_EQ(d.Kind, "hls");
  EXPECT_TRUE(slurp(d.Dir + "/" + d.FileName) == media.ts.joined());
}

// The probe offers a master playlist's variants best first with their sound
// track, and says of a media playlist how long it is and whether it is live.
TEST(Stream, ProbeListsVariantsAndDescribesOneStream) {
  NEED_MEDIA();
  StreamEnv env(false);
  std::string master =
      "#EXTM3U\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"x\",URI=\"a1.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"y\",DEFAULT=yes,URI=\"a2.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1280x720,AUDIO=\"a\"\nhi.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080\nfull.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1500000,RESOLUTION=1280x720\nlo.m3u8\n";
  env.srv.add("/pr/master.m3u8", Resource::bytes(master));
  ServeOptions live;
  live.endList = false;
  std::string liveURL = serveStream(env.srv, "/pr/live", media.ts, live);
  auto ctx = base::Context::withTimeout(base::Context::background(), 30s);

  auto r = env.f.m->Probe(ctx, {"  " + env.srv.url("/pr/master.m3u8") + " ", "hls", "", "", ""});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Kind, "hls");
  ASSERT_EQ(r->Variants.size(), 3u);
  EXPECT_EQ(r->Variants[0].Label, "1080p");
  EXPECT_EQ(r->Variants[1].Label, "720p (3.0 Mbps)");
  EXPECT_EQ(r->Variants[1].AudioURL, env.srv.url("/pr/a2.m3u8"));
  EXPECT_EQ(r->Variants[2].Label, "720p (1.5 Mbps)");
  EXPECT_EQ(probeResultToJson(*r).find("\"live\""), std::string::npos);

  auto l = env.f.m->Probe(ctx, {liveURL, "hls", "", "", ""});
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_TRUE(l->Live);
  EXPECT_NEAR(l->Duration, media.ts.duration, 0.01);
  ASSERT_EQ(l->Variants.size(), 1u);
  EXPECT_EQ(l->Variants[0].Label, "stream");
  EXPECT_EQ(l->Variants[0].URL, liveURL);

  auto bad = env.f.m->Probe(ctx, {"ftp://127.0.0.1/x.m3u8", "hls", "", "", ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the address is not valid");
  auto kind = env.f.m->Probe(ctx, {liveURL, "zip", "", "", ""});
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message(), "unknown kind");
  env.srv.add("/pr/page.html", Resource::bytes("<html></html>"));
  auto notList = env.f.m->Probe(ctx, {env.srv.url("/pr/page.html"), "hls", "", "", ""});
  ASSERT_FALSE(notList);
  EXPECT_EQ(ErrorCode(notList.error()), "proto");
  EXPECT_EQ(notList.error().message(), "not an HLS playlist");
}

// Restarting a finished stream fetches it again and replaces its file: one
// file afterwards, never a second copy beside it. As the joined pieces, as an
// MP4 made by ffmpeg, and when the stream came back in another form (the new
// type's name, the old file gone).
struct RestartDoneCase {
  const char* name;
  bool toMP4;
  bool fmp4First;  // fragmented MP4 the first time, MPEG-TS the second
  const char* first;
  const char* again;
};

void PrintTo(const RestartDoneCase& c, std::ostream* os) { *os << c.name; }

class StreamRestartDone : public ::testing::TestWithParam<RestartDoneCase> {};

TEST_P(StreamRestartDone, ReplacesTheFinishedFile) {
  NEED_MEDIA();
  const RestartDoneCase& c = GetParam();
  StreamEnv env(c.toMP4);
  std::string url = serveStream(env.srv, "/r", c.fmp4First ? media.fmp4 : media.ts, clipList());
  Download first = env.run(url);
  ASSERT_EQ(first.FileName, c.first);
  if (c.fmp4First) serveStream(env.srv, "/r", media.ts, clipList());
  const int fetchesBefore = c.fmp4First ? 0 : 1;
  ASSERT_FALSE(env.f.m->Restart(first.ID));
  ASSERT_TRUE(eventually(
      [&] {
        auto d = env.f.m->Get(first.ID);
        return d && d->Status == "completed" &&
               env.srv.stats(piecePath("/r", media.ts, 239)).requests == fetchesBefore + 1;
      },
      60s));
  Download again = *env.f.m->Get(first.ID);
  EXPECT_EQ(again.FileName, c.again);
  EXPECT_EQ(again.Dir, first.Dir);
  std::string path = again.Dir + "/" + again.FileName;
  if (c.toMP4) {
    ProbeView p = ffprobe(path);
    EXPECT_NEAR(p.duration, media.ts.duration, 0.3) << p.raw;
  } else {
    EXPECT_TRUE(slurp(path) == media.ts.joined());
  }
  EXPECT_EQ(again.Size, static_cast<std::int64_t>(fs::file_size(path)));
  EXPECT_EQ(filesIn(env.out), 1) << "a second copy or a job folder beside the file";
}

INSTANTIATE_TEST_SUITE_P(Stream, StreamRestartDone,
                         ::testing::Values(RestartDoneCase{"Joined", false, false, "clip.ts", "clip.ts"},
                                           RestartDoneCase{"ConvertedToMP4", true, false, "clip.mp4", "clip.mp4"},
                                           RestartDoneCase{"AsAnotherType", false, true, "clip.mp4", "clip.ts"}),
                         [](const auto& i) { return std::string(i.param.name); });

// A half-done stream moved to another folder or name takes its job folder
// along: once started (again) it fetches only the pieces it did not have.
// A playlist whose piece addresses carry a token that changes on every
// fetch (signed CDN addresses): a pause and a start fetch only the missing
// pieces. The same pieces with other durations start over.
TEST(Stream, SignedPieceAddressesKeepTheFetchedPiecesOverAPause) {
  NEED_MEDIA();
  StreamEnv env(false);
  std::string plain = serveStream(env.srv, "/sg", media.ts, clipList());
  const std::string list = env.srv.at("/sg/clip.m3u8").content().all();
  std::atomic<int> fetches{0};
  std::atomic<bool> longer{false};
  env.srv.handle("/sg/signed.m3u8", [&](const Request&) {
    std::string token = "?token=" + std::to_string(++fetches);
    std::string out, line;
    std::istringstream in(list);
    while (std::getline(in, line)) {
      if (!line.empty() && line[0] != '#') line += token;
      if (longer && line.rfind("#EXTINF:", 0) == 0) line = "#EXTINF:0.200000,";
      out += line + "\n";
    }
    Reply r;
    r.headers = {{"Content-Type", "application/vnd.apple.mpegurl"}};
    r.body = out;
    return r;
  });
  for (int i = 100; i < 240; ++i) env.srv.at(piecePath("/sg", media.ts, i)).stallAfter(0);
  auto v = env.f.m->Add(stream(env.srv.url("/sg/signed.m3u8"), env.out));
  ASSERT_TRUE(v);
  const std::string id = v->d.ID;
  ASSERT_TRUE(eventually(
      [&] {
        auto d = env.f.m->Get(id);
        return d && d->HLS && d->HLS->DoneSeg == 100;
      },
      60s));
  ASSERT_FALSE(env.f.m->Pause(id));
  for (int i = 100; i < 240; ++i) env.srv.at(piecePath("/sg", media.ts, i)).release();
  ASSERT_FALSE(env.f.m->Start(id));
  ASSERT_TRUE(env.f.waitStatus(id, "completed", 60s)) << env.f.m->Get(id)->Err;
  EXPECT_GE(fetches.load(), 2);
  Download d = *env.f.m->Get(id);
  EXPECT_TRUE(slurp(d.Dir + "/" + d.FileName) == media.ts.joined());
  // The pieces in transfer at the pause are asked for again, no others.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(env.srv.stats(piecePath("/sg", media.ts, i)).requests, 1) << i;
  for (int i = 100; i < 240; ++i) EXPECT_LE(env.srv.stats(piecePath("/sg", media.ts, i)).requests, 2) << i;

  // Other durations for the same addresses: another stream, fetched anew.
  for (int i = 100; i < 240; ++i) env.srv.at(piecePath("/sg", media.ts, i)).stallAfter(0);
  ASSERT_FALSE(env.f.m->Restart(id));
  ASSERT_TRUE(eventually(
      [&] {
        auto x = env.f.m->Get(id);
        return x && x->HLS && x->HLS->DoneSeg == 100;
      },
      60s));
  ASSERT_FALSE(env.f.m->Pause(id));
  longer = true;
  for (int i = 100; i < 240; ++i) env.srv.at(piecePath("/sg", media.ts, i)).release();
  ASSERT_FALSE(env.f.m->Start(id));
  ASSERT_TRUE(env.f.waitStatus(id, "completed", 60s)) << env.f.m->Get(id)->Err;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(env.srv.stats(piecePath("/sg", media.ts, i)).requests, 3) << i;
  (void)plain;
}

struct MoveCase {
  const char* name;
  bool running;      // moved while the run waits for the rest, else paused first
  bool folder;       // a new folder, else a new name in the same folder
  bool otherVolume;  // the new folder on another volume
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class StreamMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P(StreamMove, KeepsTheFetchedPieces) {
  NEED_MEDIA();
  const MoveCase& c = GetParam();
  StreamEnv env(false);
  std::string url = serveStream(env.srv, "/mv", media.ts, clipList());
  for (int i = 100; i < 240; ++i) env.srv.at(piecePath("/mv", media.ts, i)).stallAfter(0);
  auto v = env.f.m->Add(stream(url, env.out));
  ASSERT_TRUE(v);
  const std::string id = v->d.ID;
  ASSERT_TRUE(eventually(
      [&] {
        auto d = env.f.m->Get(id);
        return d && d->HLS && d->HLS->DoneSeg == 100;
      },
      60s));
  if (!c.running) {
    ASSERT_FALSE(env.f.m->Pause(id));
  }
  std::string oldJob = env.f.m->Get(id)->PartPath + ".d";
  ASSERT_TRUE(fs::is_directory(oldJob));
  for (int i = 100; i < 240; ++i) env.srv.at(piecePath("/mv", media.ts, i)).release();
  Patch p;
  std::string out2 = env.f.root.file("moved");
  // /dev/shm is a separate (tmpfs) volume on Linux when present.
  const std::string shm = "/dev/shm/vtl-move-" + std::to_string(::getpid());
  if (c.otherVolume && fs::is_directory("/dev/shm")) out2 = shm + "/moved";
  struct cleanup {
    std::string dir;
    ~cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } removeLater{shm};
  if (c.folder) p.Dir = out2;
  else p.FileName = "renamed.ts";
  ASSERT_FALSE(env.f.m->Update(id, p));
  Download moved = *env.f.m->Get(id);
  if (!c.running) {
    EXPECT_EQ(moved.Status, "paused");
    EXPECT_TRUE(fs::is_directory(moved.PartPath + ".d")) << moved.PartPath;
    EXPECT_FALSE(fs::exists(oldJob)) << "the job folder stayed behind";
    ASSERT_FALSE(env.f.m->Start(id));
  }
  ASSERT_TRUE(env.f.waitStatus(id, "completed", 60s)) << env.f.m->Get(id)->Err;
  Download d = *env.f.m->Get(id);
  EXPECT_EQ(d.Dir, c.folder ? out2 : env.out);
  EXPECT_EQ(d.FileName, c.folder ? "clip.ts" : "renamed.ts");
  EXPECT_TRUE(slurp(d.Dir + "/" + d.FileName) == media.ts.joined());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(env.srv.stats(piecePath("/mv", media.ts, i)).requests, 1) << i;
  EXPECT_EQ(filesIn(env.out), c.folder ? 0 : 1) << "something left in the first folder";
  if (c.folder) {
    EXPECT_EQ(filesIn(out2), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Stream, StreamMove,
                         ::testing::Values(MoveCase{"StoppedToAnotherFolder", false, true, false},
                                           MoveCase{"StoppedRenamed", false, false, false},
                                           MoveCase{"StoppedToAnotherVolume", false, true, true},
                                           MoveCase{"RunningToAnotherFolder", true, true, false},
                                           MoveCase{"RunningToAnotherVolume", true, true, true}),
                         [](const auto& i) { return std::string(i.param.name); });
