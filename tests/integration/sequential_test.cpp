// Front-to-back downloads: the order of the connections' ranges, the switch
// in add, update and the view, and the default by file type.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/manager/views_json.hpp"
#include "support/http_server.hpp"
#include "support/manager_fixture.hpp"
#include "support/process.hpp"
#include "support/segrun_env.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;
using vtl::model::Download;

namespace {

const std::string kID = "aaaaaaaaaaaa";
constexpr int64_t MiB = 1 << 20;

// The first byte each request asked for ("bytes=a-b" / "bytes=a-"; 0 for none).
std::vector<int64_t> rangeStarts(const ResourceStats& st) {
  std::vector<int64_t> out;
  for (const auto& r : st.ranges) {
    if (r.rfind("bytes=", 0) != 0) {
      out.push_back(0);
      continue;
    }
    out.push_back(std::stoll(r.substr(6, r.find('-') - 6)));
  }
  return out;
}

SegRecord rec(bool sequential) {
  SegRecord r;
  r.path = "/f.bin";
  r.fileName = "f.bin";
  r.maxConns = 4;
  if (sequential) r.extra = R"({"sequential":true})";
  return r;
}

// Every answer stops after 64 KiB until released, so the four connections
// are all open at once, each at the start of its range, whatever the speed.
void firstRanges(bool sequential, std::vector<int64_t>& starts, bool& complete, int64_t size = 64 * MiB) {
  SegEnv env;
  Content content = Resource::pattern(size, 3);
  Resource& res = env.srv.add("/f.bin", content).etag("\"s1\"").stallAfter(64 << 10, kForever);
  ASSERT_TRUE(env.open({rec(sequential)}));
  ASSERT_FALSE(env.startViaManager(kID));
  ASSERT_TRUE(eventually([&] { return env.srv.stats("/f.bin").active == 4; }));
  starts = rangeStarts(env.srv.stats("/f.bin"));
  res.release();
  ASSERT_TRUE(env.waitIdle(kID));
  Download d = env.rec(kID);
  complete = d.Status == "completed" && sha256File(env.finalPath(kID)) == sha256Of(content);
}

}  // namespace

// The first connections take the start of the file one after the other; a
// plain download spreads them over the whole file.
TEST(Sequential, FirstConnectionsTakeTheStartOfTheFile) {
  std::vector<int64_t> starts;
  bool complete = false;
  firstRanges(true, starts, complete);
  ASSERT_EQ(starts.size(), 4u);
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts.front(), 0);
  // Four windows of at most 4 MiB each from byte 0 (a window before any
  // speed is known), in a file of 64 MiB.
  EXPECT_LT(starts.back(), 16 * MiB) << starts[1] << " " << starts[2] << " " << starts[3];
  for (size_t i = 1; i < starts.size(); i++) EXPECT_GT(starts[i], starts[i - 1]);
  EXPECT_TRUE(complete);

  // The same download in the usual order halves the largest range.
  firstRanges(false, starts, complete);
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_GE(*std::max_element(starts.begin(), starts.end()), 32 * MiB);
  EXPECT_TRUE(complete);
}

// With little left, a window is no longer than half a connection's share of
// it, so that the connections end together: four connections on 16 MiB take
// 2 MiB each from the start, not the first window's 4 MiB (which left the
// last connection a long range alone at the end, a quarter slower on a
// server capped per connection).
TEST(Sequential, WindowsShrinkToTheShareOfWhatIsLeft) {
  std::vector<int64_t> starts;
  bool complete = false;
  firstRanges(true, starts, complete, 16 * MiB);
  ASSERT_EQ(starts.size(), 4u);
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts.front(), 0);
  EXPECT_LT(starts.back(), 7 * MiB) << starts[1] << " " << starts[2] << " " << starts[3];
  EXPECT_TRUE(complete);
}

// The switch is part of the add request, the update and the view; new
// video and sound files take the setting's default, other files never do.
TEST(Sequential, AddUpdateViewAndDefaultByFileType) {
  ManagerFixture f;
  ASSERT_TRUE(f.open());
  auto add = [&](const std::string& url, std::optional<bool> seq) {
    vtl::manager::AddRequest r;
    r.URL = url;
    r.Sequential = seq;
    auto v = f.m->Add(r);
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    return v ? v->d : Download{};
  };
  auto viewed = [&](const std::string& id) {
    auto v = f.m->ViewOf(id);
    EXPECT_TRUE(v);
    return v ? vtl::manager::viewJson(*v) : vtl::base::Json();
  };

  // The setting off (its default): nothing is sequential unless asked.
  EXPECT_FALSE(add("http://127.0.0.1:9/a.mp4", std::nullopt).Sequential);
  Download asked = add("http://127.0.0.1:9/b.zip", true);
  EXPECT_TRUE(asked.Sequential);
  EXPECT_EQ(viewed(asked.ID).value("sequential", false), true);

  auto s = vtl::model::cloneSettings(*f.m->settings());
  s.SequentialMedia = true;
  ASSERT_FALSE(f.m->SetSettings(s));
  struct Case {
    const char* url;
    std::optional<bool> asked;
    bool want;
  };
  for (const Case& c : {Case{"http://127.0.0.1:9/film.mkv", std::nullopt, true},
                        Case{"http://127.0.0.1:9/song.mp3", std::nullopt, true},
                        Case{"http://127.0.0.1:9/setup.zip", std::nullopt, false},
                        Case{"http://127.0.0.1:9/film2.mp4", false, false},
                        Case{"ftp://127.0.0.1:9/clip.webm", std::nullopt, true}}) {
    Download d = add(c.url, c.asked);
    EXPECT_EQ(d.Sequential, c.want) << c.url;
    EXPECT_EQ(viewed(d.ID).contains("sequential"), c.want) << c.url;
  }

  // The update turns it off and on; the state file keeps it.
  vtl::manager::Patch off;
  off.Sequential = false;
  ASSERT_FALSE(f.m->Update(asked.ID, off));
  EXPECT_FALSE(f.m->Get(asked.ID)->Sequential);
  vtl::manager::Patch on;
  on.Sequential = true;
  ASSERT_FALSE(f.m->Update(asked.ID, on));
  f.close();
  ASSERT_TRUE(f.open());
  EXPECT_TRUE(f.m->Get(asked.ID)->Sequential);
}
