// A download's local stream address, read as a player reads it: byte ranges
// of a finished file, of a file still coming (waiting for its bytes, a
// connection sent to the place asked for), and the key that guards it.
#include <gtest/gtest.h>

#include <httplib.h>

#include <string>
#include <vector>

#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/stream_env.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;

namespace {

constexpr int64_t MiB = 1 << 20;

std::string addFrom(StreamEnv& env, const std::string& url, bool sequential, int conns = 1) {
  manager::AddRequest r;
  r.URL = url;
  r.Dir = env.f.downloads;
  r.Start = true;
  r.MaxConns = conns;
  r.Sequential = sequential;
  auto v = env.f.m->Add(r);
  EXPECT_TRUE(v) << (v ? "" : v.error().message());
  return v ? v->d.ID : "";
}

struct Got {
  int status = 0;
  httplib::Headers headers;
  std::string body;
  std::string header(const char* name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A GET of path with these headers; with upTo set, the body is read no
// further than that many bytes (a player that only wants the start).
Got get(StreamEnv& env, const std::string& path, httplib::Headers h = {}, size_t upTo = 0,
        const std::string& method = "GET") {
  auto c = env.client();
  Got g;
  if (method == "HEAD") {
    auto r = c.Head(path, h);
    if (!r) return g;
    g.status = r->status;
    g.headers = r->headers;
    return g;
  }
  auto r = c.Get(
      path, h,
      [&](const httplib::Response& res) {
        g.status = res.status;
        g.headers = res.headers;
        return true;
      },
      [&](const char* data, size_t n) {
        g.body.append(data, n);
        return upTo == 0 || g.body.size() < upTo;
      });
  if (upTo > 0 && g.body.size() > upTo) g.body.resize(upTo);
  if (!r && !(upTo > 0 && g.body.size() >= upTo)) g.status = 0;
  return g;
}

}  // namespace

// A finished file: every answer by its range and its key, as a table.
TEST(StreamAddress, FinishedFileAnswersByRangeAndKey) {
  HttpTestServer srv;
  const int64_t size = 1 * MiB + 123;
  Content content = Resource::pattern(size, 7);
  srv.add("/clip.mp4", content).contentType("video/mp4");
  StreamEnv env;
  ASSERT_TRUE(env.open());
  std::string id = addFrom(env, srv.url("/clip.mp4"), false);
  ASSERT_TRUE(env.f.waitStatus(id, "completed"));
  std::string path = env.streamPath(id);
  std::string key = path.substr(path.rfind('/') + 1);
  ASSERT_EQ(key.size(), 32u);
  std::string wrongKey = key;
  wrongKey[5] = wrongKey[5] == 'a' ? 'b' : 'a';
  std::string other = addFrom(env, srv.url("/clip.mp4"), false);
  std::string otherKey = env.streamPath(other).substr(path.rfind('/') + 1);
  EXPECT_NE(otherKey, key);
  const std::string total = std::to_string(size);

  struct Case {
    const char* name;
    std::string path;
    httplib::Headers headers;
    int status;
    std::string contentRange;  // "" none expected
    int64_t from, len;         // the body: content[from, from+len); len -1 no check
  };
  const std::string port = std::to_string(env.s->Port());
  std::vector<Case> cases = {
      {"whole", path, {}, 200, "", 0, size},
      {"range", path, {{"Range", "bytes=100-199"}}, 206, "bytes 100-199/" + total, 100, 100},
      {"open range", path, {{"Range", "bytes=1048576-"}}, 206, "bytes 1048576-" + std::to_string(size - 1) + "/" + total,
       1048576, size - 1048576},
      {"suffix", path, {{"Range", "bytes=-50"}}, 206,
       "bytes " + std::to_string(size - 50) + "-" + std::to_string(size - 1) + "/" + total, size - 50, 50},
      {"end past the file", path, {{"Range", "bytes=10-99999999"}}, 206,
       "bytes 10-" + std::to_string(size - 1) + "/" + total, 10, size - 10},
      {"start past the end", path, {{"Range", "bytes=" + total + "-"}}, 416, "bytes */" + total, 0, -1},
      {"several ranges read as none", path, {{"Range", "bytes=0-1,5-9"}}, 200, "", 0, size},
      {"own page's origin", path, {{"Origin", "http://127.0.0.1:" + port}, {"Range", "bytes=0-9"}}, 206,
       "bytes 0-9/" + total, 0, 10},
      {"foreign origin", path, {{"Origin", "https://example.com"}}, 403, "", 0, -1},
      {"other host", path, {{"Host", "example.com:" + port}}, 403, "", 0, -1},
      {"wrong key", "/stream/" + id + "/" + wrongKey, {}, 403, "", 0, -1},
      {"short key", "/stream/" + id + "/" + key.substr(0, 31), {}, 403, "", 0, -1},
      {"another download's key", "/stream/" + id + "/" + otherKey, {}, 403, "", 0, -1},
      {"no key", "/stream/" + id, {}, 404, "", 0, -1},
      {"unknown download", "/stream/000000000000/" + key, {}, 404, "", 0, -1},
      {"path after the key", path + "/../../state.json", {}, 404, "", 0, -1},
  };
  for (const auto& c : cases) {
    Got g = get(env, c.path, c.headers);
    EXPECT_EQ(g.status, c.status) << c.name << ": " << g.body.substr(0, 100);
    if (!c.contentRange.empty()) {
      EXPECT_EQ(g.header("Content-Range"), c.contentRange) << c.name;
    }
    EXPECT_EQ(g.header("Access-Control-Allow-Origin"), "") << c.name;
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(g.header("Accept-Ranges"), "bytes") << c.name;
      EXPECT_EQ(g.header("Content-Type"), "video/mp4") << c.name;
      EXPECT_EQ(g.header("Content-Length"), std::to_string(c.len)) << c.name;
    }
    if (c.len >= 0) {
      EXPECT_TRUE(g.body == content.read(c.from, c.len)) << c.name;
    }
  }
  Got head = get(env, path, {}, 0, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), total);
  EXPECT_TRUE(head.body.empty());

  // The key stays across a restart of the program, and goes with the download.
  env.close();
  ASSERT_TRUE(env.open());
  EXPECT_EQ(env.streamPath(id), path);
  EXPECT_EQ(get(env, path, {{"Range", "bytes=0-9"}}).status, 206);
  ASSERT_FALSE(env.f.m->Remove(id, false));
  EXPECT_EQ(get(env, path).status, 404);
  std::string again = addFrom(env, srv.url("/clip.mp4"), false);
  EXPECT_NE(env.streamPath(again).substr(path.rfind('/') + 1), key);
}

// A file still coming: a range written is served at once; a range far ahead
// takes the connection there, and its bytes are served as they come; with
// nothing coming the answer is "come back later".
TEST(StreamAddress, FileStillComingWaitsAndMovesAConnection) {
  HttpTestServer srv;
  const int64_t size = 16 * MiB;
  Content content = Resource::pattern(size, 8);
  // Every answer gives its first MiB and then holds: what is written is
  // known exactly, whatever the speed.
  Resource& res = srv.add("/film.mkv", content).etag("\"f1\"").stallAfter(1 * MiB, kForever);
  StreamEnv env;
  ASSERT_TRUE(env.open());
  std::string id = addFrom(env, srv.url("/film.mkv"), true);
  std::string path = env.streamPath(id);

  // The start: the first bytes are waited for, then served.
  Got start = get(env, path, {{"Range", "bytes=0-999"}});
  EXPECT_EQ(start.status, 206);
  EXPECT_EQ(start.header("Content-Range"), "bytes 0-999/" + std::to_string(size));
  EXPECT_EQ(start.header("Content-Type"), "video/x-matroska");
  EXPECT_TRUE(start.body == content.read(0, 1000));

  // A seek to 10 MiB: the one connection leaves the start for it.
  Got far = get(env, path, {{"Range", "bytes=10485760-"}}, 200000);
  EXPECT_EQ(far.status, 206);
  EXPECT_TRUE(far.body == content.read(10485760, 200000));
  auto ranges = srv.stats("/film.mkv").ranges;
  EXPECT_TRUE(std::find(ranges.begin(), ranges.end(), "bytes=10485760-16777215") != ranges.end() ||
              std::find(ranges.begin(), ranges.end(), "bytes=10485760-") != ranges.end())
      << ranges.back();

  // Paused: what the record keeps is served, the rest is not coming.
  ASSERT_FALSE(env.f.m->Pause(id));
  EXPECT_EQ(get(env, path, {{"Range", "bytes=10485760-10485859"}}).status, 206);
  Got later = get(env, path, {{"Range", "bytes=5242880-5242979"}});
  EXPECT_EQ(later.status, 503);
  EXPECT_EQ(later.header("Retry-After"), "5");
  res.release();
}

TEST(StreamAddress, BytesThatDoNotComeInTimeGetRetryAfter) {
  HttpTestServer srv;
  Content content = Resource::pattern(4 * MiB, 9);
  // Every answer holds right after its headers: nothing is ever written.
  Resource& res = srv.add("/song.mp3", content).stallAfter(0, kForever);
  StreamEnv env;
  env.wait = 300ms;
  ASSERT_TRUE(env.open());
  std::string id = addFrom(env, srv.url("/song.mp3"), true);
  ASSERT_TRUE(eventually([&] { return srv.stats("/song.mp3").active == 1; }));
  Got g = get(env, env.streamPath(id), {{"Range", "bytes=0-"}});
  EXPECT_EQ(g.status, 503);
  EXPECT_EQ(g.header("Retry-After"), "5");
  res.release();
}
