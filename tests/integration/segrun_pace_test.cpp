// How the segmented runner spends its connections on a slow link: the first
// request asks for the file's first part only, a connection that all but
// stops hands the rest of its range to one whose answer ended, and bytes
// reach the disk soon after they arrive, not once a buffer is full.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/engine/segrun.hpp"
#include "support/segrun_env.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;

namespace {

const std::string kID = "aaaaaaaaaaaa";
constexpr int64_t MiB = 1 << 20;

SegRecord R(int conns) {
  SegRecord r;
  r.id = kID;
  r.path = "/f.bin";
  r.maxConns = conns;
  return r;
}

// Connections silent for this long would be dropped and asked again: longer
// than any wait below, so that rescue never comes into play.
void noIdleRescue(vtl::manager::Options& o) { o.IdleTimeout = 120s; }

}  // namespace

TEST(SegRunPace, FirstRequestAsksForTheFirstPartAndTheSegmentGoesOn) {
  SegEnv env;
  Content c = Resource::pattern(8 * MiB, 3);
  // The first four answers wait after 256 KiB until all four are being
  // sent: the file is split while the first still brings its part, and none
  // of them looks stalled beside the others. (A validator spares the samples
  // an answer without one is compared by.)
  env.srv.add("/f.bin", c).etag("\"v1\"").holdUntilConcurrent(4, 256 << 10, 4);
  ASSERT_TRUE(env.open({R(4)}));
  SegRun run = env.start(kID);
  run.wait();
  ASSERT_EQ(env.rec(kID).Status, "completed") << env.rec(kID).Err;
  EXPECT_TRUE(fileMatches(env.finalPath(kID), c));
  auto ranges = env.srv.stats("/f.bin").ranges;
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.front(), "bytes=0-1048575");
  for (const auto& r : ranges) EXPECT_NE(r.back(), '-') << "an open-ended request: " << r;
  // Where the first answer ended, the first segment goes on (not from 0).
  EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(),
                          [](const std::string& r) { return r.rfind("bytes=1048576-", 0) == 0; }))
      << ::testing::PrintToString(ranges);
}

TEST(SegRunPace, StalledRangeIsTakenOverByAnotherConnection) {
  SegEnv env;
  Content c = Resource::pattern(8 * MiB, 4);
  Resource& r = env.srv.add("/f.bin", c);
  r.stallAfter(256 << 10, kForever, 1);  // the first answer stops for good after 256 KiB
  ASSERT_TRUE(env.open({R(4)}, noIdleRescue));
  SegRun run = env.start(kID);
  bool done = eventually([&] { return env.rec(kID).Status == "completed"; }, 30s);
  auto ranges = env.srv.stats("/f.bin").ranges;
  run.stop();
  r.release();
  run.wait();
  ASSERT_TRUE(done) << "the download waited for its stalled connection: " << ::testing::PrintToString(ranges);
  EXPECT_TRUE(fileMatches(env.finalPath(kID), c));
  EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(),
                          [](const std::string& s) { return s.rfind("bytes=262144-", 0) == 0; }))
      << "the rest was not asked for from where the stalled answer stopped: " << ::testing::PrintToString(ranges);
}

// The answer stops for good after `sent` bytes: those are on disk soon,
// though the read buffer (512 KiB) is not full.
struct HeldCase {
  const char* name;
  int64_t sent;
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class SegRunHeld : public ::testing::TestWithParam<HeldCase> {};

TEST_P(SegRunHeld, BytesReachTheDiskLongBeforeTheBufferIsFull) {
  const HeldCase& hc = GetParam();
  SegEnv env;
  Content c = Resource::pattern(4 * MiB, 5);
  Resource& r = env.srv.add("/f.bin", c);
  r.stallAfter(hc.sent, kForever, 1);
  ASSERT_TRUE(env.open({R(1)}, noIdleRescue));
  SegRun run = env.start(kID);
  std::string want = c.read(0, hc.sent);
  bool onDisk = eventually(
      [&] {
        std::string part = env.rec(kID).PartPath;
        if (part.empty()) return false;
        std::string got = slurp(part);
        return got.size() >= want.size() && got.compare(0, want.size(), want) == 0;
      },
      20s);
  run.stop();
  r.release();
  run.wait();
  EXPECT_TRUE(onDisk) << "the bytes that came stayed in the buffer";
}

INSTANTIATE_TEST_SUITE_P(Cases, SegRunHeld,
                         ::testing::Values(
                             // The run's first bytes.
                             HeldCase{"FirstBytes", 100 << 10},
                             // Bytes after a full buffer was written: they
                             // wait only a short while for more.
                             HeldCase{"AfterAFullBuffer", (512 << 10) + (88 << 10)}),
                         [](const auto& info) { return std::string(info.param.name); });
