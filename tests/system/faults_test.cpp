// The real program against a misbehaving world: killed mid-download and
// restarted on the same data folder, a server that drops connections and
// refuses extra ones, a file that changes under a running download, and a
// burst of downloads watched by a busy poller and kept across a restart.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "support/api_env.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// One data folder the program is started on again and again (each start on a
// fresh port, so a killed predecessor's socket never gets in the way).
class Program {
 public:
  Program() : data_(root_.file("data")), out_(root_.file("out")) {}

  const std::string& out() const { return out_; }
  const std::string& data() const { return data_; }

  // Starts the program and waits until its API answers with the token.
  ::testing::AssertionResult start() {
    port_ = freePort();
    std::vector<std::string> env{"HOME=" + root_.path(), "XDG_CONFIG_HOME=" + root_.file("config"),
                                 "XDG_DATA_HOME=" + root_.file("share"), "VTL_DATA_DIR="};
    child_ = std::make_unique<Child>(VTL_BINARY, std::vector<std::string>{"--data-dir", data_, "--no-ui", "--port",
                                                                          std::to_string(port_)},
                                     env, root_.path());
    bool up = eventually(
        [&] {
          if (!child_->running()) return false;
          try {
            token_ = json::parse(slurp(data_ + "/config.json")).value("uiToken", "");
          } catch (const json::exception&) {
            return false;
          }
          auto r = client().Get("/api/state?since=0", headers());
          return r && r->status == 200;
        },
        30s);
    if (!up) return ::testing::AssertionFailure() << "program did not come up: " << child_->err();
    return ::testing::AssertionSuccess();
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(10, 0);
    return c;
  }
  httplib::Headers headers() const { return {{"X-VTL-Token", token_}}; }

  // Adds a started download; "" on failure (with a test failure recorded).
  std::string add(const std::string& url, int maxConns) {
    json body{{"url", url}, {"dir", out_}, {"start", true}};
    if (maxConns > 0) body["maxConns"] = maxConns;
    auto r = client().Post("/api/downloads", headers(), body.dump(), "application/json");
    if (!r || r->status != 200) {
      ADD_FAILURE() << "add failed: " << (r ? r->body : "no answer");
      return "";
    }
    return json::parse(r->body)["download"].value("id", "");
  }

  // The current view of every download by id (empty when the API is down).
  std::map<std::string, json> items() const {
    std::map<std::string, json> m;
    auto r = client().Get("/api/state?since=0", headers());
    if (!r || r->status != 200) return m;
    try {
      json state = json::parse(r->body);
      for (const auto& it : state["items"]) m[it.value("id", "")] = it;
    } catch (const json::exception&) {
    }
    return m;
  }
  json item(const std::string& id) const {
    auto m = items();
    auto it = m.find(id);
    return it == m.end() ? json() : it->second;
  }

  // Waits until the download is in a terminal state ("completed" or "error").
  json waitEnd(const std::string& id, std::chrono::milliseconds limit) const {
    json last;
    eventually(
        [&] {
          last = item(id);
          std::string st = last.is_object() ? last.value("status", "") : "";
          return st == "completed" || st == "error";
        },
        limit);
    return last;
  }

  void kill() {
    child_->signal(SIGKILL);
    child_->wait(10s);
  }
  int quit() {
    child_->signal(SIGTERM);
    return child_->wait(30s);
  }
  Child& child() { return *child_; }

 private:
  TempDir root_;
  std::string data_, out_;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<Child> child_;
};

std::string statusOf(const json& v) { return v.is_object() ? v.value("status", "") : ""; }

}  // namespace

// Killed five times at fixed pseudo-random moments and restarted on the same
// data folder, a 16-connection download still ends with the exact file, and
// the server never sends much more than the file plus what each kill loses:
// bytes received since the last journal (at most every 4 s, plus a second of
// slack for the flush and the kill) on every connection at the throttled rate.
TEST(Faults, KilledAndRestartedFiveTimesStillCompletesExactly) {
  constexpr int64_t kSize = 64 << 20;
  // Per connection; 16 connections give 3 MiB/s, so one run journals at most
  // about 12 MiB and the file outlasts the five kills.
  constexpr int64_t kRate = 192 << 10;
  constexpr int kConns = 16, kKills = 5;
  constexpr int64_t kLostPerKill = kConns * kRate * (4 + 1);
  HttpTestServer web;
  web.add("/big.bin", Resource::pattern(kSize, 11)).etag("\"big1\"").bytesPerSecond(kRate);

  Program prog;
  ASSERT_TRUE(prog.start());
  std::string id = prog.add(web.url("/big.bin"), kConns);
  ASSERT_FALSE(id.empty());

  std::mt19937 rng(20261220);
  std::uniform_int_distribution<int> moment(1500, 5500);  // ms after the API is up
  int kills = 0;
  for (; kills < kKills; ++kills) {
    auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(moment(rng));
    bool done = false;
    while (std::chrono::steady_clock::now() < at && !done) {
      done = statusOf(prog.item(id)) == "completed";
      std::this_thread::sleep_for(50ms);
    }
    if (done) break;
    prog.kill();
    ASSERT_EQ(prog.child().termSignal(), SIGKILL);
    ASSERT_TRUE(prog.start());
  }
  EXPECT_EQ(kills, kKills) << "the download ended too early to be interrupted";

  json end = prog.waitEnd(id, 45s);
  ASSERT_EQ(statusOf(end), "completed") << end.dump();
  EXPECT_TRUE(fileMatches(end.value("path", ""), Resource::pattern(kSize, 11)));
  int64_t sent = web.stats("/big.bin").bodyBytes;
  RecordProperty("kills", kills);
  RecordProperty("bodyBytes", std::to_string(sent));
  EXPECT_GE(sent, kSize);
  EXPECT_LE(sent, kSize + kills * kLostPerKill) << "kills: " << kills;
  EXPECT_EQ(prog.quit(), 0);
}

// Connections dropped at random mid-body and 503 answers past six at once:
// the download gets through with the exact bytes.
TEST(Faults, DroppedAndRefusedConnectionsStillGiveTheExactFile) {
  constexpr int64_t kSize = 12 << 20;
  HttpTestServer web;
  web.add("/flaky.bin", Resource::pattern(kSize, 5))
      .etag("\"f1\"")
      .bytesPerSecond(1 << 20)
      .dropRandomly(0.05, 48)  // this seed drops three of the first eight answers
      .limitConcurrency(6, 503);

  Program prog;
  ASSERT_TRUE(prog.start());
  std::string id = prog.add(web.url("/flaky.bin"), 16);
  ASSERT_FALSE(id.empty());
  json end = prog.waitEnd(id, 45s);
  ASSERT_EQ(statusOf(end), "completed") << end.dump();
  EXPECT_TRUE(fileMatches(end.value("path", ""), Resource::pattern(kSize, 5)));
  auto st = web.stats("/flaky.bin");
  RecordProperty("requests", std::to_string(st.requests));
  RecordProperty("refused", std::to_string(st.statuses[503]));
  RecordProperty("bodyBytes", std::to_string(st.bodyBytes));
  EXPECT_GT(st.statuses[503], 0);
  EXPECT_LE(st.maxActive, 7);  // the 503 refusals are counted while being answered
  EXPECT_EQ(prog.quit(), 0);
}

// The file is replaced on the server (new ETag) while the download runs: the
// result is never a mix of both versions.
TEST(Faults, FileChangedMidDownloadIsNeverMixed) {
  constexpr int64_t kSize = 24 << 20;
  HttpTestServer web;
  auto& res = web.add("/moving.bin", Resource::pattern(kSize, 1)).etag("\"old\"").bytesPerSecond(512 << 10);

  Program prog;
  ASSERT_TRUE(prog.start());
  std::string id = prog.add(web.url("/moving.bin"), 8);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return prog.item(id).value("done", int64_t{0}) >= kSize / 6; }, 30s))
      << prog.item(id).dump();
  // Answers already under way keep the old bytes, so cut them: every
  // connection has to ask again and meets the new version.
  res.change(Resource::pattern(kSize, 2), "\"new\"");
  web.dropConnections();

  json end = prog.waitEnd(id, 45s);
  std::string status = statusOf(end);
  RecordProperty("end", status + " " + end.value("errCode", ""));
  if (status == "error") {
    EXPECT_EQ(end.value("errCode", ""), "changed") << end.dump();
  } else {
    ASSERT_EQ(status, "completed") << end.dump();
    EXPECT_TRUE(fileMatches(end.value("path", ""), Resource::pattern(kSize, 2)))
        << "a completed download must hold the new file exactly (all old bytes: "
        << fileMatches(end.value("path", ""), Resource::pattern(kSize, 1)) << ")";
  }
  EXPECT_EQ(prog.quit(), 0);
}

// A hundred small downloads added at once while a client polls the state 20
// times a second: all complete, and a restart still lists them completed.
TEST(Faults, HundredDownloadsUnderBusyPollingSurviveARestart) {
  constexpr int kCount = 100;
  HttpTestServer web;
  for (int i = 0; i < kCount; ++i) web.add("/f" + std::to_string(i) + ".bin", Resource::pattern(20000 + i * 97, i));

  Program prog;
  ASSERT_TRUE(prog.start());
  std::atomic<bool> stop{false};
  std::atomic<int> polls{0}, badPolls{0};
  std::thread poller([&] {
    auto c = prog.client();
    uint64_t rev = 0;
    while (!stop) {
      auto r = c.Get("/api/state?since=" + std::to_string(rev), prog.headers());
      if (r && r->status == 200) {
        try {
          rev = json::parse(r->body).value("rev", rev);
        } catch (const json::exception&) {
          ++badPolls;
        }
      } else {
        ++badPolls;
      }
      ++polls;
      std::this_thread::sleep_for(50ms);
    }
  });

  std::vector<std::thread> adders;
  std::vector<std::string> ids(kCount);
  for (int t = 0; t < 4; ++t)
    adders.emplace_back([&, t] {
      for (int i = t; i < kCount; i += 4) ids[i] = prog.add(web.url("/f" + std::to_string(i) + ".bin"), 0);
    });
  for (auto& a : adders) a.join();

  auto allCompleted = [&](const std::map<std::string, json>& m) {
    for (const auto& id : ids) {
      auto it = m.find(id);
      if (it == m.end() || statusOf(it->second) != "completed") return false;
    }
    return true;
  };
  bool done = eventually([&] { return allCompleted(prog.items()); }, 45s);
  stop = true;
  poller.join();
  ASSERT_TRUE(done);
  EXPECT_GT(polls.load(), 5);
  EXPECT_EQ(badPolls.load(), 0);
  std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), size_t{kCount});
  auto before = prog.items();
  for (int i = 0; i < kCount; ++i)
    EXPECT_TRUE(fileMatches(before[ids[i]].value("path", ""), Resource::pattern(20000 + i * 97, i))) << i;
  ASSERT_EQ(prog.quit(), 0);

  ASSERT_TRUE(prog.start());
  EXPECT_TRUE(allCompleted(prog.items()));
  EXPECT_EQ(prog.quit(), 0);
}
