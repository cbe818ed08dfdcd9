// Stream downloads of the real program across restarts: stopped while pieces
// are still coming, killed while they are coming, and killed in the middle of
// the join. Each time the next start finishes the stream without fetching
// again what it already had.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "support/hls_media.hpp"
#include "support/http_server.hpp"
#include "support/vtl_program.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The job folder of the one stream download in out ("" while there is none).
std::string jobFolder(const std::string& out) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(out, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->is_directory() && it->path().string().ends_with(".d")) return it->path().string();
  return "";
}

// Indexes of the finished pieces of a track.
std::set<int> piecesIn(const std::string& dir) {
  std::set<int> s;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.ends_with(".seg")) s.insert(std::stoi(n.substr(0, n.size() - 4)));
  }
  return s;
}

// Turns the conversion to MP4 off, so the result is the pieces joined.
void joinOnly(const Program& prog) {
  auto got = prog.client().Get("/api/settings", prog.headers());
  ASSERT_TRUE(got && got->status == 200);
  json s = json::parse(got->body)["settings"];
  s["hlsToMp4"] = false;
  auto put = prog.client().Put("/api/settings", prog.headers(), s.dump(), "application/json");
  ASSERT_TRUE(put && put->status == 200) << (put ? put->body : "no answer");
}

}  // namespace

// Pieces from 100 on hang until the program is stopped; the next start of the
// program fetches only those.
TEST(StreamRestart, StoppedWhilePiecesComeTheNextStartFetchesOnlyTheMissingOnes) {
  const StreamMedia& media = streamMedia();
  if (!media.ok) GTEST_FAIL() << media.why;
  HttpTestServer srv;
  ServeOptions so;
  so.list = "show.m3u8";
  std::string url = serveStream(srv, "/s", media.ts, so);
  for (int i = 100; i < 240; ++i) srv.at(piecePath("/s", media.ts, i)).stallAfter(0);

  Program prog;
  ASSERT_TRUE(prog.start());
  std::string id = prog.add({{"url", url}, {"kind", "hls"}, {"maxConns", 4}});
  ASSERT_FALSE(id.empty());
  // The first 100 pieces arrive (and go into the track file in order); the
  // rest hang. While they do, the views show progress on the way.
  json seen;
  ASSERT_TRUE(eventually(
      [&] {
        seen = prog.item(id);
        return seen.is_object() && seen.contains("hls") && seen["hls"].value("doneSeg", 0) == 100 &&
               seen.value("done", 0) > 0;
      },
      60s))
      << seen.dump();
  EXPECT_EQ(Program::statusOf(seen), "downloading");
  // The expected size follows from the playing time fetched so far.
  EXPECT_GT(seen.value("size", 0), seen.value("done", 0) * 2) << seen.dump();
  ASSERT_TRUE(prog.action(id, "pause"));
  ASSERT_EQ(prog.quit(), 0);
  // A stop records where the appending got, so nothing fetched is lost.
  std::string job = jobFolder(prog.out());
  json pos = json::parse(slurp(job + "/v.bin.pos"), nullptr, false);
  ASSERT_TRUE(pos.is_object()) << job;
  EXPECT_EQ(pos.value("Next", 0), 100);
  for (int i = 100; i < 240; ++i) srv.at(piecePath("/s", media.ts, i)).release();

  ASSERT_TRUE(prog.start());
  EXPECT_EQ(Program::statusOf(prog.item(id)), "paused");
  ASSERT_TRUE(prog.action(id, "start"));
  json end = prog.waitEnd(id, 90s);
  ASSERT_EQ(Program::statusOf(end), "completed") << end.dump();
  EXPECT_EQ(end.value("fileName", ""), "show.mp4");
  ProbeView p = ffprobe(end.value("path", ""));
  EXPECT_NEAR(p.duration, media.ts.duration, 0.3) << p.raw;
  EXPECT_EQ(p.types, (std::vector<std::string>{"video", "audio"})) << p.raw;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(srv.stats(piecePath("/s", media.ts, i)).requests, 1) << i;
  for (int i = 100; i < 240; ++i) EXPECT_LE(srv.stats(piecePath("/s", media.ts, i)).requests, 2) << i;
  EXPECT_TRUE(jobFolder(prog.out()).empty());
  EXPECT_EQ(prog.quit(), 0);
}

// The second initialisation section, needed from piece 20 on, hangs: pieces
// 0 to 19 went into the track file as they came, the rest were kept as files
// for the join, and the program is killed while the join waits for that
// section. The next start continues the join from its recorded position
// without fetching a single piece again, and the result is the stream with
// both sections.
TEST(StreamRestart, KilledInTheMiddleOfTheJoinTheNextStartContinuesIt) {
  const StreamMedia& media = streamMedia();
  if (!media.ok) GTEST_FAIL() << media.why;
  HttpTestServer srv;
  ServeOptions so;
  so.list = "film.m3u8";
  so.secondInitAt = 20;
  std::string url = serveStream(srv, "/f", media.fmp4, so);
  srv.at("/f/init2.mp4").stallAfter(0);

  Program prog;
  ASSERT_TRUE(prog.start());
  std::string id = prog.add({{"url", url}, {"kind", "hls"}});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return srv.stats("/f/init2.mp4").requests >= 1; }, 60s));
  // The list is saved shortly after a change; the kill comes once it holds the download.
  ASSERT_TRUE(eventually([&] { return slurp(prog.data() + "/state.json").find(id) != std::string::npos; }, 10s));
  std::string job = jobFolder(prog.out());
  ASSERT_FALSE(job.empty());
  json pos = json::parse(slurp(job + "/v.bin.pos"), nullptr, false);
  ASSERT_TRUE(pos.is_object());
  EXPECT_EQ(pos.value("Next", 0), 20);
  prog.kill();
  ASSERT_EQ(prog.child().termSignal(), SIGKILL);
  std::set<int> left = piecesIn(job + "/v");
  ASSERT_EQ(left.size(), 20u);
  EXPECT_EQ(*left.begin(), 20);
  srv.at("/f/init2.mp4").release();

  ASSERT_TRUE(prog.start());
  std::string st = Program::statusOf(prog.item(id));
  if (st != "downloading" && st != "finishing" && st != "connecting" && st != "completed") {
    ASSERT_TRUE(prog.action(id, "start")) << st;
  }
  json end = prog.waitEnd(id, 90s);
  ASSERT_EQ(Program::statusOf(end), "completed") << end.dump();
  EXPECT_EQ(end.value("fileName", ""), "film.mp4");
  for (int i = 0; i < 40; ++i) EXPECT_EQ(srv.stats(piecePath("/f", media.fmp4, i)).requests, 1) << i;
  EXPECT_EQ(srv.stats("/f/init.mp4").requests, 1);
  ProbeView p = ffprobe(end.value("path", ""));
  EXPECT_NEAR(p.duration, media.fmp4.duration, 0.3) << p.raw;
  EXPECT_EQ(p.types, (std::vector<std::string>{"video", "audio"})) << p.raw;
  EXPECT_TRUE(jobFolder(prog.out()).empty());
  EXPECT_EQ(prog.quit(), 0);
}

// Killed while pieces come: piece 60 hangs, so 0 to 59 went into the track
// file in order and 61 to 69 finished ahead of it (within the workers' reach
// of four pieces per connection past the first one missing); 70 on hang too. Every
// finished piece counts as done only once it is safe on disk, so after the
// kill the next start fetches again only the pieces that were in transfer
// (at most one per connection), and the result is the pieces byte for byte.
TEST(StreamRestart, KilledWhilePiecesComeTheNextStartFetchesOnlyThoseInTransfer) {
  const StreamMedia& media = streamMedia();
  if (!media.ok) GTEST_FAIL() << media.why;
  constexpr int kConns = 4, kHole = 60, kHangFrom = 70, kCount = 240;
  HttpTestServer srv;
  ServeOptions so;
  so.list = "cut.m3u8";
  std::string url = serveStream(srv, "/k", media.ts, so);
  auto hangs = [&](int i) { return i == kHole || i >= kHangFrom; };
  for (int i = 0; i < kCount; ++i)
    if (hangs(i)) srv.at(piecePath("/k", media.ts, i)).stallAfter(0);

  Program prog;
  ASSERT_TRUE(prog.start());
  joinOnly(prog);
  std::string id = prog.add({{"url", url}, {"kind", "hls"}, {"maxConns", kConns}});
  ASSERT_FALSE(id.empty());
  // Every piece that does not hang is done; each connection waits on one that does.
  json seen;
  ASSERT_TRUE(eventually(
      [&] {
        seen = prog.item(id);
        return seen.is_object() && seen.contains("hls") && seen["hls"].value("doneSeg", 0) == kHangFrom - 1;
      },
      60s))
      << seen.dump();
  ASSERT_TRUE(eventually([&] { return slurp(prog.data() + "/state.json").find(id) != std::string::npos; }, 10s));
  EXPECT_EQ(Program::statusOf(seen), "downloading");
  prog.kill();
  ASSERT_EQ(prog.child().termSignal(), SIGKILL);
  for (int i = 0; i < kCount; ++i)
    if (hangs(i)) srv.at(piecePath("/k", media.ts, i)).release();

  ASSERT_TRUE(prog.start());
  std::string st = Program::statusOf(prog.item(id));
  if (st != "downloading" && st != "connecting" && st != "finishing" && st != "completed") {
    ASSERT_TRUE(prog.action(id, "start")) << st;
  }
  json end = prog.waitEnd(id, 90s);
  ASSERT_EQ(Program::statusOf(end), "completed") << end.dump();
  EXPECT_EQ(end.value("fileName", ""), "cut.ts");
  EXPECT_TRUE(slurp(end.value("path", "")) == media.ts.joined()) << "the result differs from the pieces";
  int again = 0;
  for (int i = 0; i < kCount; ++i) {
    auto n = srv.stats(piecePath("/k", media.ts, i)).requests;
    if (!hangs(i)) {
      EXPECT_EQ(n, 1) << "finished piece " << i << " fetched again";
    }
    EXPECT_LE(n, 2) << i;
    again += static_cast<int>(n) - 1;
  }
  EXPECT_LE(again, kConns);
  EXPECT_TRUE(jobFolder(prog.out()).empty());
  EXPECT_EQ(prog.quit(), 0);
}

// A finished download restarted and then cut short by a quit of the program:
// the next start finishes it under the same name in place of the old file,
// not as a second copy beside it. For a stream and for a plain file.
class RestartedAcrossQuit : public ::testing::TestWithParam<bool> {};

TEST_P(RestartedAcrossQuit, TheFinishedFileIsStillReplaced) {
  const bool stream = GetParam();
  const StreamMedia& media = streamMedia();
  if (stream && !media.ok) GTEST_FAIL() << media.why;
  HttpTestServer srv;
  ServeOptions so;
  so.list = "again.m3u8";
  const Content plain = Content::pattern(4 << 20, 3);
  std::string url = stream ? serveStream(srv, "/a", media.ts, so) : srv.url("/a/again.bin");
  if (!stream) srv.add("/a/again.bin", plain);
  auto slowDown = [&](bool on) {
    if (!stream) {
      srv.at("/a/again.bin").bytesPerSecond(on ? 256 << 10 : 0);
      return;
    }
    for (int i = 100; i < 240; ++i) {
      if (on) srv.at(piecePath("/a", media.ts, i)).stallAfter(0);
      else srv.at(piecePath("/a", media.ts, i)).release();
    }
  };

  Program prog;
  ASSERT_TRUE(prog.start());
  joinOnly(prog);
  json body = {{"url", url}};
  if (stream) body["kind"] = "hls";
  std::string id = prog.add(body);
  json first = prog.waitEnd(id, 60s);
  ASSERT_EQ(Program::statusOf(first), "completed") << first.dump();
  const std::string name = first.value("fileName", "");
  slowDown(true);
  ASSERT_TRUE(prog.action(id, "restart"));
  // The new run is under way; the program quits before it ends.
  ASSERT_TRUE(eventually(
      [&] {
        json v = prog.item(id);
        if (Program::statusOf(v) != "downloading") return false;
        return stream ? v["hls"].value("doneSeg", 0) == 100 : v.value("done", 0) > 0;
      },
      60s));
  ASSERT_EQ(prog.quit(), 0);
  slowDown(false);

  ASSERT_TRUE(prog.start());
  std::string st = Program::statusOf(prog.item(id));
  if (st != "downloading" && st != "connecting" && st != "finishing" && st != "completed") {
    ASSERT_TRUE(prog.action(id, "start")) << st;
  }
  json end = prog.waitEnd(id, 90s);
  ASSERT_EQ(Program::statusOf(end), "completed") << end.dump();
  EXPECT_EQ(end.value("fileName", ""), name);
  if (stream) {
    EXPECT_TRUE(slurp(end.value("path", "")) == media.ts.joined());
  } else {
    EXPECT_TRUE(fileMatches(end.value("path", ""), plain));
  }
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(prog.out())) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{name}) << "a second copy or leftovers beside the file";
  EXPECT_EQ(prog.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(StreamRestart, RestartedAcrossQuit, ::testing::Values(true, false),
                         [](const auto& i) { return std::string(i.param ? "Stream" : "PlainFile"); });

namespace {

constexpr int kFakeChunks = 40;
constexpr int kFakeChunk = 16384;

// A converter that writes its output chunk by chunk, each chunk marked with
// a token of its own run and its number, logs its start, and after the first
// chunk waits for a byte from the pipe `release`; and an ffprobe that reports
// the stream's playing time only for the output of one whole run (anything
// else plays half a second).
void fakeTools(const std::string& dir, const std::string& log, const std::string& release, double duration) {
  fs::create_directories(dir);
  spit(dir + "/ffmpeg",
       "#!/usr/bin/python3\n"
       "import os, sys\n"
       "if '-version' in sys.argv:\n"
       "    print('ffmpeg version 9.9')\n"
       "    sys.exit(0)\n"
       "out = sys.argv[-1]\n"
       "token = os.urandom(4).hex()\n"
       "with open('" + log + "', 'a') as f: f.write('start %d %s\\n' % (os.getpid(), token))\n"
       "with open(out, 'wb') as f:\n"
       "    for i in range(" + std::to_string(kFakeChunks) + "):\n"
       "        head = ('%s %04d\\n' % (token, i)).encode()\n"
       "        f.write(head + b'x' * (" + std::to_string(kFakeChunk) + " - len(head)))\n"
       "        f.flush()\n"
       "        if i == 0:\n"
       "            r = os.open('" + release + "', os.O_RDONLY)\n"
       "            os.read(r, 1)\n");
  spit(dir + "/ffprobe",
       "#!/usr/bin/python3\n"
       "import sys\n"
       "data = open(sys.argv[-1], 'rb').read()\n"
       "n, size = " + std::to_string(kFakeChunks) + ", " + std::to_string(kFakeChunk) + "\n"
       "whole = len(data) == n * size and all(data[i*size:i*size+14] == data[:9] + ('%04d\\n' % i).encode() for i in range(n))\n"
       "print('" + std::to_string(duration) + "' if whole else '0.500000')\n");
  fs::permissions(dir + "/ffmpeg", fs::perms::owner_all);
  fs::permissions(dir + "/ffprobe", fs::perms::owner_all);
}

// The pid of every start the fake converter logged.
std::vector<pid_t> fakeStarts(const std::string& log) {
  std::vector<pid_t> out;
  std::istringstream in(slurp(log));
  std::string word, token;
  long pid;
  while (in >> word >> pid >> token) out.push_back(static_cast<pid_t>(pid));
  return out;
}

// Still running (an ended process not yet reaped counts as ended).
bool running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::string st = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = st.rfind(')');
  return close != std::string::npos && close + 2 < st.size() && st[close + 2] != 'Z';
}

// The output file of a job folder's converter ("" while there is none).
std::string converterOutput(const std::string& job) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(job, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.rfind("out", 0) == 0 && n.ends_with(".mp4")) return it->path().string();
  }
  return "";
}

}  // namespace

// Killed while ffmpeg converts the joined stream: the converter ends with
// the program instead of writing on, and the next start converts again into
// a file of its own, so the result is exactly what one whole run of the
// converter writes (and ffprobe finds the stream's playing time in it). A
// converter that wrote on would meet the next one's output: both go on once
// the release pipe has bytes.
TEST(StreamRestart, KilledDuringTheConversionTheResultIsOneWholeConversion) {
  const StreamMedia& media = streamMedia();
  if (!media.ok) GTEST_FAIL() << media.why;
  HttpTestServer srv;
  ServeOptions so;
  so.list = "clip.m3u8";
  std::string url = serveStream(srv, "/c", media.video[0], so);
  Program prog;
  std::string tools = prog.scratch("tools"), log = prog.scratch("ffmpeg.log"), release = prog.scratch("release");
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0) << std::strerror(errno);
  fakeTools(tools, log, release, media.video[0].duration);
  ASSERT_TRUE(prog.start());
  {
    auto got = prog.client().Get("/api/settings", prog.headers());
    ASSERT_TRUE(got && got->status == 200);
    json s = json::parse(got->body)["settings"];
    s["ffmpegPath"] = tools + "/ffmpeg";
    s["hlsToMp4"] = true;
    auto put = prog.client().Put("/api/settings", prog.headers(), s.dump(), "application/json");
    ASSERT_TRUE(put && put->status == 200) << (put ? put->body : "no answer");
  }
  std::string id = prog.add({{"url", url}, {"kind", "hls"}});
  ASSERT_FALSE(id.empty());
  std::string out;
  ASSERT_TRUE(eventually(
      [&] {
        std::string job = jobFolder(prog.out());
        out = job.empty() ? "" : converterOutput(job);
        std::error_code ec;
        return !out.empty() && fs::file_size(out, ec) >= kFakeChunk && !ec;
      },
      60s));
  prog.kill();
  ASSERT_EQ(prog.child().termSignal(), SIGKILL);
  auto starts = fakeStarts(log);
  ASSERT_EQ(starts.size(), 1u);
  struct EndStray {
    pid_t pid;
    ~EndStray() { ::kill(pid, SIGKILL); }
  } endStray{starts[0]};
  // It waits for the release: only the end of the program can end it now.
  EXPECT_TRUE(eventually([&] { return !running(starts[0]); }, 10s)) << "the converter outlived the program";
  // Open for reading and writing, so nothing waits for a reader; the bytes
  // stay in the pipe for the next converters while the test holds it.
  struct Pipe {
    int fd;
    ~Pipe() { if (fd >= 0) ::close(fd); }
  } releasePipe{::open(release.c_str(), O_RDWR | O_CLOEXEC)};
  ASSERT_GE(releasePipe.fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(releasePipe.fd, "gogo", 4), 4);

  ASSERT_TRUE(prog.start());
  json end = prog.waitEnd(id, 90s);
  ASSERT_EQ(Program::statusOf(end), "completed") << end.dump();
  EXPECT_EQ(end.value("fileName", ""), "clip.mp4");
  std::string got = slurp(end.value("path", ""));
  ASSERT_EQ(got.size(), static_cast<size_t>(kFakeChunks) * kFakeChunk) << "not the output of one whole run";
  std::string token = got.substr(0, 8);
  for (int i = 0; i < kFakeChunks; ++i) {
    char head[16];
    std::snprintf(head, sizeof head, "%s %04d\n", token.c_str(), i);
    ASSERT_EQ(got.compare(static_cast<size_t>(i) * kFakeChunk, 14, head), 0) << "chunk " << i << " of another run";
  }
  EXPECT_EQ(fakeStarts(log).size(), 2u);
  EXPECT_TRUE(jobFolder(prog.out()).empty());
  EXPECT_EQ(prog.quit(), 0);
}
