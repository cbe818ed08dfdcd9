// The stream address of an HLS download still coming: an EVENT playlist of
// the pieces there in order (decrypted), the pieces themselves, picture and
// sound as two playlists, the end marker once all are in, and the workers
// held just ahead of the first missing piece.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/dash_media.hpp"
#include "support/hls_media.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/stream_env.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

#define NEED_MEDIA()                        \
  const StreamMedia& media = streamMedia(); \
  if (!media.ok) GTEST_FAIL() << media.why;

std::string addStream(StreamEnv& env, const std::string& url) {
  manager::AddRequest r;
  r.URL = url;
  r.Kind = "hls";
  r.Dir = env.f.downloads;
  r.Start = true;
  auto v = env.f.m->Add(r);
  EXPECT_TRUE(v) << (v ? "" : v.error().message());
  return v ? v->d.ID : "";
}

struct Text {
  int status = 0;
  std::string type, body;
};

Text fetch(StreamEnv& env, const std::string& path) {
  auto c = env.client();
  auto r = c.Get(path);
  if (!r) return {};
  return {r->status, r->get_header_value("Content-Type"), r->body};
}

// The piece addresses a playlist lists, in order.
std::vector<std::string> listed(const std::string& playlist) {
  std::vector<std::string> out;
  std::istringstream in(playlist);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

}  // namespace

// A piece held by the server: the playlist lists the pieces before it, each
// served decrypted; no worker runs further ahead than its window; once it
// comes the download completes and the address serves the file.
TEST(StreamHLS, PlaylistOfThePiecesThereInOrder) {
  NEED_MEDIA();
  HttpTestServer srv;
  StreamCrypt crypt;
  crypt.rotateAt = 100;
  for (int i = 0; i < 16; ++i) {
    crypt.key1[i] = static_cast<unsigned char>(0x10 + i);
    crypt.iv1[i] = static_cast<unsigned char>(0xa0 + i);
    crypt.key2[i] = static_cast<unsigned char>(0x40 + 3 * i);
  }
  ServeOptions o;
  o.crypt = crypt;
  std::string url = serveStream(srv, "/s", media.ts, o);
  Resource& held = srv.at(piecePath("/s", media.ts, 30)).stallAfter(0, kForever);
  StreamEnv env;
  env.f.idleTimeout = 120s;  // the held piece waits for the test, not for a time-out
  ASSERT_TRUE(env.open());
  auto s = *env.f.m->settings();
  s.HLSToMP4 = false;
  ASSERT_FALSE(env.f.m->SetSettings(s));
  std::string id = addStream(env, url);
  std::string base = env.streamPath(id);

  Text list;
  ASSERT_TRUE(eventually([&] {
    list = fetch(env, base);
    return list.status == 200 && listed(list.body).size() == 30;
  })) << list.status << " " << list.body;
  EXPECT_EQ(list.type, "application/vnd.apple.mpegurl");
  EXPECT_NE(list.body.find("#EXT-X-PLAYLIST-TYPE:EVENT"), std::string::npos);
  EXPECT_EQ(list.body.find("#EXT-X-ENDLIST"), std::string::npos);
  auto pieces = listed(list.body);
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i], base + "/v/" + std::to_string(i) + ".ts");
    Text p = fetch(env, pieces[i]);
    EXPECT_EQ(p.status, 200) << i;
    EXPECT_EQ(p.type, "video/mp2t");
    EXPECT_TRUE(p.body == media.ts.pieces[i]) << "piece " << i << " is not the clear piece";
  }
  // Eight workers, four pieces each ahead of the first one missing.
  EXPECT_EQ(srv.stats(piecePath("/s", media.ts, 30 + 32)).requests, 0);
  EXPECT_EQ(fetch(env, base + "/v/30.ts").status, 404);
  EXPECT_EQ(fetch(env, base + "/v/../../x").status, 404);

  held.release();
  ASSERT_TRUE(env.f.waitStatus(id, "completed", 60s));
  Text file = fetch(env, base);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.type, "video/mp2t");
  EXPECT_TRUE(file.body == media.ts.joined());
}

// Picture and sound apart: a list of two EVENT playlists, the pieces fetched
// in playing order across both, the end marker once all are in (ffmpeg,
// held back meanwhile, then reads the address as a player would).
TEST(StreamHLS, SeparateSoundAsTwoPlaylistsEndedWhenAllAreIn) {
  NEED_MEDIA();
  HttpTestServer srv;
  std::string master = "#EXTM3U\n"
                       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",LANGUAGE=\"en\",DEFAULT=YES,"
                       "URI=\"a/index.m3u8\"\n"
                       "#EXT-X-STREAM-INF:BANDWIDTH=600000,RESOLUTION=128x96,AUDIO=\"aud\"\nv/index.m3u8\n";
  serveStream(srv, "/m/v", media.video[2]);
  serveStream(srv, "/m/a", media.audio);
  srv.add("/m/show.m3u8", Resource::bytes(master)).contentType("application/x-mpegurl");

  StreamEnv env;
  ASSERT_TRUE(env.open());
  // The join waits until the test has read the finished playlists.
  std::string gate = env.f.root.file("go"), fake = env.f.root.file("tools/ffmpeg");
  fs::create_directories(env.f.root.file("tools"));
  spit(fake, "#!/bin/sh\nwhile [ ! -e '" + gate + "' ]; do sleep 0.05; done\nexec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(fake, fs::perms::owner_all);
  auto s = *env.f.m->settings();
  s.FfmpegPath = fake;
  ASSERT_FALSE(env.f.m->SetSettings(s));
  std::string id = addStream(env, srv.url("/m/show.m3u8"));
  std::string base = env.streamPath(id);

  Text v, a;
  ASSERT_TRUE(eventually([&] {
    v = fetch(env, base + "/v.m3u8");
    a = fetch(env, base + "/a.m3u8");
    return v.body.find("#EXT-X-ENDLIST") != std::string::npos && a.body.find("#EXT-X-ENDLIST") != std::string::npos;
  }, 60s)) << v.body << a.body;
  EXPECT_EQ(listed(v.body).size(), media.video[2].pieces.size());
  EXPECT_EQ(listed(a.body).size(), media.audio.pieces.size());
  Text top = fetch(env, base);
  EXPECT_NE(top.body.find("#EXT-X-MEDIA:TYPE=AUDIO"), std::string::npos) << top.body;
  EXPECT_NE(top.body.find("URI=\"" + base + "/a.m3u8\""), std::string::npos) << top.body;
  EXPECT_NE(top.body.find("\n" + base + "/v.m3u8\n"), std::string::npos) << top.body;
  auto sound = listed(a.body);
  for (size_t i = 0; i < sound.size(); ++i) EXPECT_TRUE(fetch(env, sound[i]).body == media.audio.pieces[i]) << i;

  // In playing order: the first sound piece was asked for long before the
  // last picture piece (picture first, then sound, was the old order).
  auto reqs = srv.requests();
  auto at = [&](const std::string& path) {
    for (size_t i = 0; i < reqs.size(); ++i)
      if (reqs[i].path == path) return static_cast<long>(i);
    return -1L;
  };
  long firstSound = at(piecePath("/m/a", media.audio, 0));
  long lastPicture = at(piecePath("/m/v", media.video[2], static_cast<int>(media.video[2].pieces.size()) - 1));
  ASSERT_GE(firstSound, 0);
  EXPECT_LT(firstSound, lastPicture);

  // A player reads the address: picture and sound, as long as the stream.
  ProbeView p = ffprobe("http://127.0.0.1:" + std::to_string(env.s->Port()) + base);
  std::sort(p.types.begin(), p.types.end());
  EXPECT_EQ(p.types, (std::vector<std::string>{"audio", "video"})) << p.raw;
  EXPECT_NEAR(p.duration, 3.0, 0.5) << p.raw;

  spit(gate, "");
  ASSERT_TRUE(env.f.waitStatus(id, "completed", 60s));
  Text file = fetch(env, base);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.type, "video/mp4");
}

// A DASH download still coming is served the same way: picture and sound as
// two EVENT playlists, each piece after its initialisation section, as the
// manifest's pieces were sent.
TEST(StreamHLS, DashDownloadAsTwoPlaylistsWithTheirSections) {
  const DashMedia& media = dashMedia();
  if (!media.ok) GTEST_FAIL() << media.why;
  HttpTestServer srv;
  std::string url = serveDash(srv, "/d", "timeline");
  Resource& held = srv.at("/d/chunk-stream0-00003.m4s").stallAfter(0, kForever);
  StreamEnv env;
  env.f.idleTimeout = 120s;
  ASSERT_TRUE(env.open());
  manager::AddRequest r;
  r.URL = url;
  r.Dir = env.f.downloads;
  r.Start = true;
  auto added = env.f.m->Add(r);
  ASSERT_TRUE(added) << added.error().message();
  std::string id = added->d.ID, base = env.streamPath(id);

  Text v, a;
  ASSERT_TRUE(eventually([&] {
    v = fetch(env, base + "/v.m3u8");
    a = fetch(env, base + "/a.m3u8");
    return listed(v.body).size() == 2 && a.body.find("#EXT-X-ENDLIST") != std::string::npos;
  }, 30s)) << v.body << a.body;
  EXPECT_EQ(v.body.find("#EXT-X-ENDLIST"), std::string::npos);
  EXPECT_NE(v.body.find("#EXT-X-MAP:URI="), std::string::npos) << v.body;
  Text top = fetch(env, base);
  EXPECT_NE(top.body.find("#EXT-X-MEDIA:TYPE=AUDIO"), std::string::npos) << top.body;
  auto pieces = listed(v.body);
  for (size_t i = 0; i < pieces.size(); ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/chunk-stream0-%05zu.m4s", i + 1);
    EXPECT_TRUE(fetch(env, pieces[i]).body == slurp(media.dir + "/timeline" + name)) << pieces[i];
  }
  auto map = v.body.substr(v.body.find("#EXT-X-MAP:URI=\"") + 16);
  map = map.substr(0, map.find('"'));
  EXPECT_TRUE(fetch(env, map).body == slurp(media.dir + "/timeline/init-stream0.m4s")) << map;

  held.release();
  ASSERT_TRUE(env.f.waitStatus(id, "completed", 60s));
  EXPECT_EQ(fetch(env, base).type, "video/mp4");
}
