// yt-dlp's answers read into choices and error codes, its progress lines,
// the final names and the command line's proxy choice.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>

#include "internal/model/config.hpp"
#include "internal/model/srcerror.hpp"
#include "internal/net/catrust.hpp"
#include "internal/ytdlp/ytdlp.hpp"
#include "internal/ytdlp/ytdlp_runner.hpp"
#include "support/fake_host.hpp"
#include "support/layers.hpp"
#include "support/scoped_env.hpp"
#include "support/tempdir.hpp"

using namespace vtl::test;

namespace {

ytInfo parse(const std::string& json) {
  auto r = parseYTInfo(cleanJSON(json));
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : ytInfo{};
}

ytFormat fmt(std::string id, std::string ext, std::string v, std::string a, int h, double tbr, double size = 0) {
  ytFormat f;
  f.ID = std::move(id);
  f.Ext = std::move(ext);
  f.VCodec = std::move(v);
  f.ACodec = std::move(a);
  f.Height = h;
  f.TBR = tbr;
  f.Size = size;
  return f;
}

std::string envValue(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& e : env)
    if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
  return "(unset)";
}

std::vector<std::string> labels(const ytChoiceSet& c) {
  std::vector<std::string> out;
  for (const auto& f : c.formats) out.push_back(f.Label);
  return out;
}

}  // namespace

TEST(YtJSON, WarningLinesNaNAndLooseFields) {
  std::string text =
      "WARNING: something first\n"
      "{\"title\": \"NaN and Infinity stay\", \"duration\": NaN, \"is_live\": \"true\", \"height\": null,"
      " \"formats\": [{\"format_id\": \"1\", \"tbr\": \" \\\"2000.5\\\" \", \"height\": \"720\", \"ext\": \"MP4\","
      " \"filesize\": -Infinity, \"has_drm\": 1}, 17, {\"format_id\": 5, \"tbr\": Infinity, \"has_drm\": true}],"
      " \"entries\": [null], \"playlist_count\": \"25\"}\n";
  ytInfo i = parse(text);
  EXPECT_EQ(i.Title, "NaN and Infinity stay");
  EXPECT_EQ(i.Duration, 0);
  EXPECT_FALSE(i.IsLive);  // only the value true counts
  EXPECT_EQ(i.Height, 0);
  ASSERT_EQ(i.Formats.size(), 3u);
  EXPECT_EQ(i.Formats[0].TBR, 2000.5);  // a number written as a string
  EXPECT_EQ(i.Formats[0].Height, 720);
  EXPECT_EQ(i.Formats[0].Ext, "mp4");
  EXPECT_FALSE(i.Formats[0].HasDRM);
  EXPECT_TRUE(i.Formats[1].ID.empty());  // unreadable: an empty format
  EXPECT_EQ(i.Formats[2].ID, "");        // a number is no text
  EXPECT_TRUE(i.Formats[2].HasDRM);
  EXPECT_EQ(i.Formats[2].TBR, 0);
  ASSERT_EQ(i.Entries.size(), 1u);  // null entry: empty
  EXPECT_EQ(i.Count, 25);

  EXPECT_FALSE(parseYTInfo(cleanJSON("{\"entries\": [3]}")));
  EXPECT_FALSE(parseYTInfo(cleanJSON("not json")));
  EXPECT_EQ(cleanJSON("{\"a\": \"x\\\"NaN\", \"b\": NaN}"), "{\"a\": \"x\\\"NaN\", \"b\": null}");
}

TEST(YtChoices, HeightsCodecsAndAudio) {
  struct row {
    const char* what;
    std::vector<ytFormat> formats;
    bool ffmpeg;
    std::vector<std::string> labels;
    int best;
    bool needFfmpeg;
  };
  auto v = [](int h, double tbr) { return fmt("v" + std::to_string(h), "mp4", "avc1.4d", "none", h, tbr); };
  const ytFormat m4a = fmt("a1", "m4a", "none", "mp4a", 0, 128, 1000);
  const ytFormat webm = fmt("a2", "webm", "none", "opus", 0, 160, 2000);
  const ytFormat combined360 = fmt("18", "mp4", "avc1", "mp4a", 360, 500);
  std::vector<ytFormat> twelve;
  for (int h = 100; h <= 1200; h += 100) twelve.push_back(fmt("c" + std::to_string(h), "mp4", "avc1", "mp4a", h, h));
  const row rows[] = {
      {"1080p only video-only, no ffmpeg", {v(1080, 4000), combined360, m4a}, false, {"360p MP4", "audio M4A"}, 1080,
       false},
      {"1080p only video-only, ffmpeg", {v(1080, 4000), combined360, m4a}, true,
       {"1080p MP4", "360p MP4", "audio MP3"}, 1080, false},
      {"twelve heights", twelve, false,
       {"1200p MP4", "1100p MP4", "1000p MP4", "900p MP4", "800p MP4", "700p MP4", "600p MP4", "500p MP4",
        "400p MP4", "300p MP4"},
       1200, false},
      {"silent video", {fmt("1", "webm", "vp9", "none", 480, 900), fmt("2", "mp4", "avc1", "none", 240, 300)}, false,
       {"480p WEBM", "240p MP4"}, 480, false},
      {"only separate streams without ffmpeg", {v(720, 2000), webm}, false, {"audio WEBM"}, 720, true},
      {"nothing kept", {fmt("", "", "avc1", "mp4a", 720, 1), fmt("x", "mp4", "none", "none", 0, 0)}, false, {}, 0,
       false},
      {"empty codec counts as present", {fmt("0", "mp4", "", "", 0, 0)}, false, {"video MP4"}, 0, false},
      {"storyboards and DRM dropped", {fmt("sb", "mhtml", "none", "none", 0, 0), combined360}, false, {"360p MP4"}, 360,
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ytInfo info;
    info.Formats = r.formats;
    info.Duration = 10;
    if (std::string(r.what) == "storyboards and DRM dropped") {
      info.Formats[0].Protocol = "mhtml";
      info.Formats.push_back(fmt("drm", "mp4", "avc1", "mp4a", 1080, 9000));
      info.Formats.back().HasDRM = true;
    }
    auto c = ytChoices(info, r.ffmpeg);
    EXPECT_EQ(labels(c), r.labels);
    EXPECT_EQ(c.bestHeight, r.best);
    EXPECT_EQ(c.needFfmpeg, r.needFfmpeg);
  }

  // With ffmpeg the 1080p choice joins the best M4A sound and counts its size.
  ytInfo info;
  info.Formats = {fmt("v", "mp4", "avc1", "none", 1080, 0, 5000), m4a};
  auto c = ytChoices(info, true);
  ASSERT_EQ(c.formats.size(), 2u);
  EXPECT_EQ(c.formats[0].Size, 6000);
  EXPECT_EQ(c.formats[0].Selector,
            "bv*[height=1080][vcodec^=avc1]+ba[ext=m4a]/bv*[height=1080]+ba[ext=m4a]/bv*[height=1080]+ba/"
            "bv*[height<=1080]+ba/b[height<=1080]/bv*+ba/b");
  EXPECT_EQ(singleFileSelector(c.formats[0].Selector), "b[height<=1080]/b");
  EXPECT_TRUE(c.formats[1].Audio);
  EXPECT_EQ(c.formats[1].Selector, "ba/b");

  // Two 720p formats with sound: avc1/mp4 wins with and without ffmpeg; of
  // two of equal standing the higher rate.
  for (bool ff : {false, true}) {
    ytInfo two;
    two.Formats = {fmt("a", "mp4", "avc1", "mp4a", 720, 2000), fmt("b", "webm", "vp9", "opus", 720, 3000)};
    two.Duration = 8;
    auto t = ytChoices(two, ff);
    ASSERT_FALSE(t.formats.empty());
    EXPECT_EQ(t.formats[0].Size, 2000 * 1000 / 8 * 8) << ff;
    two.Formats.push_back(fmt("c", "mp4", "avc1", "mp4a", 720, 2500));
    EXPECT_EQ(ytChoices(two, ff).formats[0].Size, 2500 * 1000 / 8 * 8) << ff;
  }

  // No formats at all: the answer's own extension and height.
  ytInfo bare;
  bare.Ext = "mp3";
  auto b = ytChoices(bare, false);
  ASSERT_EQ(b.formats.size(), 1u);
  EXPECT_EQ(b.formats[0].Selector, "b");
  EXPECT_EQ(b.formats[0].Label, "audio MP3");
}

TEST(YtChoices, LabelsSelectorsAndNames) {
  EXPECT_EQ(labelFor(1080, "mp4"), "1080p MP4");
  EXPECT_EQ(labelFor(1080, ""), "1080p");
  EXPECT_EQ(labelFor(0, "OPUS"), "audio OPUS");
  EXPECT_EQ(labelFor(0, "mkv"), "video MKV");
  EXPECT_EQ(labelFor(0, ""), "video");
  EXPECT_EQ(singleFileSelector("bv*+ba/b"), "b");
  EXPECT_EQ(singleFileSelector("bv*+ba"), "");
  EXPECT_EQ(singleFileSelector(" b[format_id!=a/b] / (b/w) / (bv+ba) /bv+ba"), "b[format_id!=a/b]/(b/w)");
  EXPECT_EQ(singleFileSelector("b[ext=mp4+x]/bv+ba"), "b[ext=mp4+x]");
  EXPECT_EQ(videoBaseName("  My: clip ", "example.com"), "My_ clip");
  EXPECT_EQ(videoBaseName(" ", "example.com"), "example.com video");
}

TEST(YtErrors, LinesToCodes) {
  struct row {
    std::string out;
    const char* code;
    bool fatal;
    std::string msg;
  };
  const row rows[] = {
      {"[info] x\nERROR: [youtube] abc: Sign in to confirm you\xE2\x80\x99re not a bot\n", "botcheck", true,
       "[youtube] abc: Sign in to confirm you\xE2\x80\x99re not a bot"},
      {"ERROR: first\nERROR:  Requested format is not available \n", "format", true, "Requested format is not available"},
      {"ERROR: Unsupported URL: http://x/", "url", true,
       "no downloadable video was found at this address (Unsupported URL: http://x/)"},
      {"ERROR: Postprocessing: ffmpeg not found", "needffmpeg", true, "Postprocessing: ffmpeg not found"},
      {"ERROR: ffmpeg exited; rate limit", "tool", true, "ffmpeg exited; rate limit"},
      {"ERROR: This video is not available in your country", "geo", true,
       "This video is not available in your country"},
      {"ERROR: Private video", "auth", true, "Private video"},
      {"ERROR: HTTP Error 404: Not Found", "gone", true, "HTTP Error 404: Not Found"},
      {"ERROR: unable to open for writing: [Errno 28] No space left on device", "nospace", true,
       "unable to open for writing: [Errno 28] No space left on device"},
      {"ERROR: HTTP Error 403: Forbidden", "site", true, "HTTP Error 403: Forbidden"},
      {"ERROR: Read timed out", "network", false, "Read timed out"},
      {"ERROR: something odd", "tool", true, "yt-dlp: something odd"},
      {"Traceback\n  boom\n", "tool", true, "yt-dlp: Traceback\n  boom"},
      {"", "tool", true, "yt-dlp: exit 3"},
  };
  for (const auto& r : rows) {
    auto e = ytError(r.out, vtl::base::Error::make("exit 3"));
    const srcError* se = srcOf(e);
    ASSERT_NE(se, nullptr) << r.out;
    EXPECT_EQ(se->Code, r.code) << r.out;
    EXPECT_EQ(se->Fatal, r.fatal) << r.out;
    EXPECT_EQ(se->Msg, r.msg) << r.out;
  }
  std::string longLine = "ERROR: " + std::string(500, 'x');
  EXPECT_EQ(srcOf(ytError(longLine, {}))->Msg, "yt-dlp: " + std::string(400, 'x'));
}

TEST(YtRunnerLines, ProgressAcrossFiles) {
  ytRunner r(std::make_shared<FakeHost>());
  std::string path;
  r.line("vtlsize|NA", path);
  r.line("vtl|downloading|1000|NA|5000", path);
  EXPECT_EQ(r.progress(), (std::pair<std::int64_t, std::int64_t>{1000, 5000}));
  ASSERT_EQ(r.detail().size(), 1u);
  EXPECT_EQ(r.detail()[0].State, "receiving");
  r.line("vtl|downloading|10000000|10000000|NA", path);
  // The sound file starts: the count goes back, the picture's bytes stay.
  r.line("vtl|downloading|0|2000000|NA", path);
  EXPECT_EQ(r.progress(), (std::pair<std::int64_t, std::int64_t>{10000000, 12000000}));
  r.line("vtl|downloading|500000|2000000|NA", path);
  r.line("vtl|finished|2000000|2000000|NA", path);
  EXPECT_EQ(r.progress(), (std::pair<std::int64_t, std::int64_t>{12000000, -1}));
  EXPECT_TRUE(r.detail().empty());
  r.line("vtlsize|123456789", path);
  EXPECT_EQ(r.progress().second, 123456789);
  EXPECT_EQ(r.detail()[0].State, "converting");
  r.line("  vtlfile|/tmp/a|b c.mp4  ", path);
  EXPECT_EQ(path, "/tmp/a|b c.mp4");
  r.line("[download] something else", path);
  EXPECT_EQ(path, "/tmp/a|b c.mp4");

  for (auto [text, n] : std::vector<std::pair<const char*, std::int64_t>>{
           {"12", 12}, {" 12.9 ", 12}, {"NA", -1}, {"None", -1}, {"", -1}, {"-3", -1}, {"x", -1}, {"nan", -1}})
    EXPECT_EQ(ytRunner::num(text), n) << text;
}

TEST(YtRunnerFiles, FinalNameAndNewestMedia) {
  EXPECT_EQ(ytFinalName("Talk.webm", ".mp4"), "Talk.mp4");
  EXPECT_EQ(ytFinalName("Report 2.5", ".mp4"), "Report 2.5.mp4");
  EXPECT_EQ(ytFinalName("Song.MP3", ".m4a"), "Song.m4a");

  TempDir d;
  EXPECT_EQ(newestMedia(d.file("missing")), "");
  auto made = [&](const std::string& name, long t) {
    spit(d.file(name), "x");
    struct utimbuf u {t, t};
    ::utime(d.file(name).c_str(), &u);
  };
  made("media.f137.mp4", 1000);
  made("media.mp4", 2000);
  made("media.m4a.part", 5000);
  made("media.f140.m4a.ytdl", 5000);
  made("media.mp4.part-Frag3", 5000);
  ::mkdir(d.file("sub").c_str(), 0755);
  EXPECT_EQ(newestMedia(d.path()), d.file("media.mp4"));
}

TEST(YtCall, ProxyChoiceAndPath) {
  UnsetEnv clean(certEnvNames());
  Settings s;
  auto has = [](const std::vector<std::string>& a, const std::vector<std::string>& seq) {
    return std::search(a.begin(), a.end(), seq.begin(), seq.end()) != a.end();
  };
  auto c = ytCallFor(s, "");
  EXPECT_EQ(std::vector<std::string>(c.args.begin(), c.args.begin() + 6),
            (std::vector<std::string>{"--ignore-config", "--no-playlist", "--playlist-items", "1", "--no-warnings",
                                      "--no-color"}));
  EXPECT_EQ(c.args.size(), 6u);  // system proxy: nothing added
  s.Proxy.Mode = "none";
  EXPECT_TRUE(has(ytCallFor(s, "").args, {"--proxy", ""}));
  s.Proxy.Mode = "manual";
  s.Proxy.URL = "127.0.0.1:3128";
  c = ytCallFor(s, "");
  EXPECT_TRUE(has(c.args, {"--proxy", "http://127.0.0.1:3128"}));
  EXPECT_TRUE(c.config.empty());
  s.Proxy.URL = "socks5://127.0.0.1:1080";
  s.Proxy.User = "me";
  s.Proxy.Pass = "p@ss w'rd";
  c = ytCallFor(s, "");
  // The login never appears among the arguments.
  for (const auto& a : c.args) {
    EXPECT_EQ(a.find("p@ss"), std::string::npos) << a;
    EXPECT_EQ(a.find("me@"), std::string::npos) << a;
  }
  EXPECT_TRUE(has(c.args, {"--config-locations", "-"}));
  EXPECT_EQ(c.config, "--proxy 'socks5://me:p%40ss%20w%27rd@127.0.0.1:1080'\n");
  EXPECT_FALSE(c.refused);
  // An address that cannot be read: yt-dlp does not run at all, where it
  // would have gone direct without a --proxy.
  for (const char* bad : {"http://", "http://:3128", "gopher://127.0.0.1:70"}) {
    SCOPED_TRACE(bad);
    s.Proxy.URL = bad;
    c = ytCallFor(s, "");
    EXPECT_EQ(c.args.size(), 6u);
    ASSERT_TRUE(c.refused);
    EXPECT_EQ(c.refused.message(), "connection problem: invalid proxy address");
    auto r = runYtdlp(vtl::base::Context::background(), "/bin/true", c, {}, {}, {});
    EXPECT_EQ(r.err.message(), "connection problem: invalid proxy address") << "nothing was started";
  }

  c = ytCallFor(Settings{}, "/opt/deno/bin/deno");
  int paths = 0;
  for (const auto& e : c.env)
    if (e.rfind("PATH=", 0) == 0) {
      ++paths;
      EXPECT_EQ(e.rfind("PATH=/opt/deno/bin", 0), 0u) << e;
    }
  EXPECT_EQ(paths, 1);
}

// yt-dlp trusts the roots the program's own connections trust: its bundled
// list is left out and OpenSSL is pointed at the private CA, with the system
// roots kept through the hashed folder.
TEST(YtCall, TrustedRootsReachTheChild) {
  UnsetEnv clean(certEnvNames());
  auto compat = [](const ytCall& c) {
    const std::vector<std::string> want = {"--compat-options", "no-certifi"};
    return std::search(c.args.begin(), c.args.end(), want.begin(), want.end()) != c.args.end();
  };
  Settings s;
  auto plain = ytCallFor(s, "");
  EXPECT_FALSE(compat(plain));
  EXPECT_EQ(envValue(plain.env, "SSL_CERT_FILE"), "(unset)");

  s.CAFile = "/etc/company/ca.pem";
  auto c = ytCallFor(s, "");
  EXPECT_TRUE(compat(c));
  EXPECT_EQ(envValue(c.env, "SSL_CERT_FILE"), "/etc/company/ca.pem");
  EXPECT_EQ(envValue(c.env, "SSL_CERT_DIR"), defaultCAPath());

  // The environment's own choice, in curl's order.
  ::setenv("SSL_CERT_DIR", "/srv/certs", 1);
  c = ytCallFor(s, "");
  EXPECT_EQ(envValue(c.env, "SSL_CERT_FILE"), "/etc/company/ca.pem");
  EXPECT_EQ(envValue(c.env, "SSL_CERT_DIR"), "/srv/certs");
  ::setenv("CURL_CA_BUNDLE", "/srv/bundle.pem", 1);
  c = ytCallFor(Settings{}, "");
  EXPECT_TRUE(compat(c));
  EXPECT_EQ(envValue(c.env, "SSL_CERT_FILE"), "/srv/bundle.pem");
  int files = 0;
  for (const auto& e : c.env) files += e.rfind("SSL_CERT_FILE=", 0) == 0;
  EXPECT_EQ(files, 1);
}
