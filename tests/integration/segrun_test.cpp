// The segmented runner against the fault-injecting test server, each case
// with a real manager on a temporary data folder.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "internal/engine/segrun.hpp"
#include "internal/plat/plat.hpp"
#include "support/fake_host.hpp"
#include "support/segrun_env.hpp"
#include "support/tmpfs_mount.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;
using vtl::model::Download;
using vtl::engine::segRunner;

namespace {

// The record builder R() sets no id, so each test relies on its single record being known to the
// environment under this one.
const std::string kID = "aaaaaaaaaaaa";
// Being 64-bit, it keeps products such as 32 * MiB in 64-bit arithmetic, matching the byte offsets
// they are compared with.
constexpr int64_t MiB = 1 << 20;

std::int64_t received(segRunner& r) { return r.progress().first; }

// The Range of a run's first request (a fresh plan's: the file's first
// part, or the whole file when that part could not tell its size).
bool firstAsk(const std::string& range) { return range == "bytes=0-1048575" || range == "bytes=0-"; }

// Runs the download until about `bytes` arrived, then stops it.
void runThenStop(SegEnv& env, std::int64_t bytes) {
  // `bytes` is a lower bound: more can arrive between the poll and the stop, so callers take the
  // real amount from the record. The ASSERT leaves only this helper, which is why callers wrap it
  // in ASSERT_NO_FATAL_FAILURE. Waiting after stop() makes sure the run has ended before the
  // record is read.
  SegRun run = env.start(kID);
  ASSERT_TRUE(eventually([&] { return received(*run) >= bytes; }));
  run.stop();
  run.wait();
}

// A part file holding the right bytes in [s, p) of each range and zeros
// elsewhere, `length` bytes long.
void writePart(const std::string& path, const Content& c, const std::vector<std::pair<int64_t, int64_t>>& written,
               int64_t length) {
  // Each range must end at or before `length`, because fill writes straight into this buffer. With
  // {0, MiB} and a length of 2 MiB, the second half stays zero, so a run that wrongly trusts it
  // produces a file that fails the comparison.
  std::string bytes(static_cast<size_t>(length), '\0');
  for (auto [s, p] : written) c.fill(s, bytes.data() + s, p - s);
  spit(path, bytes);
}

// The saved name defaults to file.bin while the tests mostly serve /f.bin, so part files are
// called file.bin.vtlpart whatever the URL says. `extra` is a JSON object with further record
// fields, such as a saved plan.
SegRecord R(std::string path, int conns = 4, std::string extra = "", std::string name = "file.bin") {
  SegRecord r;
  r.path = std::move(path);
  r.maxConns = conns;
  r.extra = std::move(extra);
  r.fileName = std::move(name);
  return r;
}

int64_t doneOf(const std::vector<vtl::model::Segment>& plan) {
  int64_t d = 0;
  for (const auto& s : plan) d += s.P - s.S;
  return d;
}

}  // namespace

// Goes through the manager instead of holding the run itself, so the end is awaited with waitIdle
// and everything is judged from the record and the disk. The rate limit keeps the transfer going
// long enough for the connections to overlap, which the maxActive check needs.
TEST(SegRun, SixteenConnectionsGiveTheExactFile) {
  SegEnv env;
  Content content = Resource::pattern(32 * MiB, 11);
  env.srv.add("/big.bin", content).etag("\"v1\"").bytesPerSecond(8 * MiB);
  ASSERT_TRUE(env.open({R("/big.bin", 16, "", "big.bin")}));
  ASSERT_FALSE(env.startViaManager(kID));
  ASSERT_TRUE(env.waitIdle(kID));
  Download d = env.rec(kID);
  ASSERT_EQ(d.Status, "completed") << d.Err;
  EXPECT_EQ(sha256File(env.finalPath(kID)), sha256Of(content));
  // All 16 connections were used. The server may briefly count one more: a
  // connection whose segment was split is closed while the server still writes.
  EXPECT_GE(env.srv.stats("/big.bin").maxActive, 16);
  EXPECT_LE(env.srv.stats("/big.bin").maxActive, 17);
  EXPECT_FALSE(exists(env.finalPath(kID) + ".vtlpart"));
  // A completed download keeps no plan; a leftover one would describe a part file that is gone.
  EXPECT_TRUE(d.Segments.empty());
}

// Every connection of a run asks the end of a redirect chain directly: the
// chain is walked once, by the first answer of a fresh run and by one of
// the connections a resumed run starts together (the others wait for it).
TEST(SegRun, RedirectChainIsWalkedOncePerRun) {
  for (bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "resumed" : "fresh");
    SegEnv env;
    Content content = Resource::pattern(16 * MiB, 13);
    env.srv.add("/f.bin", content).etag("\"v1\"").redirects(4).bytesPerSecond(16 * MiB);
    std::string extra;
    if (resumed) {
      std::vector<std::pair<int64_t, int64_t>> written;
      std::string segs;
      for (int i = 0; i < 4; ++i) {
        int64_t s0 = i * 4 * MiB;
        written.emplace_back(s0, s0 + MiB);
        segs += (i ? "," : "") + std::string(R"({"s":)") + std::to_string(s0) + R"(,"e":)" +
                std::to_string(s0 + 4 * MiB) + R"(,"p":)" + std::to_string(s0 + MiB) + "}";
      }
      writePart(env.dlDir() + "/file.bin.vtlpart", content, written, 16 * MiB);
      extra = R"({"size":16777216,"etag":"\"v1\"","part":"@DIR@/file.bin.vtlpart","resumable":1,"segs":[)" + segs +
              "]}";
    }
    ASSERT_TRUE(env.open({R("/f.bin", 16, extra)}));
    SegRun run = env.start(kID);
    run.wait();
    Download d = env.rec(kID);
    ASSERT_EQ(d.Status, "completed") << d.ErrCode << ": " << d.Err;
    EXPECT_TRUE(fileMatches(env.finalPath(kID), content));
    int chain = 0, end = 0;
    for (const auto& q : env.srv.requests()) (q.query == "vtlhop=4" ? end : chain)++;
    EXPECT_EQ(chain, 4);  // the address and three hops, once each
    EXPECT_GE(end, resumed ? 4 : 2);
    if (!resumed) {
      EXPECT_EQ(d.FinalURL, env.srv.url("/f.bin?vtlhop=4"));
    }
  }
}

// The runner needs nothing of the manager: over a host in memory it fetches
// the file on several connections, names it, and reports its phases and its
// end to the host alone.
TEST(SegRun, RunsOverAHostOfItsOwn) {
  HttpTestServer srv;
  Content content = Resource::pattern(6 * MiB, 21);
  // Each of the first three answers waits for the other two, and no
  // connection is given up as idle meanwhile, however slow the machine.
  srv.add("/own.bin", content).etag("\"o1\"").holdUntilConcurrent(3, 256 << 10, 3);
  TempDir dir;
  auto host = std::make_shared<FakeHost>();
  host->rec = vtl::model::newDownloadTemplate();
  host->rec.ID = kID;
  host->rec.URL = srv.url("/own.bin");
  host->rec.Kind = "http";
  host->rec.Dir = dir.path();
  auto net = std::make_shared<vtl::net::netState>(vtl::net::netOptions{});
  vtl::source::httpSource::config src;
  src.Client = net->newClient();
  src.URL = host->rec.URL;
  auto cfg = segRunner::configFor(nullptr, {5ms, 3s, 60s}, host->rec);
  cfg.Connections = 3;
  auto run = std::make_shared<segRunner>(host, std::make_unique<vtl::source::httpSource>(std::move(src)), cfg);
  host->run = run.get();
  run->run();
  ASSERT_TRUE(host->end.has_value());
  EXPECT_TRUE(host->end->success) << host->end->err.message();
  Download d = host->copy();
  EXPECT_EQ(d.FileName, "own.bin");
  EXPECT_TRUE(fileMatches(dir.file("own.bin"), content));
  EXPECT_EQ(host->statuses, (std::vector<std::string>{"downloading"}));
  EXPECT_GE(srv.stats("/own.bin").maxActive, 3);
}

// `setup` shapes the server's behaviour before the download starts, and `check` looks at the run
// after the exact file has been confirmed. The default retry base of 5 ms keeps cases with many
// retries short; a case that depends on real waiting sets its own.
struct FaultCase {
  const char* name;
  int conns;
  int64_t size;
  std::function<void(Resource&)> setup;
  std::function<void(SegEnv&, segRunner&)> check;
  std::chrono::milliseconds retryBase{5};
};
// Cases show by name in test output.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SegRunFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SegRunFaults, StillGiveTheExactFile) {
  const FaultCase& c = GetParam();
  SegEnv env;
  Content content = Resource::pattern(c.size, 3);
  Resource& r = env.srv.add("/f.bin", content);
  r.etag("\"e1\"");
  c.setup(r);
  ASSERT_TRUE(env.open({R("/f.bin", c.conns)}, [&](vtl::manager::Options& o) { o.RetryBase = c.retryBase; }));
  SegRun run = env.start(kID);
  run.wait();
  Download d = env.rec(kID);
  ASSERT_EQ(d.Status, "completed") << d.ErrCode << ": " << d.Err;
  EXPECT_TRUE(fileMatches(env.finalPath(kID), content));
  if (c.check) c.check(env, *run);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SegRunFaults,
    ::testing::Values(
        // All eight connections are open before the first answer goes on,
        // so the answers dropped by this seed (the 4th, 5th, 7th and 8th)
        // are those of bounded ranges, each cut off for certain.
        FaultCase{"RandomDrops", 8, 8 * MiB, [](Resource& r) { r.dropRandomly(0.3, 42).holdUntilConcurrent(8); },
                  [](SegEnv& env, segRunner&) { EXPECT_GT(env.srv.stats("/f.bin").requests, 8); }},
        FaultCase{"StalledConnectionIsRetried", 4, 4 * MiB,
                  [](Resource& r) { r.stallAfter(256 << 10, kForever, 1); },
                  [](SegEnv& env, segRunner&) {
                    auto ranges = env.srv.stats("/f.bin").ranges;
                    EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(),
                                            [](const std::string& s) { return s.rfind("bytes=262144-", 0) == 0; }))
                        << "the stalled range was not asked again from where it stopped";
                  }},
        FaultCase{"BusyPastFourSettlesAtFour", 16, 16 * MiB,
                  [](Resource& r) { r.limitConcurrency(4, 503).bytesPerSecond(1 * MiB); },
                  [](SegEnv&, segRunner& run) { EXPECT_EQ(run.allowedConns(), 4); }},
        // A refused worker that already received data is retried with
        // back-off, and the fifth refusal in a row is final: the back-off
        // must outlast the server's noticing that an old connection closed.
        FaultCase{"SoftRefusalPastFourSettlesAtFour", 8, 16 * MiB,
                  [](Resource& r) { r.limitConcurrency(4, 403).bytesPerSecond(1 * MiB); },
                  [](SegEnv&, segRunner& run) { EXPECT_EQ(run.allowedConns(), 4); }, 100ms}),
    [](const auto& info) { return std::string(info.param.name); });

// Carries its own content, unlike FaultCase, because size and shape of the body are part of what
// is tested. A null `check` means the exact file and the right Size are enough.
struct ServerShape {
  const char* name;
  Content content;
  std::function<void(Resource&)> setup;
  std::function<void(SegEnv&, segRunner&)> check;
};
// Cases show by name in test output.
void PrintTo(const ServerShape& c, std::ostream* os) { *os << c.name; }

class SegRunShapes : public ::testing::TestWithParam<ServerShape> {};

TEST_P(SegRunShapes, Complete) {
  const ServerShape& c = GetParam();
  SegEnv env;
  Resource& r = env.srv.add("/f.bin", c.content);
  c.setup(r);
  ASSERT_TRUE(env.open({R("/f.bin", 8)}));
  SegRun run = env.start(kID);
  run.wait();
  Download d = env.rec(kID);
  ASSERT_EQ(d.Status, "completed") << d.ErrCode << ": " << d.Err;
  EXPECT_TRUE(fileMatches(env.finalPath(kID), c.content));
  // Size must be right even where the server never announced a length, so the run has to fill it
  // in from what it received.
  EXPECT_EQ(d.Size, c.content.size());
  if (c.check) c.check(env, *run);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SegRunShapes,
    ::testing::Values(
        ServerShape{"IgnoresRanges", Resource::pattern(8 * MiB, 4),
                    [](Resource& r) { r.ignoreRanges(true).holdUntilConcurrent(2); },
                    [](SegEnv& env, segRunner& run) {
                      EXPECT_EQ(run.allowedConns(), 1);
                      // The probe, the workers started before the first
                      // answer showed the ranges were ignored, and the restart.
                      EXPECT_LE(env.srv.stats("/f.bin").requests, 1 + 8 + 1);
                    }},
        ServerShape{"UnknownSize", Resource::pattern(3 * MiB + 17, 5),
                    [](Resource& r) { r.ignoreRanges(true).noLength(true).acceptRanges(false); },
                    [](SegEnv& env, segRunner&) { EXPECT_EQ(env.srv.stats("/f.bin").requests, 1); }},
        ServerShape{"UnknownTotalInRanges", Resource::pattern(8 * MiB, 7),
                    [](Resource& r) { r.unknownTotal(true).holdUntilConcurrent(2); },
                    [](SegEnv& env, segRunner&) {
                      // Bounded ranges were asked for: the file came over several connections.
                      auto ranges = env.srv.stats("/f.bin").ranges;
                      EXPECT_GT(std::count_if(ranges.begin(), ranges.end(),
                                              [](const std::string& r) { return r.back() != '-'; }),
                                0);
                    }},
        ServerShape{"ZeroSize", Resource::bytes(""), [](Resource&) {}, nullptr},
        ServerShape{"Chunked", Resource::pattern(2 * MiB, 6), [](Resource& r) { r.chunked(true); }, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChangeCase {
  const char* name;
  std::string lastMod;  // sent from the start ("" none)
  std::function<void(Resource&)> mutate;
  std::string wantStatus;
  std::string wantMsg;    // part of Err when failing
  bool compared = false;  // completed after comparing sampled bytes
  std::string etag = "\"v1\"";  // sent from the start ("" none)
};
// Cases show by name in test output.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class SegRunContent : public ::testing::TestWithParam<ChangeCase> {};

// The file is changed mid-run and every connection is dropped, so each one
// has to open the file again and meets the new version.
TEST_P(SegRunContent, ChangeOnTheServerIsNoticed) {
  const ChangeCase& c = GetParam();
  SegEnv env;
  Content content = Resource::pattern(16 * MiB, 8);
  Resource& r = env.srv.add("/f.bin", content);
  r.etag(c.etag).lastModified(c.lastMod).bytesPerSecond(2 * MiB);
  ASSERT_TRUE(env.open({R("/f.bin", 4)}));
  SegRun run = env.start(kID);
  ASSERT_TRUE(eventually([&] { return received(*run) >= 3 * MiB; }));
  c.mutate(r);
  r.bytesPerSecond(0);
  env.srv.dropConnections();
  run.wait();
  Download d = env.rec(kID);
  EXPECT_EQ(d.Status, c.wantStatus) << d.ErrCode << ": " << d.Err;
  if (c.wantStatus == "completed") {
    EXPECT_TRUE(fileMatches(env.finalPath(kID), content));
    EXPECT_EQ(d.ETag.empty(), c.compared);
    EXPECT_EQ(d.SampleCheck, c.compared);
    auto logs = env.logLines();
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string& l) { return l.find("varying ETags") != std::string::npos; }),
              c.compared ? 1 : 0);
  } else {
    EXPECT_EQ(d.ErrCode, "changed");
    EXPECT_NE(d.Err.find(c.wantMsg), std::string::npos) << d.Err;
    EXPECT_TRUE(exists(d.PartPath));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SegRunContent,
    ::testing::Values(
        ChangeCase{"NewTagNewBytes", "",
                   [](Resource& r) { r.change(Resource::pattern(16 * MiB, 99), "\"v2\""); }, "error",
                   "the downloaded part no longer matches"},
        ChangeCase{"NewLastModified", "Mon, 01 Jan 2024 00:00:00 GMT",
                   [](Resource& r) { r.etag("\"v2\"").lastModified("Tue, 02 Jan 2024 00:00:00 GMT"); }, "error",
                   "different version"},
        ChangeCase{"NewSize", "", [](Resource& r) { r.change(Resource::pattern(16 * MiB + 4096, 8), "\"v1\""); },
                   "error", "different size"},
        ChangeCase{"VaryingTagsSameBytes", "", [](Resource& r) { r.etag("\"node2\""); }, "completed", "", true},
        ChangeCase{"VaryingTagsSameLastModified", "Mon, 01 Jan 2024 00:00:00 GMT",
                   [](Resource& r) { r.etag("\"node2\""); }, "completed", "", false},
        // No validator at all, the same size: only the bytes can tell.
        ChangeCase{"NoValidatorsNewBytes", "", [](Resource& r) { r.change(Resource::pattern(16 * MiB, 99), ""); },
                   "error", "the downloaded part no longer matches", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// `segs` is what the record claims and `written` is what the part file really holds; `partLength`
// can be shorter than the full size. `resumable` goes into the record as it stands, while
// `ignoreRanges` sets how the server behaves now, so the two can disagree.
struct PlanCase {
  const char* name;
  std::string segs;  // JSON list
  std::vector<std::pair<int64_t, int64_t>> written;
  int64_t partLength;
  int resumable;
  bool ignoreRanges;
  bool fresh;  // the plan must be rejected and the file fetched from zero
};
// Cases show by name in test output.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class SegRunResume : public ::testing::TestWithParam<PlanCase> {};

TEST_P(SegRunResume, SavedPlan) {
  const PlanCase& c = GetParam();
  SegEnv env;
  Content content = Resource::pattern(2 * MiB, 5);
  Resource& r = env.srv.add("/f.bin", content);
  r.etag("\"v1\"").ignoreRanges(c.ignoreRanges);
  std::string part = env.dlDir() + "/file.bin.vtlpart";
  writePart(part, content, c.written, c.partLength);
  std::string extra = R"({"size":2097152,"etag":"\"v1\"","part":"@DIR@/file.bin.vtlpart","resumable":)" +
                      std::to_string(c.resumable) + R"(,"segs":)" + c.segs + "}";
  ASSERT_TRUE(env.open({R("/f.bin", 4, extra)}));
  SegRun run = env.start(kID);
  run.wait();
  Download d = env.rec(kID);
  ASSERT_EQ(d.Status, "completed") << d.ErrCode << ": " << d.Err;
  EXPECT_TRUE(fileMatches(env.finalPath(kID), content));
  auto st = env.srv.stats("/f.bin");
  ASSERT_FALSE(st.ranges.empty());
  if (c.fresh) {
    EXPECT_TRUE(firstAsk(st.ranges.front())) << st.ranges.front();
  } else if (!c.ignoreRanges) {
    int64_t missing = content.size();
    for (auto [s, p] : c.written) missing -= p - s;
    EXPECT_EQ(st.bodyBytes, missing);
    EXPECT_FALSE(firstAsk(st.ranges.front())) << st.ranges.front();
  }
}

// The rejected plans each leave bytes that no segment owns: 1048576..1572864 in the gap case,
// 0..4096 before the wrong first segment, and 1048576..2097152 after the short plan. Trusting them
// would complete a file with holes. The short part file is different: its 1572864 bytes cover all
// the plan claims, so it only needs to grow.
INSTANTIATE_TEST_SUITE_P(
    Cases, SegRunResume,
    ::testing::Values(
        PlanCase{"Resumes", R"([{"s":0,"e":1048576,"p":1048576},{"s":1048576,"e":2097152,"p":1572864}])",
                 {{0, MiB}, {MiB, 3 * MiB / 2}}, 2 * MiB, 1, false, false},
        PlanCase{"ShortPartFileIsExtended",
                 R"([{"s":0,"e":1048576,"p":1048576},{"s":1048576,"e":2097152,"p":1572864}])",
                 {{0, MiB}, {MiB, 3 * MiB / 2}}, 3 * MiB / 2, 1, false, false},
        PlanCase{"GapIsRejected", R"([{"s":0,"e":1048576,"p":1048576},{"s":1572864,"e":2097152,"p":1572864}])",
                 {{0, MiB}}, 2 * MiB, 1, false, true},
        PlanCase{"WrongFirstSegmentIsRejected", R"([{"s":4096,"e":2097152,"p":8192}])", {{4096, 8192}}, 2 * MiB,
                 1, false, true},
        PlanCase{"PlanShortOfSizeIsRejected", R"([{"s":0,"e":1048576,"p":1048576}])", {{0, MiB}}, 2 * MiB, 1,
                 false, true},
        PlanCase{"IgnoredRangesRestartFromZero",
                 R"([{"s":0,"e":1048576,"p":1048576},{"s":1048576,"e":2097152,"p":1572864}])",
                 {{0, MiB}, {MiB, 3 * MiB / 2}}, 2 * MiB, 0, true, false},
        // Ranges worked before the pause; now the server ignores them.
        PlanCase{"RangesIgnoredSinceThePauseRestartFromZero",
                 R"([{"s":0,"e":1048576,"p":1048576},{"s":1048576,"e":2097152,"p":1572864}])",
                 {{0, MiB}, {MiB, 3 * MiB / 2}}, 2 * MiB, 1, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A resumed download whose server sends no validator compares bytes already
// on disk with the server's before it appends anything: a file that changed
// (same size) while the download was stopped ends in "changed" instead of a
// mix of both versions; an unchanged one completes.
TEST(SegRun, ResumeWithoutValidatorsComparesBeforeAppending) {
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "unchanged");
    SegEnv env;
    Content before = Resource::pattern(2 * MiB, 5);
    Content now = changed ? Resource::pattern(2 * MiB, 6) : before;
    env.srv.add("/f.bin", now);
    std::string part = env.dlDir() + "/file.bin.vtlpart";
    writePart(part, before, {{0, MiB}, {MiB, 3 * MiB / 2}}, 2 * MiB);
    std::string extra = R"({"size":2097152,"part":"@DIR@/file.bin.vtlpart","resumable":1,"segs":)"
                        R"([{"s":0,"e":1048576,"p":1048576},{"s":1048576,"e":2097152,"p":1572864}]})";
    ASSERT_TRUE(env.open({R("/f.bin", 4, extra)}));
    SegRun run = env.start(kID);
    run.wait();
    Download d = env.rec(kID);
    if (changed) {
      EXPECT_EQ(d.Status, "error");
      EXPECT_EQ(d.ErrCode, "changed") << d.Err;
    } else {
      ASSERT_EQ(d.Status, "completed") << d.ErrCode << ": " << d.Err;
      EXPECT_TRUE(fileMatches(env.finalPath(kID), now));
    }
  }
}

TEST(SegRun, StopThenResumeFetchesOnlyTheMissingBytes) {
  SegEnv env;
  Content content = Resource::pattern(24 * MiB, 9);
  Resource& r = env.srv.add("/f.bin", content);
  r.etag("\"v1\"").bytesPerSecond(2 * MiB);
  ASSERT_TRUE(env.open({R("/f.bin", 4)}));
  ASSERT_NO_FATAL_FAILURE(runThenStop(env, 12 * MiB));
  Download d = env.rec(kID);
  ASSERT_EQ(d.Status, "paused") << d.Err;
  ASSERT_FALSE(d.Segments.empty());
  int64_t done = doneOf(d.Segments);
  EXPECT_EQ(d.Done, done);
  EXPECT_GE(done, 10 * MiB);
  EXPECT_TRUE(planOnDisk(d.PartPath, content, d.Segments)) << "the saved plan claims bytes not on disk";

  env.srv.resetStats();
  r.bytesPerSecond(4 * MiB);
  SegRun again = env.start(kID);
  again.wait();
  d = env.rec(kID);
  ASSERT_EQ(d.Status, "completed") << d.Err;
  EXPECT_TRUE(fileMatches(env.finalPath(kID), content));
  int64_t missing = content.size() - done;
  auto st = env.srv.stats("/f.bin");
  EXPECT_GE(st.bodyBytes, missing);
  EXPECT_LE(st.bodyBytes, missing + 3 * MiB);
  for (const auto& rg : st.ranges) EXPECT_FALSE(firstAsk(rg)) << rg;
}

TEST(SegRun, PauseDuringTheProbeBackOffCreatesNoPartFile) {
  SegEnv env;
  env.srv.add("/f.bin", Resource::pattern(MiB, 1)).fixedStatus(503);
  ASSERT_TRUE(env.open({R("/f.bin")}, [](vtl::manager::Options& o) { o.RetryBase = 60s; }));
  SegRun run = env.start(kID);
  ASSERT_TRUE(eventually([&] { return env.rec(kID).ErrCode == "overlimit"; }));
  run.stop();
  run.wait();
  Download d = env.rec(kID);
  EXPECT_EQ(d.Status, "paused");
  EXPECT_EQ(env.srv.stats("/f.bin").requests, 1);
  EXPECT_TRUE(std::filesystem::is_empty(env.dlDir()));
}

// Something happens to the part file while the run has it open. The run
// never completes a file with zeros in it: it stops at once with a clear
// error, forgets its plan, and a new start fetches the file whole.
struct PartCase {
  const char* name;
  // Called with the path while connections are still writing to the file, so whatever it does hits
  // a live run.
  std::function<void(const std::string& part)> act;
  const char* says;  // in the error message
};
// Without this function googletest would print the raw bytes of the struct as the parameter.
void PrintTo(const PartCase& c, std::ostream* os) { *os << c.name; }

class SegRunPartFile : public ::testing::TestWithParam<PartCase> {};

TEST_P(SegRunPartFile, TakenOrCutWhileRunningStopsTheRun) {
  SegEnv env;
  Content content = Resource::pattern(16 * MiB, 14);
  Resource& r = env.srv.add("/f.bin", content);
  r.etag("\"v1\"").bytesPerSecond(MiB);
  ASSERT_TRUE(env.open({R("/f.bin", 4)}));
  SegRun run = env.start(kID);
  ASSERT_TRUE(eventually([&] { return received(*run) >= 3 * MiB; }));
  std::string part = env.rec(kID).PartPath;
  ASSERT_FALSE(part.empty());
  GetParam().act(part);
  // Both conditions are needed: the status has to leave "downloading" and no connection may
  // linger.
  ASSERT_TRUE(eventually([&] { return run->connCount() == 0 && env.rec(kID).Status != "downloading"; }, 10s));
  run.wait();
  Download d = env.rec(kID);
  EXPECT_EQ(d.ErrCode, "disk") << d.Status << " " << d.Err;
  EXPECT_NE(d.Err.find(GetParam().says), std::string::npos) << d.Err;
  // Damage comes at about 3 MiB, so a run that stops at once stays well under 8 of the 16 MiB; one
  // that only noticed at the end would have fetched it all.
  EXPECT_LT(env.srv.stats("/f.bin").bodyBytes, content.size() / 2) << "the run went on";
  // The plan must go because the bytes it describes can no longer be relied on; keeping it would
  // make the next start skip them.
  EXPECT_TRUE(d.Segments.empty());

  // Started again, it fetches everything and gives the exact file.
  r.bytesPerSecond(0);
  SegRun again = env.start(kID);
  again.wait();
  d = env.rec(kID);
  ASSERT_EQ(d.Status, "completed") << d.Err;
  EXPECT_TRUE(fileMatches(env.finalPath(kID), content));
}

// None of these makes a write fail by itself. Writing beyond a cut lengthens the file again with
// zeros in between, and an unlinked or replaced file still accepts writes through the open
// descriptor. The run therefore has to look at the file and its path, not just at write errors.
INSTANTIATE_TEST_SUITE_P(
    Cases, SegRunPartFile,
    ::testing::Values(PartCase{"CutShort", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), MiB), 0); },
                               "cut short"},
                      PartCase{"Deleted", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, "deleted"},
                      PartCase{"FolderDeleted",
                               [](const std::string& p) { std::filesystem::remove_all(std::filesystem::path(p).parent_path()); },
                               "folder was deleted"},
                      PartCase{"Replaced",
                               [](const std::string& p) {
                                 // The other file has the full 16 MiB length and takes over the
                                 // same path, so neither size nor name gives it away, only its
                                 // identity does.
                                 spit(p + ".other", std::string(16 * MiB, 'x'));
                                 ASSERT_EQ(::rename((p + ".other").c_str(), p.c_str()), 0);
                               },
                               "replaced"}),
    [](const auto& info) { return std::string(info.param.name); });

// The part file is cut short while the download is stopped: the saved plan
// is trusted only up to the file's real end, and the rest is fetched again.
TEST(SegRun, PartFileCutWhileStoppedIsFetchedAgainPastItsEnd) {
  SegEnv env;
  Content content = Resource::pattern(16 * MiB, 15);
  Resource& r = env.srv.add("/f.bin", content);
  r.etag("\"v1\"").bytesPerSecond(2 * MiB);
  ASSERT_TRUE(env.open({R("/f.bin", 4)}));
  ASSERT_NO_FATAL_FAILURE(runThenStop(env, 10 * MiB));
  Download d = env.rec(kID);
  ASSERT_EQ(d.Status, "paused") << d.Err;
  // At least 10 MiB were received, so the saved plan claims bytes beyond 3 MiB that no longer
  // exist. Lengthening the file without correcting the plan would leave zeros there and fail the
  // comparison below.
  ASSERT_EQ(::truncate(d.PartPath.c_str(), 3 * MiB), 0);
  r.bytesPerSecond(0);
  SegRun again = env.start(kID);
  again.wait();
  d = env.rec(kID);
  ASSERT_EQ(d.Status, "completed") << d.Err;
  EXPECT_TRUE(fileMatches(env.finalPath(kID), content));
}

struct SumCase {
  const char* name;
  bool right;
};
// Cases show by name in test output.
void PrintTo(const SumCase& c, std::ostream* os) { *os << c.name; }

class SegRunChecksum : public ::testing::TestWithParam<SumCase> {};

TEST_P(SegRunChecksum, IsVerified) {
  SegEnv env;
  Content content = Resource::pattern(3 * MiB, 2);
  env.srv.add("/f.bin", content);
  // The wrong digest has the 64 hex digits of a real SHA-256, so the failure comes from comparing
  // and not from reading it.
  std::string want = GetParam().right ? sha256Of(content) : std::string(64, '0');
  std::string extra = R"({"checksum":{"algo":"sha256","expected":")" + want + R"("}})";
  ASSERT_TRUE(env.open({R("/f.bin", 4, extra)}));
  SegRun run = env.start(kID);
  run.wait();
  Download d = env.rec(kID);
  ASSERT_TRUE(d.Checksum);
  // The computed digest is recorded on a mismatch too, so the user can see what the file really
  // has.
  EXPECT_EQ(d.Checksum->Actual, sha256Of(content));
  EXPECT_EQ(d.Checksum->OK, GetParam().right);
  if (GetParam().right) {
    EXPECT_EQ(d.Status, "completed") << d.Err;
    EXPECT_TRUE(fileMatches(env.finalPath(kID), content));
  } else {
    // On a mismatch the complete file stays under its part name and is not moved, so nothing
    // unverified appears under the final name.
    EXPECT_EQ(d.Status, "error");
    EXPECT_EQ(d.ErrCode, "checksum");
    EXPECT_TRUE(fileMatches(d.PartPath, content));
    EXPECT_FALSE(exists(env.finalPath(kID)));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SegRunChecksum, ::testing::Values(SumCase{"Match", true}, SumCase{"Mismatch", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PlaylistCase {
  const char* name;
  std::string body;
  bool hls;
};
// Cases show by name in test output.
void PrintTo(const PlaylistCase& c, std::ostream* os) { *os << c.name; }

class SegRunPlaylist : public ::testing::TestWithParam<PlaylistCase> {};

TEST_P(SegRunPlaylist, IsRecognisedByItsFirstBytes) {
  const PlaylistCase& c = GetParam();
  SegEnv env;
  // The plain type and the .m3u8 name are the same in all the cases, so only the body can make the
  // difference.
  env.srv.add("/live.m3u8", Resource::bytes(c.body)).contentType("text/plain");
  ASSERT_TRUE(env.open({R("/live.m3u8", 4, "", "live.m3u8")}));
  SegRun run = env.start(kID);
  run.wait();
  Download d = env.rec(kID);
  // Status is left unchecked for a playlist, as its body lists no media to fetch. What counts is
  // that the record changed kind, took an .mp4 name and left no part file under the old one.
  if (c.hls) {
    EXPECT_EQ(d.Kind, "hls");
    EXPECT_EQ(d.FileName, "live.mp4");
    EXPECT_FALSE(exists(env.dlDir() + "/live.m3u8.vtlpart"));
  } else {
    ASSERT_EQ(d.Status, "completed") << d.Err;
    EXPECT_EQ(slurp(env.finalPath(kID)), c.body);
  }
}

// A byte order mark in front of the tag must be skipped when matching. In that literal the "#"
// ends the last hex escape, because it is no hex digit. NotAPlaylist shows that the file extension
// alone is not enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, SegRunPlaylist,
    ::testing::Values(PlaylistCase{"Plain", "#EXTM3U\n#EXT-X-VERSION:3\n", true},
                      PlaylistCase{"ByteOrderMark", "\xEF\xBB\xBF#EXTM3U\n#EXT-X-VERSION:3\n", true},
                      PlaylistCase{"NotAPlaylist", "hello, this is a file\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Disk failures on a tiny tmpfs (needs root to mount one).
struct DiskCase {
  const char* name;
  bool resume;  // a saved plan over a sparse part file: the disk fills mid-run
};
// Cases show by name in test output.
void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class SegRunDisk : public ::testing::TestWithParam<DiskCase> {};

TEST_P(SegRunDisk, FullDiskKeepsWhatWasWritten) {
  SegEnv env;
  std::string mnt = env.dlDir() + "/small";
  ::mkdir(mnt.c_str(), 0755);
  // The mount is tried only as root, thanks to the short circuit, and a failed mount also skips
  // the test. Its 2 MiB are too few for the 8 MiB file.
  if (::geteuid() != 0 || ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "mounting a small tmpfs needs root";
  // Runs on every way out, failed ASSERTs included. Being declared after env it is destroyed
  // first, so the folder is unmounted before the environment goes; MNT_DETACH works even while
  // something there is still open.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};

  Content content = Resource::pattern(8 * MiB, 12);
  env.srv.add("/f.bin", content).etag("\"v1\"");
  std::string extra = R"({"dir":")" + mnt + R"("})";
  if (GetParam().resume) {
    spit(mnt + "/file.bin.vtlpart", "");
    // The plan covers all 8388608 bytes with none done, and the part file is empty, so the run
    // gets past preparing the file and meets the full disk while writing.
    extra = R"({"dir":")" + mnt + R"(","size":8388608,"etag":"\"v1\"","resumable":1,"part":")" + mnt +
            R"(/file.bin.vtlpart","segs":[{"s":0,"e":8388608,"p":0}]})";
  }
  ASSERT_TRUE(env.open({R("/f.bin", 1, extra)}));
  SegRun run = env.start(kID);
  run.wait();
  Download d = env.rec(kID);
  EXPECT_EQ(d.Status, "error");
  EXPECT_EQ(d.ErrCode, "nospace") << d.Err;
  // When the disk fills mid-run, the plan must show some progress and claim only bytes that are
  // really there, so freeing space allows a resume. When the lack of space is found up front, no
  // part file may remain.
  if (GetParam().resume) {
    ASSERT_FALSE(d.Segments.empty());
    EXPECT_GT(doneOf(d.Segments), 0);
    EXPECT_TRUE(planOnDisk(d.PartPath, content, d.Segments));
  } else {
    EXPECT_FALSE(exists(mnt + "/file.bin.vtlpart"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SegRunDisk,
                         ::testing::Values(DiskCase{"UpFront", false}, DiskCase{"MidRun", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A download of unknown size may not take the whole disk: a body without
// length that runs on past what the volume can spare or past the setting,
// and a compressed answer that inflates without end, each end in a fatal
// error of its own; such a download cannot resume, so its part file is
// freed at once.
struct BoundCase {
  const char* name;
  Content content;
  std::function<void(Resource&)> shape;
  bool smallVolume;   // the download's folder is on an 8 MB tmpfs
  int64_t maxMB;      // the setting unknownSizeMaxMB, 0: the default
  std::string code;
  std::string msg;    // part of the message
  // Requests made: one, or two where the answer to the file's first part
  // cannot tell the size (the whole file is then asked for once).
  int64_t requests = 1;
};
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class SegRunBounds : public ::testing::TestWithParam<BoundCase> {};

TEST_P(SegRunBounds, UnknownSizeStopsBeforeTheDiskFills) {
  const BoundCase& c = GetParam();
  SegEnv env;
  std::string dir = env.dlDir();
  std::unique_ptr<TmpfsMount> vol;
  if (c.smallVolume) {
    vol = std::make_unique<TmpfsMount>(env.dlDir() + "/small", "8m");
    if (!vol->ok()) GTEST_SKIP() << vol->why();
    dir = vol->path();
  }
  Resource& r = env.srv.add("/f.bin", c.content);
  c.shape(r);
  ASSERT_TRUE(env.open({R("/f.bin", 1, R"({"dir":")" + dir + R"("})")}));
  if (c.maxMB > 0) {
    vtl::model::Settings s = *env.m->settings();
    s.UnknownSizeMaxMB = c.maxMB;
    ASSERT_FALSE(env.m->SetSettings(s));
  }
  SegRun run = env.start(kID);
  run.wait();
  EXPECT_EQ(env.srv.stats("/f.bin").requests, c.requests) << "an error no retry mends was retried";
  Download d = env.rec(kID);
  EXPECT_EQ(d.Status, "error");
  EXPECT_EQ(d.ErrCode, c.code) << d.Err;
  EXPECT_NE(d.Err.find(c.msg), std::string::npos) << d.Err;
  EXPECT_FALSE(d.PartPath.empty());
  EXPECT_FALSE(exists(d.PartPath)) << "the part file of a download that cannot resume was kept";
  EXPECT_EQ(d.Done, 0);
  if (vol) {
    auto free = vtl::plat::FreeSpace(dir);
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 7u << 20) << "the volume was left full";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SegRunBounds,
    ::testing::Values(
        BoundCase{"PastTheRoomTheVolumeCanSpare", Resource::pattern(64 * MiB, 3),
                  [](Resource& r) { r.noLength(true).acceptRanges(false).ignoreRanges(true); }, true, 0, "nospace",
                  "bytes its volume can spare"},
        BoundCase{"PastTheSetting", Resource::pattern(4 * MiB, 4),
                  [](Resource& r) { r.noLength(true).acceptRanges(false).ignoreRanges(true); }, false, 1, "toolarge",
                  "passed the 1 MB"},
        BoundCase{"InflatingWithoutEnd", Resource::bytes(std::string(32 * MiB, '\0')),
                  [](Resource& r) { r.encoding(Encoding::Gzip).contentType("text/html"); }, false, 0, "proto",
                  "inflates to more than 200 times its size", 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SegRunNames, GenericNames) {
  for (const char* n : {"videoplayback.mp4", "Download.PHP", "file", "dir/get.bin"})
    EXPECT_TRUE(vtl::engine::looksGeneric(n)) << n;
  for (const char* n : {"report.pdf", "downloads.zip", "video-1.mp4"}) EXPECT_FALSE(vtl::engine::looksGeneric(n)) << n;
}

TEST(SegRunLimits, ReadSizeFollowsTheSlowerRate) {
  EXPECT_EQ(vtl::engine::chunkLimitFor(524288, 8 * 1024, 0), 2048u);
  EXPECT_EQ(vtl::engine::chunkLimitFor(524288, 0, MiB), 131072u);
  EXPECT_EQ(vtl::engine::chunkLimitFor(524288, 4 * MiB, MiB), 131072u);
  EXPECT_EQ(vtl::engine::chunkLimitFor(1000, 0, 0), 1000u);
}

