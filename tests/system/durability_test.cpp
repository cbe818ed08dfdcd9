// What the API acknowledged survives a SIGKILL right after the answer: the
// real program is killed the moment an action is answered (or a download's
// file gets its final name) and started again on the same data folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/tmpfs_mount.hpp"
#include "support/vtl_program.hpp"

using namespace vtl::test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kSize = 4 << 20;
const Content kBody = Resource::pattern(kSize, 31);

// Every file in dir, by name.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct Env {
  HttpTestServer web;
  Program prog;
  std::string id;
  std::string moved = prog.scratch("moved");

  Env() { web.add("/f.bin", kBody).etag("\"f1\"").bytesPerSecond(1 << 20); }
  // A started download that has received some bytes and is saved as
  // downloading, so no write is due any more that the action could ride on.
  void running() {
    id = prog.add(web.url("/f.bin"), 4);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(eventually([&] {
      auto s = prog.saved();
      return prog.item(id).value("done", int64_t{0}) > 0 && s.count(id) && Program::statusOf(s[id]) == "downloading";
    })) << prog.item(id).dump();
  }
};

struct ActCase {
  const char* name;
  // Brings the download where the action applies, then acts (the kill follows
  // the answer at once).
  std::function<void(Env&)> act;
  // The state file the killed program left, then the program started again.
  std::function<void(Env&, const std::map<std::string, json>& saved)> check;
};
void PrintTo(const ActCase& c, std::ostream* os) { *os << c.name; }

const ActCase kActs[] = {
    {"Add",
     [](Env& e) {
       e.id = e.prog.add(e.web.url("/f.bin"), 4);
       ASSERT_FALSE(e.id.empty());
     },
     [](Env& e, const std::map<std::string, json>& saved) {
       ASSERT_EQ(saved.count(e.id), 1u) << "the added download was not saved";
       json end = e.prog.waitEnd(e.id, 30s);
       ASSERT_EQ(Program::statusOf(end), "completed") << end.dump();
       EXPECT_TRUE(fileMatches(end.value("path", ""), kBody));
       EXPECT_EQ(filesIn(e.prog.out()), std::vector<std::string>{"f.bin"});
     }},
    {"Pause",
     [](Env& e) {
       e.running();
       ASSERT_TRUE(e.prog.action(e.id, "pause"));
     },
     [](Env& e, const std::map<std::string, json>& saved) {
       ASSERT_EQ(saved.count(e.id), 1u);
       const json& d = saved.at(e.id);
       EXPECT_EQ(Program::statusOf(d), "paused") << d.dump();
       EXPECT_FALSE(d.value("wasActive", false)) << "it would start again by itself";
       EXPECT_EQ(Program::statusOf(e.prog.item(e.id)), "paused");
     }},
    {"Start",
     [](Env& e) {
       e.running();
       ASSERT_TRUE(e.prog.action(e.id, "pause"));
       ASSERT_TRUE(eventually([&] { return Program::statusOf(e.prog.saved()[e.id]) == "paused"; }));
       ASSERT_TRUE(e.prog.action(e.id, "start"));
     },
     [](Env& e, const std::map<std::string, json>& saved) {
       ASSERT_EQ(saved.count(e.id), 1u);
       EXPECT_NE(Program::statusOf(saved.at(e.id)), "paused") << saved.at(e.id).dump();
       json end = e.prog.waitEnd(e.id, 30s);
       ASSERT_EQ(Program::statusOf(end), "completed") << end.dump();
       EXPECT_TRUE(fileMatches(end.value("path", ""), kBody));
     }},
    {"Remove",
     [](Env& e) {
       e.running();
       ASSERT_TRUE(e.prog.action(e.id, "remove", {{"deleteFile", true}}));
     },
     [](Env& e, const std::map<std::string, json>& saved) {
       EXPECT_EQ(saved.count(e.id), 0u) << "the removed download was still saved";
       EXPECT_TRUE(e.prog.item(e.id).is_null());
       EXPECT_EQ(filesIn(e.prog.out()), std::vector<std::string>{});
     }},
    {"Move",
     [](Env& e) {
       e.id = e.prog.add(e.web.url("/f.bin"), 4);
       ASSERT_FALSE(e.id.empty());
       ASSERT_EQ(Program::statusOf(e.prog.waitEnd(e.id, 30s)), "completed");
       ASSERT_TRUE(e.prog.action(e.id, "update", {{"dir", e.moved}}));
     },
     [](Env& e, const std::map<std::string, json>& saved) {
       ASSERT_EQ(saved.count(e.id), 1u);
       EXPECT_EQ(saved.at(e.id).value("dir", ""), e.moved);
       json v = e.prog.item(e.id);
       EXPECT_EQ(v.value("path", ""), e.moved + "/f.bin");
       EXPECT_TRUE(fileMatches(e.moved + "/f.bin", kBody));
       EXPECT_EQ(filesIn(e.prog.out()), std::vector<std::string>{});
     }},
};

class DurableActs : public ::testing::TestWithParam<ActCase> {};

TEST_P(DurableActs, SurviveAKillRightAfterTheAnswer) {
  Env e;
  ASSERT_TRUE(e.prog.start());
  GetParam().act(e);
  e.prog.kill();
  ASSERT_EQ(e.prog.child().termSignal(), SIGKILL);
  auto saved = e.prog.saved();
  ASSERT_TRUE(e.prog.start());
  GetParam().check(e, saved);
  EXPECT_EQ(e.prog.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Durable, DurableActs, ::testing::ValuesIn(kActs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Killed the moment the finished file has its final name, before anything
// else could be saved: the next start knows the download is complete. It
// fetches nothing again and leaves no second copy ("f (1).bin") behind.
TEST(Durable, CompletionSurvivesAKillRightAfterTheRename) {
  HttpTestServer web;
  web.add("/f.bin", kBody).etag("\"f1\"").bytesPerSecond(2 << 20);
  Program prog;
  ASSERT_TRUE(prog.start());
  std::string id = prog.add(web.url("/f.bin"), 4);
  ASSERT_FALSE(id.empty());
  std::string final = prog.out() + "/f.bin";
  struct stat st;
  ASSERT_TRUE(eventually([&] { return ::stat(final.c_str(), &st) == 0; }, 30s, 1ms));
  prog.kill();
  // Every request the killed program sent is counted once the server has
  // seen each of its connections close (a request still in a socket buffer
  // is read before the end of its connection).
  ASSERT_TRUE(eventually([&] { return web.stats().openConnections == 0; }));
  int64_t asked = web.stats("/f.bin").requests;

  ASSERT_TRUE(prog.start());
  json end = prog.waitEnd(id, 30s);
  ASSERT_EQ(Program::statusOf(end), "completed") << end.dump();
  EXPECT_EQ(end.value("path", ""), final);
  EXPECT_TRUE(fileMatches(final, kBody));
  EXPECT_EQ(filesIn(prog.out()), std::vector<std::string>{"f.bin"});
  EXPECT_EQ(web.stats("/f.bin").requests, asked) << "the file was asked for again";
  EXPECT_EQ(prog.quit(), 0);
}

namespace {

// What moves to another volume: a finished file, or the part file of a
// paused download.
struct MoveKillCase {
  const char* name;
  bool finished;
};
void PrintTo(const MoveKillCase& c, std::ostream* os) { *os << c.name; }

class DurableMoveKill : public ::testing::TestWithParam<MoveKillCase> {};

// Killed while the file is being copied to another volume: nothing cut off
// is left under the final name, no copy or part file is left that no
// download knows of, and after the restart the download is whole (or
// completes) with the exact bytes, wherever the record says it is.
TEST_P(DurableMoveKill, KillDuringACopyToAnotherVolumeLeavesNoCutOffFileNorOrphan) {
  constexpr int64_t kBig = 96 << 20;
  const Content body = Resource::pattern(kBig, 41);
  HttpTestServer web;
  auto& res = web.add("/big.bin", body).etag("\"b1\"");
  Program prog;
  TmpfsMount vol(prog.scratch("vol"), "160m");
  if (!vol.ok()) GTEST_SKIP() << vol.why();
  if (!GetParam().finished) res.bytesPerSecond(4 << 20);
  ASSERT_TRUE(prog.start());
  std::string id = prog.add(web.url("/big.bin"), 4);
  ASSERT_FALSE(id.empty());
  if (GetParam().finished) {
    ASSERT_EQ(Program::statusOf(prog.waitEnd(id, 60s)), "completed");
  } else {
    ASSERT_TRUE(eventually([&] { return prog.item(id).value("done", int64_t{0}) > (4 << 20); }, 30s));
    ASSERT_TRUE(prog.action(id, "pause"));
  }

  // The move runs while the test watches the target folder and kills the
  // program once a copy has begun there.
  std::thread mover([&] { (void)prog.call("POST", "/api/downloads/" + id + "/update", {{"dir", vol.path()}}, true); });
  bool copying = eventually(
      [&] {
        for (const auto& n : filesIn(vol.path()))
          if (n.find("big.bin") != std::string::npos) return true;
        return false;
      },
      30s, 1ms);
  prog.kill();
  mover.join();
  ASSERT_TRUE(copying) << "the copy never began";
  auto left = filesIn(vol.path());
  RecordProperty("target", ::testing::PrintToString(left));

  ASSERT_TRUE(prog.start());
  json v = prog.item(id);
  ASSERT_TRUE(v.is_object());
  std::string path = v.value("path", "");
  // Every file in both folders is the download's own, under its current name.
  std::vector<std::string> here;
  for (const auto& n : filesIn(prog.out())) here.push_back(prog.out() + "/" + n);
  for (const auto& n : filesIn(vol.path())) here.push_back(vol.path() + "/" + n);
  std::vector<std::string> want{GetParam().finished ? path : path + ".vtlpart"};
  EXPECT_EQ(here, want) << "left in the target folder: " << ::testing::PrintToString(left);
  if (!GetParam().finished) {
    res.bytesPerSecond(0);
    ASSERT_TRUE(prog.action(id, "start"));
  }
  json end = prog.waitEnd(id, 60s);
  ASSERT_EQ(Program::statusOf(end), "completed") << end.dump();
  EXPECT_TRUE(fileMatches(end.value("path", ""), body));
  EXPECT_EQ(prog.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Durable, DurableMoveKill,
                         ::testing::Values(MoveKillCase{"FinishedFile", true}, MoveKillCase{"PartFile", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Fills the volume holding dir to the last byte.
void fillUp(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::string chunk(64 << 10, 'x');
  while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size()) {
  }
  std::string byte(1, 'x');
  while (std::fwrite(byte.data(), 1, 1, f) == 1 && std::fflush(f) == 0) {
  }
  std::fclose(f);
}

}  // namespace

// The volume of the data folder is full when the program starts: it starts
// all the same with the settings it read, tells the interface that changes
// cannot be saved, answers a removal once it is in the journal's reserved
// room, and writes everything as soon as there is room again.
TEST(Durable, FullDataVolumeAtStartStillStartsAndSavesOnceThereIsRoom) {
  Program prog;
  TmpfsMount vol(prog.data(), "8m");
  if (!vol.ok()) GTEST_SKIP() << vol.why();
  ASSERT_TRUE(prog.start());
  json added = prog.call("POST", "/api/downloads", {{"url", "http://127.0.0.1:9/later.bin"}, {"dir", prog.out()}});
  ASSERT_TRUE(added.is_object());
  std::string id = added["download"].value("id", "");
  ASSERT_EQ(prog.quit(), 0);
  ASSERT_EQ(prog.saved().count(id), 1u);

  std::string filler = vol.file("filler.bin");
  fillUp(filler);
  ASSERT_TRUE(prog.start()) << "the program did not start on a full volume";
  json state = prog.call("GET", "/api/state?since=0");
  EXPECT_NE(state.value("saveError", ""), "") << state.dump();
  ASSERT_TRUE(prog.action(id, "remove"));
  EXPECT_TRUE(prog.item(id).is_null());
  EXPECT_EQ(prog.saved().count(id), 0u) << "the removal was answered but is not on disk";

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  EXPECT_TRUE(eventually([&] { return prog.saved().count(id) == 0; }, 15s)) << "the removal was never saved";
  EXPECT_TRUE(eventually([&] { return prog.call("GET", "/api/state?since=0").value("saveError", "") == ""; }, 15s));
  EXPECT_TRUE(json::parse(slurp(prog.data() + "/config.json"), nullptr, false).is_object());
  EXPECT_EQ(prog.quit(), 0);
}

namespace {

// An API call whose answer may be an error: the status and the JSON body.
std::pair<int, json> answer(const Program& prog, const std::string& path, const json& body) {
  auto r = prog.client().Post(path, prog.headers(), body.dump(), "application/json");
  if (!r) return {0, json()};
  return {r->status, json::parse(r->body, nullptr, false)};
}

}  // namespace

// The data folder's volume fills up while the program runs: small actions
// still fit into the room the journal keeps reserved, and each one answered
// is there after a kill. On a volume that filled up before any room was
// reserved (a data folder of an earlier version, whose journal did not stay),
// actions are refused with "unsaved" and nothing irreversible happens: a
// refused "remove with its file" leaves the file, a refused add leaves no
// download.
TEST(Durable, FullDataVolumeAnswersOnlyWhatIsOnDisk) {
  HttpTestServer web;
  const Content a = Resource::pattern(64 << 10, 3), b = Resource::pattern(64 << 10, 4);
  web.add("/a.bin", a);
  web.add("/b.bin", b);
  Program prog;
  TmpfsMount vol(prog.data(), "8m");
  if (!vol.ok()) GTEST_SKIP() << vol.why();
  const std::string filler = vol.file("filler.bin");
  ASSERT_TRUE(prog.start());
  std::string ida = prog.add(web.url("/a.bin"), 1), idb = prog.add(web.url("/b.bin"), 1);
  ASSERT_EQ(Program::statusOf(prog.waitEnd(ida, 30s)), "completed");
  ASSERT_EQ(Program::statusOf(prog.waitEnd(idb, 30s)), "completed");
  const std::string fileA = prog.out() + "/a.bin", fileB = prog.out() + "/b.bin";
  fillUp(filler);

  auto [stAdd, added] = answer(prog, "/api/downloads", {{"url", web.url("/later.bin")}, {"dir", prog.out()}});
  ASSERT_EQ(stAdd, 200) << added.dump();
  std::string idc = added["download"].value("id", "");
  auto [stRemove, removed] = answer(prog, "/api/downloads/" + ida + "/remove", {{"deleteFile", true}});
  ASSERT_EQ(stRemove, 200) << removed.dump();
  EXPECT_FALSE(fs::exists(fileA));
  auto [stDesc, described] = answer(prog, "/api/downloads/" + idb + "/update", {{"desc", "kept"}});
  ASSERT_EQ(stDesc, 200) << described.dump();
  prog.kill();
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  ASSERT_TRUE(prog.start());
  auto items = prog.items();
  EXPECT_EQ(items.count(ida), 0u) << "an answered removal came back";
  EXPECT_EQ(items.count(idc), 1u) << "an answered add was lost";
  ASSERT_EQ(items.count(idb), 1u);
  EXPECT_EQ(items[idb].value("desc", ""), "kept") << "an answered change was lost";
  ASSERT_EQ(prog.quit(), 0);

  ASSERT_EQ(::unlink((prog.data() + "/state.journal").c_str()), 0);
  fillUp(filler);
  ASSERT_TRUE(prog.start());
  auto [stGone, gone] = answer(prog, "/api/downloads/" + idb + "/remove", {{"deleteFile", true}});
  EXPECT_EQ(stGone, 400) << gone.dump();
  EXPECT_EQ(gone.value("code", ""), "unsaved") << gone.dump();
  auto [stMore, more] = answer(prog, "/api/downloads", {{"url", web.url("/more.bin")}, {"dir", prog.out()}});
  EXPECT_EQ(stMore, 400) << more.dump();
  EXPECT_EQ(more.value("code", ""), "unsaved") << more.dump();
  for (const auto& [id, v] : prog.items())
    EXPECT_EQ(v.value("url", "").find("more.bin"), std::string::npos) << "a refused add is in the list";
  EXPECT_TRUE(fileMatches(fileB, b)) << "a removal that was not saved deleted the file";
  prog.kill();
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  ASSERT_TRUE(prog.start());
  items = prog.items();
  ASSERT_EQ(items.count(idb), 1u) << "a refused removal happened";
  EXPECT_EQ(Program::statusOf(items[idb]), "completed");
  EXPECT_EQ(items.size(), 2u);
  EXPECT_TRUE(fileMatches(fileB, b));
  EXPECT_EQ(prog.quit(), 0);
}
