// A torrent of the real program killed (SIGKILL) while its pieces come: the
// next start checks what the resume data cannot vouch for and goes on, and
// the file placed at the end holds exactly the seeders' bytes.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "support/swarm.hpp"
#include "support/tempdir.hpp"
#include "support/vtl_program.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

bool sameBytes(const std::string& a, const std::string& b) {
  std::string x = slurp(a), y = slurp(b);
  return !x.empty() && x == y;
}

}  // namespace

// The seeders hold the first half of the pieces and send slowly, so the
// kill meets the download with pieces on their way (it cannot complete
// before a seeder with everything comes, after the restart).
TEST(TorrentRestart, KilledWhilePiecesComeTheNextStartCompletesWithTheExactBytes) {
  TempDir swarmDir;
  TestSwarm swarm;
  ASSERT_FALSE(swarm.start({.Files = {{"big.bin", 4000000}, {"sub/small.bin", 300007}},
                            .Seeders = 2, .Have = 0.5, .Tracker = true, .UploadLimit = 400000},
                           swarmDir.path()));
  Program prog;
  ASSERT_TRUE(prog.start());
  std::string id = prog.add({{"url", swarm.magnetBare}});
  ASSERT_FALSE(id.empty());
  json seen;
  ASSERT_TRUE(eventually(
      [&] {
        seen = prog.item(id);
        return Program::statusOf(seen) == "downloading" && seen.value("done", 0) >= 500000;
      },
      120s))
      << seen.dump();
  // The list holds the download (it is saved shortly after a change).
  ASSERT_TRUE(eventually([&] { return slurp(prog.data() + "/state.json").find(id) != std::string::npos; }, 10s));
  prog.kill();
  ASSERT_EQ(prog.child().termSignal(), SIGKILL);
  // Nothing is in place yet: the files wait in the work folder.
  EXPECT_FALSE(fs::exists(prog.out() + "/set"));

  ASSERT_TRUE(prog.start());
  // It goes on by itself, from what the check of its files kept.
  ASSERT_TRUE(eventually([&] { return Program::statusOf(prog.item(id)) == "downloading"; }, 60s))
      << prog.item(id).dump();
  swarm.signalFullSeeder();
  json end = prog.waitEnd(id, 180s);
  ASSERT_EQ(Program::statusOf(end), "completed") << end.dump();
  EXPECT_TRUE(sameBytes(prog.out() + "/set/big.bin", swarm.data + "/set/big.bin"));
  EXPECT_TRUE(sameBytes(prog.out() + "/set/sub/small.bin", swarm.data + "/set/sub/small.bin"));
  EXPECT_EQ(end.value("size", 0), 4300007);
  EXPECT_EQ(prog.quit(), 0);
}
