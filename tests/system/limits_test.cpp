// The real program at the edge of its resources: few open files allowed, and
// a thousand downloads started at once. Every download completes; open files,
// threads and memory stay bounded and come back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/http_server.hpp"
#include "support/proc_census.hpp"
#include "support/process.hpp"
#include "support/vtl_program.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The soft limit of open files of a process, from /proc (0 when unknown).
std::uint64_t softOpenFiles(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(14));
    std::string soft;
    words >> soft;
    return soft == "unlimited" ? UINT64_MAX : std::stoull(soft);
  }
  return 0;
}

std::uint64_t ownHardLimit() {
  struct rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_max == RLIM_INFINITY ? 1u << 20 : rl.rlim_max;
}

// Adds every address, started, through one batch.
std::vector<std::string> addAll(const Program& prog, const json& urls) {
  json a = prog.call("POST", "/api/batch/add", {{"urls", urls}, {"dir", prog.out()}, {"start", true}});
  std::vector<std::string> ids;
  if (!a.is_object()) return ids;
  for (const auto& [id, v] : prog.items()) ids.push_back(id);
  return ids;
}

bool allCompleted(const Program& prog, size_t n, std::string* why = nullptr) {
  auto items = prog.items();
  size_t done = 0;
  for (const auto& [id, v] : items) {
    if (Program::statusOf(v) == "completed") ++done;
    else if (why && Program::statusOf(v) == "error") *why = v.dump();
  }
  return items.size() == n && done == n;
}

struct FilesCase {
  const char* name;
  bool hardToo;  // the hard limit is 256 as well: nothing to raise
};
void PrintTo(const FilesCase& c, std::ostream* os) { *os << c.name; }

class LimitsOpenFiles : public ::testing::TestWithParam<FilesCase> {};

}  // namespace

// 256 open files, the default soft limit of the macOS target, and twenty
// downloads of sixteen connections each (every answer waits a moment before
// its body, so all connections are open at once). The program raises the
// soft limit to the hard one when it may; when it may not, it shares the
// descriptors it has. Either way every download completes, and a shortage of
// descriptors is never a fatal "disk" or "folder" error.
TEST_P(LimitsOpenFiles, TwentyDownloadsOfSixteenConnectionsAllComplete) {
  constexpr int kCount = 20, kConns = 16;
  constexpr int64_t kSize = 8 << 20;
  std::uint64_t hard = GetParam().hardToo ? 256 : ownHardLimit();
  if (hard < 256) GTEST_SKIP() << "the test's own hard limit is below 256";
  HttpTestServer web;
  json urls = json::array();
  for (int i = 0; i < kCount; ++i) {
    std::string path = "/f" + std::to_string(i) + ".bin";
    web.add(path, Resource::pattern(kSize, 60 + i)).etag("\"e\"").stallAfter(0, 1500ms);
    urls.push_back(web.url(path));
  }
  Program prog;
  prog.launchVia({"/usr/bin/prlimit", "--nofile=256:" + std::to_string(hard), "--"});
  ASSERT_TRUE(prog.start());
  std::uint64_t soft = softOpenFiles(prog.child().pid());
  EXPECT_EQ(soft, hard) << "the soft limit was not raised to the hard one";

  // Each download asks for sixteen connections.
  json s = prog.call("GET", "/api/settings");
  ASSERT_TRUE(s.is_object());
  json settings = s["settings"];
  settings["maxConns"] = kConns;
  ASSERT_FALSE(prog.call("PUT", "/api/settings", settings).is_null());
  ASSERT_EQ(addAll(prog, urls).size(), size_t{kCount});

  std::string failed;
  bool done = eventually([&] { return allCompleted(prog, kCount, &failed); }, 120s, 200ms);
  EXPECT_TRUE(done) << "still failing: " << failed;
  for (const auto& [id, v] : prog.items()) {
    EXPECT_NE(v.value("errCode", ""), "disk") << v.dump();
    EXPECT_NE(v.value("errCode", ""), "folder") << v.dump();
    std::string name = v.value("fileName", "");
    int i = std::stoi(name.substr(1));
    EXPECT_TRUE(fileMatches(v.value("path", ""), Resource::pattern(kSize, 60 + i))) << name;
  }
  RecordProperty("maxOpenServerConnections", web.stats().maxOpenConnections);
  EXPECT_EQ(prog.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Limits, LimitsOpenFiles,
                         ::testing::Values(FilesCase{"SoftLimit256", false}, FilesCase{"HardLimit256", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A thousand downloads started at once (every answer waits half a second
// before its body, so they all want a connection at the same time): they
// share a bounded number of connections, waiting in turn, and all complete.
// Threads and descriptors stay within what that budget can hold, and once
// the burst is over the program gives back its threads, its descriptors
// (but for connections parked in the idle pool) and, in a build without the
// address sanitizer (whose allocator keeps freed memory on purpose), the
// memory it took.
TEST(Limits, AThousandStartedDownloadsCompleteWithinBoundedThreadsAndDescriptors) {
  constexpr int kCount = 1000;
  constexpr int kBudget = 256;  // the default under a generous open-file limit
  // A thread per slot for a run and one per connection, and a few dozen of
  // the program's own (the API, the loops, events being delivered); per slot
  // at most 3 descriptors in use, 3 parked, 1 part file.
  constexpr int kMaxThreads = 2 * kBudget + 96, kMaxFds = 7 * kBudget + 96;
  auto content = [](int i) { return Resource::pattern(96 * 1024 + i * 61, 100 + i); };
  HttpTestServer web;
  json urls = json::array();
  for (int i = 0; i < kCount; ++i) {
    std::string path = "/d" + std::to_string(i) + ".bin";
    web.add(path, content(i)).etag("\"d\"").stallAfter(0, 500ms);
    urls.push_back(web.url(path));
  }
  Program prog;
  ASSERT_TRUE(prog.start());
  pid_t pid = prog.child().pid();
  // What is counted is the downloads' own: no desktop notice for each of the
  // thousand (each would start a process).
  json s = prog.call("GET", "/api/settings");
  ASSERT_TRUE(s.is_object());
  json settings = s["settings"];
  settings["notify"] = false;
  settings["completeDialog"] = false;
  ASSERT_FALSE(prog.call("PUT", "/api/settings", settings).is_null());
  ProcCensus idle;
  ASSERT_TRUE(settledCensus(pid, idle)) << "the idle program never settled: " << describe(idle);

  // Added waiting, then all started by one bulk action: a burst.
  ASSERT_TRUE(prog.call("POST", "/api/batch/add", {{"urls", urls}, {"dir", prog.out()}}).is_object());
  json ids = json::array();
  for (const auto& [id, v] : prog.items()) ids.push_back(id);
  ASSERT_EQ(ids.size(), size_t{kCount});
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(prog.call("POST", "/api/bulk", {{"ids", ids}, {"action", "start"}}).is_object());
  // Looked at often, while the (costly) list of a thousand is asked for
  // only once a second.
  ProcCensus peak;
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching) {
      // Connections counted on the program's side: the server, paused
      // before each body, notices a closed connection only when it goes on.
      ProcCensus c = census(pid, web.port());
      peak.threads = std::max(peak.threads, c.threads);
      peak.fds = std::max(peak.fds, c.fds);
      peak.rssKiB = std::max(peak.rssKiB, c.rssKiB);
      peak.tcpToPort = std::max(peak.tcpToPort, c.tcpToPort);
      std::this_thread::sleep_for(20ms);
    }
  });
  bool done = eventually([&] { return allCompleted(prog, kCount); }, 180s, 1s);
  watching = false;
  watcher.join();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  RecordProperty("seconds", std::to_string(took.count() / 1000.0));
  RecordProperty("peak", describe(peak) + " rss " + std::to_string(peak.rssKiB) + " KiB");
  ASSERT_TRUE(done) << "not all completed";
  EXPECT_LE(peak.threads, kMaxThreads) << describe(peak);
  EXPECT_LE(peak.fds, kMaxFds) << describe(peak);
  EXPECT_LE(peak.tcpToPort, kBudget + 8) << describe(peak);
  RecordProperty("maxOpenServerConnections", web.stats().maxOpenConnections);
  auto items = prog.items();
  for (const auto& [id, v] : items) {
    std::string name = v.value("fileName", "");
    int i = std::stoi(name.substr(1));
    EXPECT_TRUE(fileMatches(v.value("path", ""), content(i))) << name;
  }

  ProcCensus after;
  bool settled = eventually(
      [&] {
        after = census(pid, web.port());
        return after.threads == idle.threads && after.fds - idle.fds <= 3 * after.tcpToPort;
      },
      20s, 200ms);
  EXPECT_TRUE(settled) << "idle: " << describe(idle) << "\nafter: " << describe(after);
  RecordProperty("after", describe(after));
#if !defined(__SANITIZE_ADDRESS__)
  // The heap the burst used goes back within a few ticks of the last run.
  bool small = eventually([&] { return census(pid).rssKiB - idle.rssKiB <= 48 * 1024; }, 10s, 200ms);
  EXPECT_TRUE(small) << "idle " << idle.rssKiB << " KiB, peak " << peak.rssKiB << " KiB, after "
                     << census(pid).rssKiB << " KiB";
#endif
  RecordProperty("rss", std::to_string(idle.rssKiB) + " / " + std::to_string(peak.rssKiB) + " / " +
                            std::to_string(census(pid).rssKiB) + " KiB (idle / peak / after)");
  EXPECT_EQ(prog.quit(), 0);
}
