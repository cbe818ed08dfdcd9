// The real program against a misbehaving world: killed mid-download and
// restarted on the same data folder, a server that drops connections and
// refuses extra ones, a file that changes under a running download, a volume
// that fills up, and a burst of downloads watched by a busy poller, kept
// across a restart, that leaves no threads or descriptors behind.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "support/http_server.hpp"
#include "support/proc_census.hpp"
#include "support/process.hpp"
#include "support/tmpfs_mount.hpp"
#include "support/vtl_home.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// One data folder the program is started on again and again (each start on a
// fresh port, so a killed predecessor's socket never gets in the way).
class Program {
 public:
  Program() : out_(home_.root.file("out")) {}

  const std::string& out() const { return out_; }
  const std::string& data() const { return home_.data; }
  // A path in the test's own folder (next to data and out).
  std::string scratch(const std::string& name) const { return home_.root.file(name); }

  // Starts the program and waits until its API answers with the token.
  ::testing::AssertionResult start() {
    home_.port = freePort();
    child_ = std::make_unique<Child>(VTL_BINARY, home_.argsOnPort({}), home_.env(), home_.root.path());
    bool up = eventually(
        [&] {
          if (!child_->running()) return false;
          try {
            token_ = json::parse(slurp(home_.data + "/config.json")).value("uiToken", "");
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
    httplib::Client c("127.0.0.1", home_.port);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(10, 0);
    return c;
  }
  httplib::Headers headers() const { return {{"X-VTL-Token", token_}}; }

  // Adds a started download into dir (out() when empty); "" on failure (with
  // a test failure recorded).
  std::string add(const std::string& url, int maxConns, const std::string& dir = "") {
    json body{{"url", url}, {"dir", dir.empty() ? out_ : dir}, {"start", true}};
    if (maxConns > 0) body["maxConns"] = maxConns;
    auto r = client().Post("/api/downloads", headers(), body.dump(), "application/json");
    if (!r || r->status != 200) {
      ADD_FAILURE() << "add failed: " << (r ? r->body : "no answer");
      return "";
    }
    return json::parse(r->body)["download"].value("id", "");
  }

  // Runs an item action ("start", "pause", ...); true when the API took it.
  bool action(const std::string& id, const std::string& what) const {
    auto r = client().Post("/api/downloads/" + id + "/" + what, headers(), "{}", "application/json");
    if (!r || r->status != 200) {
      ADD_FAILURE() << what << " failed: " << (r ? std::to_string(r->status) + " " + r->body : "no answer");
      return false;
    }
    return true;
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
  VtlHome home_;  // a fresh port for each start
  std::string out_;
  std::string token_;
  std::unique_ptr<Child> child_;
};

std::string statusOf(const json& v) { return v.is_object() ? v.value("status", "") : ""; }

}  // namespace

// Killed five times at fixed pseudo-random moments and restarted on the same
// data folder, a 16-connection download still ends with the exact file, and
// the server never sends much more than the file plus what each kill loses:
// bytes received since the last journal on every connection at the throttled
// rate. The program journals every 4 s of its tick loop (the default, which
// the command line keeps) and claims only bytes flushed to disk; a second of
// slack covers that flush, the state write and the bytes in flight.
TEST(Faults, KilledAndRestartedFiveTimesStillCompletesExactly) {
  constexpr int64_t kSize = 200 << 20;
  constexpr int kConns = 16, kKills = 5;
  // Per connection: 16 give 8 MiB/s. Each run is killed 1.5-5.5 s after its
  // API answers, well within 8 s of its start, so it journals at most once:
  // the five runs keep at most 5 x 4 s x 8 MiB = 160 MiB, and the file
  // outlasts the kills however fast the machine is.
  constexpr int64_t kRate = 512 << 10;
  constexpr auto kJournalEvery = 4s, kSlack = 1s;
  constexpr int64_t kLostPerKill = kConns * kRate * std::chrono::seconds(kJournalEvery + kSlack).count();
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

  json end = prog.waitEnd(id, 90s);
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

// Which answer meets the full volume: one with a length, refused by the free
// space check before anything is written, and one without, whose writes fail
// once the volume is full.
struct FullDiskCase {
  const char* name;
  bool knownSize;
};
void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

class FaultsFullDisk : public ::testing::TestWithParam<FullDiskCase> {};

// A download into a nearly full volume stops with "nospace" and the program
// carries on: its API answers, a download elsewhere completes, the state file
// stays valid and keeps the failed one. Once there is room again, starting it
// through the API gives the exact file.
TEST_P(FaultsFullDisk, StopsWithNoSpaceAndCompletesOnceThereIsRoom) {
  constexpr int64_t kSize = 3 << 20;
  const Content body = Resource::pattern(kSize, 21), small = Resource::pattern(300 << 10, 22);
  HttpTestServer web;
  auto& res = web.add("/wide.bin", body).etag("\"w1\"");
  if (!GetParam().knownSize) res.chunked(true).ignoreRanges(true);  // 200, no length, no ranges
  web.add("/small.bin", small).etag("\"s1\"");

  Program prog;
  TmpfsMount vol(prog.scratch("vol"), "6m");
  if (!vol.ok()) GTEST_SKIP() << vol.why();
  // 5 of the 6 MiB taken: the 3 MiB file cannot fit, but it does once the
  // filler goes, even next to a partial file left by the failed attempt.
  spit(vol.file("filler.bin"), std::string(5 << 20, 'x'));
  ASSERT_TRUE(exists(vol.file("filler.bin")));

  ASSERT_TRUE(prog.start());
  std::string id = prog.add(web.url("/wide.bin"), 4, vol.path());
  ASSERT_FALSE(id.empty());
  json end = prog.waitEnd(id, 30s);
  ASSERT_EQ(statusOf(end), "error") << end.dump();
  EXPECT_EQ(end.value("errCode", ""), "nospace") << end.dump();
  // The up-front check writes nothing; without a length the writes stop at
  // what the volume can spare, and the part file, of no use to a download
  // that cannot resume, is freed.
  EXPECT_EQ(end.value("done", int64_t{0}), 0) << end.dump();
  if (!GetParam().knownSize) {
    EXPECT_NE(end.value("err", "").find("can spare"), std::string::npos) << end.dump();
  }
  for (const auto& e : std::filesystem::directory_iterator(vol.path()))
    EXPECT_EQ(e.path().filename().string(), "filler.bin") << "left on the full volume";

  // Still serving: another download into a folder with room completes.
  std::string other = prog.add(web.url("/small.bin"), 0);
  ASSERT_FALSE(other.empty());
  json otherEnd = prog.waitEnd(other, 30s);
  ASSERT_EQ(statusOf(otherEnd), "completed") << otherEnd.dump();
  EXPECT_TRUE(fileMatches(otherEnd.value("path", ""), small));

  // The state file (first written a moment after a change, then replaced
  // whole) is valid JSON at every read and soon records the failure.
  int unreadable = 0;
  json saved;
  bool recorded = eventually(
      [&] {
        std::string path = prog.data() + "/state.json";
        if (!exists(path)) return false;
        try {
          json state = json::parse(slurp(path));
          for (const auto& d : state.at("downloads"))
            if (d.value("id", "") == id) saved = d;
        } catch (const json::exception&) {
          ++unreadable;
          return false;
        }
        return saved.is_object() && saved.value("errCode", "") == "nospace";
      },
      10s);
  EXPECT_TRUE(recorded) << saved.dump();
  EXPECT_EQ(unreadable, 0);

  ASSERT_EQ(::unlink(vol.file("filler.bin").c_str()), 0);
  ASSERT_TRUE(prog.action(id, "start"));
  eventually([&] { return statusOf(prog.item(id)) != "error"; }, 5s);
  end = prog.waitEnd(id, 30s);
  ASSERT_EQ(statusOf(end), "completed") << end.dump();
  EXPECT_TRUE(fileMatches(end.value("path", ""), body));
  EXPECT_EQ(prog.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultsFullDisk,
                         ::testing::Values(FullDiskCase{"KnownSize", true}, FullDiskCase{"UnknownSize", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Three hundred small downloads added through the API at once while a client
// polls the state 20 times a second: all complete with the right bytes, a
// restart still lists them completed, and once the burst is over the program
// is back to the threads and descriptors it had before it.
TEST(Faults, ThreeHundredDownloadsUnderBusyPollingLeaveNothingBehindAndSurviveARestart) {
  constexpr int kCount = 300, kAdders = 8;
  auto content = [](int i) { return Resource::pattern(20000 + i * 97, i); };
  HttpTestServer web;
  // Every answer waits before its body until the poller has been at it a
  // while, so the polls surely meet the whole burst however fast it runs.
  for (int i = 0; i < kCount; ++i) web.add("/f" + std::to_string(i) + ".bin", content(i)).stallAfter(0);

  Program prog;
  ASSERT_TRUE(prog.start());
  pid_t pid = prog.child().pid();
  // Idle: what the program holds once start-up has settled (two equal looks
  // in a row), before any download or poller exists.
  ProcCensus idle;
  ASSERT_TRUE(settledCensus(pid, idle)) << "the idle program never settled: " << describe(idle);
  ASSERT_GT(idle.fds, 0);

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
  for (int t = 0; t < kAdders; ++t)
    adders.emplace_back([&, t] {
      for (int i = t; i < kCount; i += kAdders) ids[i] = prog.add(web.url("/f" + std::to_string(i) + ".bin"), 0);
    });
  for (auto& a : adders) a.join();
  ASSERT_TRUE(eventually([&] { return polls.load() >= 10; })) << "the poller did not get going";
  for (int i = 0; i < kCount; ++i) web.at("/f" + std::to_string(i) + ".bin").release();

  auto allCompleted = [&](const std::map<std::string, json>& m) {
    for (const auto& id : ids) {
      auto it = m.find(id);
      if (it == m.end() || statusOf(it->second) != "completed") return false;
    }
    return true;
  };
  bool done = eventually([&] { return allCompleted(prog.items()); }, 60s);
  stop = true;
  poller.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(badPolls.load(), 0);
  std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), size_t{kCount});
  auto before = prog.items();
  for (int i = 0; i < kCount; ++i) EXPECT_TRUE(fileMatches(before[ids[i]].value("path", ""), content(i))) << i;

  // Every thread ends and every file closes. The one allowance: connections
  // parked in the transport's idle pool (at most 64 per host), each a socket
  // to the server plus the wake-up pair of the handle that holds it. The pool
  // closes them after a minute of idleness, longer than this test waits.
  constexpr int kFdsPerParked = 3, kMaxParkedPerHost = 64;
  auto withoutSockets = [](std::map<std::string, int> kinds) {
    kinds.erase("socket");
    kinds.erase("anon_inode:[eventfd]");
    return kinds;
  };
  ProcCensus after;
  bool settled = eventually(
      [&] {
        after = census(pid, web.port());
        return after.threads == idle.threads && withoutSockets(after.kinds) == withoutSockets(idle.kinds) &&
               after.fds - idle.fds <= kFdsPerParked * after.tcpToPort && after.tcpToPort <= kMaxParkedPerHost;
      },
      20s);
  RecordProperty("parked", after.tcpToPort);
  EXPECT_TRUE(settled) << "idle: " << describe(idle) << "\nafter: " << describe(after);
  ASSERT_EQ(prog.quit(), 0);

  ASSERT_TRUE(prog.start());
  auto restarted = prog.items();
  EXPECT_TRUE(allCompleted(restarted));
  for (int i = 0; i < kCount; ++i)
    EXPECT_EQ(restarted[ids[i]].value("path", ""), before[ids[i]].value("path", "")) << i;
  EXPECT_EQ(prog.quit(), 0);
}
