// Video pages through yt-dlp: Debian's yt-dlp against a local page that
// embeds a video served by the in-process server (its generic extractor
// needs no network; the proxy is turned off and every address is
// 127.0.0.1), and small fake yt-dlp scripts for the answers and error lines
// a real site gives, and for a child process that must die with the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "internal/hls/hls_probe.hpp"
#include "internal/manager/manager.hpp"
#include "internal/model/srcerror.hpp"
#include "internal/plat/plat_unix.hpp"
#include "internal/ytdlp/ytdlp_runner.hpp"
#include "support/http_server.hpp"
#include "support/manager_fixture.hpp"
#include "support/process.hpp"
#include "support/proxy_servers.hpp"
#include "support/scoped_env.hpp"
#include "support/tempdir.hpp"
#include "support/tls_certs.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;

namespace {

const char* kPage =
    "<html><head><title>Local clip</title></head><body>"
    "<video controls src=\"/media/clip.mp4\"></video></body></html>";

std::string script(const TempDir& d, const std::string& name, const std::string& body) {
  std::string p = d.file(name);
  spit(p, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

struct YtEnv {
  ManagerFixture f;
  TempDir tmp;
  HttpTestServer srv;

  // ytdlp: the program to use ("" for the one on the PATH); silence: the
  // manager's bound on yt-dlp printing nothing (0: its default).
  explicit YtEnv(const std::string& ytdlp = "", std::function<void(model::Settings&)> adjust = {},
                 std::chrono::milliseconds silence = {}) {
    f.toolSilence = silence;
    f.open();
    model::Settings s = *f.m->settings();
    s.YtDlpPath = ytdlp;
    s.Proxy.Mode = "none";  // nothing from the environment
    if (adjust) adjust(s);
    auto err = f.m->SetSettings(s);
    EXPECT_FALSE(err) << err.message();
  }
  base::Result<model::ProbeResult> probe(const std::string& url) {
    auto ctx = base::Context::withTimeout(base::Context::background(), 60s);
    return f.m->Probe(ctx, {url, "video", "", "", ""});
  }
  std::string add(const std::string& url, const std::string& format, bool start = true) {
    manager::AddRequest r;
    r.URL = url;
    r.Kind = "ytdlp";
    r.Format = format;
    r.Title = "Local clip";
    r.Start = start;
    auto v = f.m->Add(r);
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    return v ? v->d.ID : "";
  }
};

bool haveYtdlp() { return !plat::findOnPath("yt-dlp", std::getenv("PATH") ? std::getenv("PATH") : "").empty(); }

// Gone, or a zombie waiting for its reaper.
bool processGone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

TEST(YtdlpReal, ProbeAndDownloadALocalPage) {
  if (!haveYtdlp()) GTEST_SKIP() << "yt-dlp is not installed";
  YtEnv e;
  std::string clip = Resource::pattern(200 << 10, 7).all();
  e.srv.add("/page.html", Resource::bytes(kPage)).contentType("text/html");
  e.srv.add("/media/clip.mp4", Resource::bytes(clip)).contentType("video/mp4");

  auto r = e.probe(e.srv.url("/page.html"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Kind, "ytdlp");
  EXPECT_EQ(r->Title.rfind("Local clip", 0), 0u) << r->Title;
  EXPECT_EQ(r->FileName, r->Title);
  ASSERT_FALSE(r->Formats.empty());
  EXPECT_EQ(r->Formats[0].Ext, "mp4");

  std::string id = e.add(e.srv.url("/page.html"), r->Formats[0].Selector);
  ASSERT_TRUE(e.f.waitStatus(id, "completed", 60s)) << e.f.m->Get(id)->Err;
  auto d = *e.f.m->Get(id);
  EXPECT_EQ(d.FileName, "Local clip.mp4");
  EXPECT_EQ(d.Category, "video");
  EXPECT_EQ(d.Size, static_cast<std::int64_t>(clip.size()));
  EXPECT_TRUE(fileMatches(d.Dir + "/" + d.FileName, Resource::bytes(clip)));
  // The work folder and the part file are gone.
  EXPECT_FALSE(exists(d.Dir + "/Local clip.vtlpart.d"));
  EXPECT_FALSE(exists(d.Dir + "/Local clip.vtlpart"));

  // A page without any video: the generic extractor's refusal as a code.
  e.srv.add("/empty.html", Resource::bytes("<html><body>nothing</body></html>")).contentType("text/html");
  auto none = e.probe(e.srv.url("/empty.html"));
  ASSERT_FALSE(none);
  EXPECT_EQ(model::ErrorCode(none.error()), "url") << none.error().message();
}

TEST(YtdlpReal, PausedDownloadResumesFromItsPartialFile) {
  if (!haveYtdlp()) GTEST_SKIP() << "yt-dlp is not installed";
  YtEnv e;
  std::string clip = Resource::pattern(1 << 20, 3).all();
  e.srv.add("/page.html", Resource::bytes(kPage)).contentType("text/html");
  auto& media = e.srv.add("/media/clip.mp4", Resource::bytes(clip)).contentType("video/mp4");
  media.bytesPerSecond(512 << 10);

  std::string id = e.add(e.srv.url("/page.html"), "b");
  ASSERT_TRUE(eventually([&] { return e.f.m->Get(id)->Done >= (256 << 10); }, 60s));
  ASSERT_FALSE(e.f.m->Pause(id));
  auto d = *e.f.m->Get(id);
  EXPECT_EQ(d.Status, "paused");
  std::string work = d.PartPath + ".d";
  EXPECT_TRUE(exists(work + "/media.mp4.part"));

  media.bytesPerSecond(0);
  ASSERT_FALSE(e.f.m->Start(id));
  ASSERT_TRUE(e.f.waitStatus(id, "completed", 60s)) << e.f.m->Get(id)->Err;
  d = *e.f.m->Get(id);
  EXPECT_TRUE(fileMatches(d.Dir + "/" + d.FileName, Resource::bytes(clip)));
  bool continued = false;
  for (const auto& r : e.srv.stats("/media/clip.mp4").ranges)
    if (r.rfind("bytes=", 0) == 0 && r != "bytes=0-") continued = true;
  EXPECT_TRUE(continued);
  EXPECT_FALSE(exists(work));
}

TEST(YtdlpFake, ProbeAnswersAndErrorLines) {
  UnsetEnv clean(certEnvNames());  // the exact argument list is checked
  TempDir d;
  struct row {
    const char* what;
    std::string out, err;
    int exit;
    const char* code;  // "" for success
    std::string msg;
  };
  const std::string formats =
      R"("formats": [{"format_id": "18", "ext": "mp4", "vcodec": "avc1", "acodec": "mp4a", "height": 360, "tbr": "500"},
                     {"format_id": "137", "ext": "mp4", "vcodec": "avc1", "acodec": "none", "height": 1080, "tbr": NaN},
                     {"format_id": "140", "ext": "m4a", "vcodec": "none", "acodec": "mp4a", "tbr": 128}])";
  const row rows[] = {
      {"list with a warning first",
       "[generic] note\n{\"_type\": \"playlist\", \"playlist_count\": 25, \"entries\": [{\"title\": \"First\", "
       "\"duration\": 61.5, " + formats + "}]}",
       "", 0, "", ""},
      {"bot check", "", "WARNING: x\nERROR: [youtube] a: Sign in to confirm you\xE2\x80\x99re not a bot\n", 1,
       "botcheck", "[youtube] a: Sign in to confirm you\xE2\x80\x99re not a bot"},
      {"live", "{\"title\": \"On air\", \"is_live\": true, " + formats + "}", "", 0, "live",
       "this is a live stream; recording live streams is not supported yet"},
      {"protected", "{\"title\": \"Locked\", \"formats\": [{\"format_id\": \"1\", \"has_drm\": true}]}", "", 0, "drm",
       "every format of this video is protected (DRM)"},
      {"empty list", "{\"_type\": \"playlist\", \"entries\": []}", "", 0, "url",
       "no downloadable video was found at this address (the list is empty)"},
      {"unreadable", "this is not json", "", 0, "tool", "yt-dlp gave an answer VTL cannot read"},
      {"crash", "", "Traceback (most recent call last):\n  oops\n", 1, "tool",
       "yt-dlp: Traceback (most recent call last):\n  oops"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    spit(d.file("out.txt"), r.out);
    spit(d.file("err.txt"), r.err);
    std::string prog = script(d, "yt-dlp", "printf '%s\\n' \"$@\" > " + d.file("args.txt") + "\ncat " +
                                                 d.file("out.txt") + "\ncat " + d.file("err.txt") + " >&2\nexit " +
                                                 std::to_string(r.exit) + "\n");
    YtEnv e(prog);
    auto res = e.probe("http://127.0.0.1:9/watch?v=1");
    if (!*r.code) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->Title, "First");
      EXPECT_EQ(res->Duration, 61.5);
      EXPECT_EQ(res->ListCount, 25);
      EXPECT_EQ(res->BestHeight, 1080);
      EXPECT_EQ(res->FileName, "First");
      ASSERT_FALSE(res->Formats.empty());
      EXPECT_EQ(res->Formats[0].Label, "1080p MP4");  // ffmpeg is on the PATH
      EXPECT_EQ(lines(slurp(d.file("args.txt"))),
                (std::vector<std::string>{"--ignore-config", "--no-playlist", "--playlist-items", "1", "--no-warnings",
                                          "--no-color", "--proxy", "", "-J", "--skip-download", "--",
                                          "http://127.0.0.1:9/watch?v=1"}));
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(model::ErrorCode(res.error()), r.code);
      EXPECT_EQ(res.error().message(), r.msg);
    }
  }

  // Not there at all (a setting naming a missing file is refused when saved).
  YtEnv none("", [](model::Settings&) {});
  std::string savedPath = std::getenv("PATH");
  ::setenv("PATH", d.file("empty-bin").c_str(), 1);
  auto res = none.probe("http://127.0.0.1:9/v");
  ::setenv("PATH", savedPath.c_str(), 1);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "yt-dlp is not installed yet (Options, Video)");
}

TEST(YtdlpFake, ProxyLoginOnlyThroughStandardInput) {
  TempDir d;
  std::string prog = script(d, "yt-dlp",
                            "printf '%s\\n' \"$@\" > " + d.file("args.txt") + "\ncat > " + d.file("stdin.txt") +
                                "\necho '{\"title\": \"T\", \"ext\": \"mp4\"}'\n");
  YtEnv e(prog, [](model::Settings& s) {
    s.Proxy.Mode = "manual";
    s.Proxy.URL = "127.0.0.1:3128";
    s.Proxy.User = "me";
    s.Proxy.Pass = "secret pass";
  });
  auto res = e.probe("http://127.0.0.1:9/v");
  ASSERT_TRUE(res) << res.error().message();
  std::string args = slurp(d.file("args.txt"));
  EXPECT_EQ(args.find("secret"), std::string::npos) << args;
  EXPECT_NE(args.find("--config-locations\n-\n"), std::string::npos) << args;
  EXPECT_EQ(slurp(d.file("stdin.txt")), "--proxy 'http://me:secret%20pass@127.0.0.1:3128'\n");
}

TEST(YtdlpFake, StopAndQuitKillTheWholeGroup) {
  TempDir d;
  // yt-dlp reporting progress, with a child of its own (as it runs ffmpeg).
  std::string prog = script(d, "yt-dlp",
                            "sleep 300 &\necho $! > " + d.file("child.pid") + "\necho $$ > " + d.file("main.pid") +
                                "\necho 'vtlsize|1000000'\necho 'vtl|downloading|1000|1000000|NA'\nwait\n");
  YtEnv e(prog);
  auto pids = [&] {
    return std::pair<pid_t, pid_t>(std::atoi(slurp(d.file("main.pid")).c_str()),
                                   std::atoi(slurp(d.file("child.pid")).c_str()));
  };
  for (bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit" : "pause");
    ::unlink(d.file("main.pid").c_str());
    ::unlink(d.file("child.pid").c_str());
    std::string id = e.add("http://127.0.0.1:9/watch?v=" + std::to_string(quit), "b");
    ASSERT_TRUE(eventually([&] {
      auto v = e.f.m->Get(id);
      return v->Status == "downloading" && v->Done == 1000 && v->Size == 1000000 && exists(d.file("child.pid"));
    }));
    auto [main, child] = pids();
    ASSERT_GT(main, 0);
    ASSERT_GT(child, 0);
    EXPECT_FALSE(processGone(child));
    if (quit) {
      e.f.close();
    } else {
      ASSERT_FALSE(e.f.m->Pause(id));
      EXPECT_EQ(e.f.m->Get(id)->Status, "paused");
    }
    // Once the stop has returned, nothing of the group runs.
    EXPECT_TRUE(processGone(main));
    EXPECT_TRUE(eventually([&] { return processGone(child); }, 2s));
  }
  // The quit left the download to be resumed, its work folder in place.
  e.f.open();
  auto all = e.f.m->List();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& x : all) EXPECT_EQ(x.Status, "paused");
  EXPECT_TRUE(all[1].WasActive);
  EXPECT_TRUE(exists(all[1].PartPath + ".d"));
}

TEST(YtdlpFake, RunnerResultsAndFailures) {
  TempDir d;
  // Writes a picture and a sound file, names the joined result, succeeds.
  std::string ok = script(
      d, "yt-dlp",
      "printf '%s\\n' \"$@\" > " + d.file("args.txt") +
          "\nwhile [ $# -gt 0 ]; do [ \"$1\" = -P ] && dir=$2; shift; done\n"
          "echo 'vtlsize|NA'\necho 'vtl|downloading|5|10|NA'\necho 'vtl|finished|10|10|NA'\n"
          "echo 'vtl|downloading|0|4|NA'\necho 'vtl|finished|4|4|NA'\n"
          "printf 'joined' > \"$dir/media.tmp.mp4.part\"\nprintf 'joined!' > \"$dir/media.mp4\"\n"
          "echo \"vtlfile|$dir/media.mp4\"\n");
  YtEnv e(ok);
  model::Settings s = *e.f.m->settings();
  s.MaxConns = 16;
  ASSERT_FALSE(e.f.m->SetSettings(s));
  ASSERT_FALSE(e.f.m->SetSpeedLimit(true, 100));
  manager::AddRequest r;
  r.URL = "http://127.0.0.1:9/watch?v=2";
  r.Kind = "ytdlp";
  r.Format = "bv*+ba/b";
  r.FileName = "Talk.webm";
  r.Start = true;
  auto v = e.f.m->Add(r);
  ASSERT_TRUE(v);
  ASSERT_TRUE(e.f.waitStatus(v->d.ID, "completed"));
  auto got = *e.f.m->Get(v->d.ID);
  EXPECT_EQ(got.FileName, "Talk.mp4");
  EXPECT_EQ(got.Size, 7);
  EXPECT_EQ(slurp(got.Dir + "/Talk.mp4"), "joined!");
  auto args = lines(slurp(d.file("args.txt")));
  auto after = [&](const std::string& opt) {
    auto it = std::find(args.begin(), args.end(), opt);
    return it == args.end() || it + 1 == args.end() ? std::string("(none)") : *(it + 1);
  };
  EXPECT_EQ(after("-f"), "bv*+ba/b");
  EXPECT_EQ(after("--concurrent-fragments"), "8");
  EXPECT_EQ(after("--limit-rate"), "102400");
  EXPECT_EQ(after("--merge-output-format"), "mp4");
  EXPECT_EQ(after("-o"), "media.%(ext)s");
  EXPECT_EQ(after("-P"), got.Dir + "/Talk.webm.vtlpart.d");
  EXPECT_NE(std::find(args.begin(), args.end(), "--no-mtime"), args.end());
  EXPECT_EQ(args.back(), "http://127.0.0.1:9/watch?v=2");

  // A failure: the error line decides the code; the work folder stays.
  std::string bad = script(d, "yt-dlp-bad", "echo 'ERROR: [x] 1: HTTP Error 404: Not Found' >&2\nexit 1\n");
  s = *e.f.m->settings();
  s.YtDlpPath = bad;
  ASSERT_FALSE(e.f.m->SetSettings(s));
  r.FileName = "Gone.mp4";
  v = e.f.m->Add(r);
  ASSERT_TRUE(v);
  ASSERT_TRUE(e.f.waitStatus(v->d.ID, "error"));
  got = *e.f.m->Get(v->d.ID);
  EXPECT_EQ(got.ErrCode, "gone");
  EXPECT_EQ(got.Err, "[x] 1: HTTP Error 404: Not Found");
  EXPECT_EQ(got.RetryAt, 0);
  EXPECT_TRUE(exists(got.PartPath + ".d"));
}

// A yt-dlp that hangs ends in an error once it has printed nothing for the
// bound (2 s here); while it converts it may be quiet longer. One that
// exits 0 without a file says what it printed last.
TEST(YtdlpFake, HangsSilenceAndNoFile) {
  TempDir d;
  std::string hang = script(d, "yt-dlp-hang",
                            "echo $$ > " + d.file("hang.pid") + "\necho 'vtl|downloading|1000|1000000|NA'\nexec sleep 300\n");
  YtEnv e(hang, {}, 2s);
  std::string id = e.add("http://127.0.0.1:9/watch?v=h", "b");
  ASSERT_TRUE(e.f.waitStatus(id, "error", 30s)) << e.f.m->Get(id)->Status;
  auto got = *e.f.m->Get(id);
  EXPECT_EQ(got.ErrCode, "tool");
  EXPECT_EQ(got.Err, "yt-dlp stopped making progress (nothing for 2 seconds)");
  EXPECT_TRUE(processGone(std::atoi(slurp(d.file("hang.pid")).c_str())));

  // Quiet for longer than that while converting, then a file: completed.
  std::string slowJoin = script(d, "yt-dlp-join",
                                "while [ $# -gt 0 ]; do [ \"$1\" = -P ] && dir=$2; shift; done\n"
                                "echo 'vtl|downloading|5|10|NA'\necho 'vtl|finished|10|10|NA'\nsleep 3\n"
                                "printf 'joined!' > \"$dir/media.mp4\"\necho \"vtlfile|$dir/media.mp4\"\n");
  model::Settings s = *e.f.m->settings();
  s.YtDlpPath = slowJoin;
  ASSERT_FALSE(e.f.m->SetSettings(s));
  id = e.add("http://127.0.0.1:9/watch?v=j", "b");
  ASSERT_TRUE(e.f.waitStatus(id, "completed", 30s)) << e.f.m->Get(id)->Err;

  std::string junk = script(d, "yt-dlp-junk", "echo 'first junk'\necho 'Traceback: it broke'\necho\nexit 0\n");
  s.YtDlpPath = junk;
  ASSERT_FALSE(e.f.m->SetSettings(s));
  id = e.add("http://127.0.0.1:9/watch?v=x", "b");
  ASSERT_TRUE(e.f.waitStatus(id, "error", 30s));
  got = *e.f.m->Get(id);
  EXPECT_EQ(got.ErrCode, "tool");
  EXPECT_EQ(got.Err, "yt-dlp finished without a file: first junk / Traceback: it broke");
}

TEST(YtdlpReal, ProbeThroughAProxyWithALogin) {
  if (!haveYtdlp()) GTEST_SKIP() << "yt-dlp is not installed";
  HttpProxy proxy("me", "secret pass");
  YtEnv e("", [&](model::Settings& s) {
    s.Proxy.Mode = "manual";
    s.Proxy.URL = proxy.url();
    s.Proxy.User = "me";
    s.Proxy.Pass = "secret pass";
  });
  e.srv.add("/page.html", Resource::bytes(kPage)).contentType("text/html");
  e.srv.add("/media/clip.mp4", Resource::bytes(Resource::pattern(10 << 10).all())).contentType("video/mp4");
  auto r = e.probe(e.srv.url("/page.html"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GE(proxy.stats().forwarded, 1);
  EXPECT_EQ(proxy.stats().authFailures, 0);
}

TEST(YtdlpReal, ProbeTrustsThePrivateCA) {
  if (!haveYtdlp()) GTEST_SKIP() << "yt-dlp is not installed";
  TestCA ca;
  TempDir certs;
  spit(certs.file("ca.pem"), ca.pem());
  HttpsServer srv(ca.issue("127.0.0.1"));
  srv.serve("/page.html", kPage, "text/html");
  srv.serve("/media/clip.mp4", Resource::pattern(10 << 10).all(), "video/mp4");
  {
    YtEnv without;
    auto r = without.probe(srv.url("/page.html"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("CERTIFICATE_VERIFY_FAILED"), std::string::npos) << r.error().message();
  }
  YtEnv with("", [&](model::Settings& s) { s.CAFile = certs.file("ca.pem"); });
  auto r = with.probe(srv.url("/page.html"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Title.rfind("Local clip", 0), 0u) << r->Title;
}
