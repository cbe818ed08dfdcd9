#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/manager/manager.hpp"
#include "internal/plat/files.hpp"
#include "support/layers.hpp"
#include "support/process.hpp"
#include "support/saved_state.hpp"
#include "support/tempdir.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using vtl::test::slurp;
using vtl::test::spit;
using vtl::test::TempDir;

namespace {

// A small record with 100 bytes wanted and none done. The id also ends the address, so records
// with different ids have different addresses. Without a queue argument the key is left out
// altogether, so the loader meets a record that names no queue rather than an empty one.
json record(const std::string& id, const std::string& status, const std::string& queue = "") {
  json r = {{"id", id}, {"url", "http://127.0.0.1/" + id}, {"kind", "http"}, {"dir", "/tmp"},
            {"fileName", id + ".bin"}, {"category", "general"}, {"size", 100}, {"done", 0},
            {"status", status}, {"resumable", 0}, {"created", 1}};
  if (!queue.empty()) r["queue"] = queue;
  return r;
}

// Writes no "journal" key; a test that needs a generation builds its own object. The vector
// becomes a JSON array even when it holds one record.
std::string stateOf(std::vector<json> recs) { return json{{"version", 1}, {"downloads", recs}}.dump(); }

// Automatic resume is off, so a record that was active stays paused while a test looks at it. When
// the manager cannot be made, the failure is recorded here and null comes back, so a caller must
// check the pointer before using it.
std::shared_ptr<Manager> open(const TempDir& dir) {
  Options o;
  o.DataDir = dir.path();
  o.NoAutoResume = true;
  auto m = Manager::NewManager(o);
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : nullptr;
}

// Keeps the order of List, so comparisons with this result check the order of the downloads as
// well as which ones there are.
std::vector<std::string> ids(const Manager& m) {
  std::vector<std::string> out;
  for (auto& d : m.List()) out.push_back(d.ID);
  return out;
}

// Looks at the start of the name only, so a test need not know how the rest is formed. It does not
// descend into subfolders, and the folder must exist or the iterator throws.
bool anyFileStartsWith(const std::string& dir, const std::string& prefix) {
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) return true;
  return false;
}

}  // namespace

// Five records go in and three come out. The record without an id is dropped, and of the two with
// the same id the first wins: its "finishing" becomes "paused" with WasActive set, and the later
// "completed" is ignored. A missing status loads as "paused", and a queue that is not in the
// settings becomes "main".
TEST(ManagerState, LoadRulesForStatusQueueAndDuplicates) {
  TempDir dir;
  spit(dir.file("state.json"),
       stateOf({record("aaaaaaaaaaaa", "finishing"), record("bbbbbbbbbbbb", "", "gone-queue"),
                record("aaaaaaaaaaaa", "completed"), record("", "paused"), record("cccccccccccc", "completed", "main")}));
  auto m = open(dir);
  ASSERT_TRUE(m);
  EXPECT_EQ(ids(*m), (std::vector<std::string>{"aaaaaaaaaaaa", "bbbbbbbbbbbb", "cccccccccccc"}));
  auto a = m->Get("aaaaaaaaaaaa");
  EXPECT_EQ(a->Status, "paused");
  EXPECT_TRUE(a->WasActive);
  auto b = m->Get("bbbbbbbbbbbb");
  EXPECT_EQ(b->Status, "paused");
  EXPECT_EQ(b->Queue, "main");
  EXPECT_EQ(m->Get("cccccccccccc")->Status, "completed");
  EXPECT_TRUE(m->Get("nope").error().is(ErrNotFound));
}

// What acknowledged changes left in the journal is applied over the state
// file at the next start: only lines of the state file's generation (older
// ones were written into it already, and would undo newer changes), in
// order, and not a last line a crash cut short. The next whole write takes
// them in and empties the journal.
TEST(ManagerState, JournalOfTheStateFilesGenerationIsAppliedAtStart) {
  TempDir dir;
  spit(dir.file("state.json"), json{{"version", 1},
                                    {"journal", 5},
                                    {"downloads", {record("aaaaaaaaaaaa", "paused"), record("bbbbbbbbbbbb", "paused")}}}
                                   .dump());
  json renamed = record("aaaaaaaaaaaa", "paused");
  renamed["fileName"] = "a2.bin";
  std::string lines =
      json{{"gen", 4}, {"put", {record("aaaaaaaaaaaa", "error")}}, {"del", json::array()}}.dump() + "\n" +
      json{{"gen", 5}, {"put", {record("cccccccccccc", "paused")}}, {"del", {"bbbbbbbbbbbb"}}}.dump() + "\n" +
      json{{"gen", 5}, {"put", {renamed}}, {"del", json::array()}}.dump() + "\n" +
      R"({"gen":5,"put":[{"id":"dddddddddddd","url":"http://127.0.0.1/d")";
  spit(dir.file("state.journal"), lines);

  auto m = open(dir);
  ASSERT_TRUE(m);
  EXPECT_EQ(ids(*m), (std::vector<std::string>{"aaaaaaaaaaaa", "cccccccccccc"}));
  EXPECT_EQ(m->Get("aaaaaaaaaaaa")->FileName, "a2.bin");
  EXPECT_EQ(m->Get("aaaaaaaaaaaa")->Status, "paused");

  // An acknowledged change now goes into the journal and survives as well.
  ASSERT_FALSE(m->Remove("cccccccccccc", false));
  auto held = vtl::test::savedDownloads(dir.path());
  EXPECT_EQ(held.count("cccccccccccc"), 0u);
  EXPECT_EQ(held.count("aaaaaaaaaaaa"), 1u);

  m->Close();
  EXPECT_EQ(slurp(dir.file("state.journal")), "");
  auto state = json::parse(slurp(dir.file("state.json")));
  EXPECT_EQ(state["journal"], 6);
  ASSERT_EQ(state["downloads"].size(), 1u);
  EXPECT_EQ(state["downloads"][0]["fileName"], "a2.bin");
}

// Each line carries the checksum of its JSON. A line damaged in the middle
// (here a file name changed under its checksum, which still reads as JSON)
// is skipped, and the lines after it that verify are still applied; once the
// list is written whole, the damaged journal is kept aside under a
// "state.corrupt-" name and a fresh one begins.
TEST(ManagerState, DamagedJournalLineIsSkippedAndTheLinesAfterItKept) {
  TempDir dir;
  spit(dir.file("state.json"), json{{"version", 1},
                                    {"journal", 5},
                                    {"downloads", {record("aaaaaaaaaaaa", "paused"), record("bbbbbbbbbbbb", "paused")}}}
                                   .dump());
  json renamed = record("aaaaaaaaaaaa", "paused");
  renamed["fileName"] = "a2.bin";
  std::string damaged = vtl::test::journalLineFor(json{{"gen", 5}, {"put", {renamed}}, {"del", json::array()}}.dump());
  damaged.replace(damaged.find("a2.bin"), 6, "a3.bin");
  std::string lines =
      vtl::test::journalLineFor(json{{"gen", 5}, {"put", {record("cccccccccccc", "paused")}}, {"del", json::array()}}.dump()) +
      damaged +
      vtl::test::journalLineFor(json{{"gen", 5}, {"put", json::array()}, {"del", {"bbbbbbbbbbbb"}}}.dump());
  spit(dir.file("state.journal"), lines);

  auto m = open(dir);
  ASSERT_TRUE(m);
  EXPECT_EQ(ids(*m), (std::vector<std::string>{"aaaaaaaaaaaa", "cccccccccccc"}));
  EXPECT_EQ(m->Get("aaaaaaaaaaaa")->FileName, "aaaaaaaaaaaa.bin") << "a damaged line was applied";
  m->Close();

  std::string aside;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("state.corrupt-", 0) == 0) aside = e.path().string();
  ASSERT_FALSE(aside.empty()) << "the damaged journal was not kept";
  EXPECT_EQ(slurp(aside), lines);
  EXPECT_EQ(slurp(dir.file("state.journal")), "");
  auto held = vtl::test::savedDownloads(dir.path());
  EXPECT_EQ(held.count("cccccccccccc"), 1u);
  EXPECT_EQ(held.count("bbbbbbbbbbbb"), 0u);
}

TEST(ManagerState, DamagedFileIsSetAsideAndBackupLoads) {
  TempDir dir;
  spit(dir.file("state.json"), R"({"version":1,"downloads":[{"id":"aaaa)");  // cut off mid-write
  spit(dir.file("state.json.bak"), stateOf({record("bbbbbbbbbbbb", "paused")}));
  auto m = open(dir);
  ASSERT_TRUE(m);
  EXPECT_EQ(ids(*m), std::vector<std::string>{"bbbbbbbbbbbb"});
  EXPECT_TRUE(anyFileStartsWith(dir.path(), "state.corrupt-"));
  m->Close();
  // The next save writes a good file again.
  EXPECT_EQ(json::parse(slurp(dir.file("state.json")))["downloads"][0]["id"], "bbbbbbbbbbbb");
}

// An empty state file holds nothing to keep, so the backup loads as it does for a damaged file,
// but no "state.corrupt-" copy appears.
TEST(ManagerState, EmptyFileUsesBackupWithoutSettingAside) {
  TempDir dir;
  spit(dir.file("state.json"), "");
  spit(dir.file("state.json.bak"), stateOf({record("bbbbbbbbbbbb", "paused")}));
  auto m = open(dir);
  ASSERT_TRUE(m);
  EXPECT_EQ(ids(*m), std::vector<std::string>{"bbbbbbbbbbbb"});
  EXPECT_FALSE(anyFileStartsWith(dir.path(), "state.corrupt-"));
}

// Two unreadable files do not stop the manager from starting; it begins with an empty list, and
// the bad content stays in the folder under another name.
TEST(ManagerState, BothFilesBadStartsEmptyAndKeepsTheBadOne) {
  TempDir dir;
  spit(dir.file("state.json"), "not json");
  spit(dir.file("state.json.bak"), "{\"downloads\": 5");
  auto m = open(dir);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->List().empty());
  EXPECT_TRUE(anyFileStartsWith(dir.path(), "state.corrupt-"));
}

TEST(ManagerState, RecordsRoundTripThroughCloseAndReopen) {
  TempDir dir;
  json full = record("aaaaaaaaaaaa", "error", "main");
  full["segs"] = json::array({{{"s", 0}, {"e", 50}, {"p", 20}}, {{"s", 50}, {"e", 100}, {"p", 70}}});
  full["checksum"] = {{"algo", "md5"}, {"expected", std::string(32, 'f')}};
  full["err"] = "boom";
  full["errCode"] = "http";
  full["retryAt"] = 123;
  spit(dir.file("state.json"), stateOf({full, record("bbbbbbbbbbbb", "paused")}));
  Download before;
  {
    // The inner block closes and releases this manager before the second one opens the same
    // folder. The record is copied out first, so it can be compared field by field with the
    // reloaded one.
    auto m = open(dir);
    before = *m->Get("aaaaaaaaaaaa");
    m->Close();
  }
  auto m = open(dir);
  EXPECT_EQ(ids(*m), (std::vector<std::string>{"aaaaaaaaaaaa", "bbbbbbbbbbbb"}));
  EXPECT_EQ(*m->Get("aaaaaaaaaaaa"), before);
  // Mode 0600: after a save the file can be read and written by its owner, with no rights for the
  // group or others.
  auto st = std::filesystem::status(dir.file("state.json"));
  EXPECT_EQ(st.permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// "resumable" keeps the numbers the state file has always held (-1 ranges
// unusable, 0 not yet seen to work, 1 confirmed): each reads back as its
// meaning, and the state file and the interface's answer carry the same
// number again. A number the program never wrote is read by its sign.
TEST(ManagerState, ResumableNumbersOfTheStateFileReadBackTheSame) {
  struct Case {
    std::string id;
    int stored;
    Resumability want;
    int saved;  // in the state file and the answer
  };
  const std::vector<Case> cases = {{"aaaaaaaaaaaa", -1, Resumability::no, -1},
                                   {"bbbbbbbbbbbb", 0, Resumability::unknown, 0},
                                   {"cccccccccccc", 1, Resumability::yes, 1},
                                   {"dddddddddddd", -7, Resumability::no, -1},
                                   {"eeeeeeeeeeee", 2, Resumability::yes, 1}};
  TempDir dir;
  std::vector<json> recs;
  for (const auto& c : cases) {
    json r = record(c.id, "paused");
    r["resumable"] = c.stored;
    recs.push_back(r);
  }
  const std::string written = stateOf(recs);
  spit(dir.file("state.json"), written);
  {
    auto m = open(dir);
    ASSERT_TRUE(m);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id);
      auto d = m->Get(c.id);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->Resumable, c.want);
      EXPECT_EQ(json::parse(downloadToJson(*d))["resumable"], c.saved);
      auto v = m->ViewOf(c.id);
      ASSERT_TRUE(v);
      EXPECT_EQ(json::parse(viewToJson(*v))["resumable"], c.saved);
    }
    m->Close();
  }
  ASSERT_NE(slurp(dir.file("state.json")), written);  // written again by the program
  auto saved = vtl::test::savedDownloads(dir.path());
  for (const auto& c : cases) EXPECT_EQ(saved[c.id]["resumable"], c.saved) << c.id;
  auto m = open(dir);
  for (const auto& c : cases) EXPECT_EQ(m->Get(c.id)->Resumable, c.want) << c.id;
}

TEST(ManagerState, ChangesReachTheDiskThroughTheSaveLoop) {
  TempDir dir;
  spit(dir.file("state.json"), stateOf({record("aaaaaaaaaaaa", "paused")}));
  auto m = open(dir);
  auto it = m->get("aaaaaaaaaaaa");
  // Only the last value is waited for. Changes that fall into one write are saved together, so v1
  // to v49 may never be seen on disk.
  for (int i = 1; i <= 50; i++) m->update(it, [&](Download& d) { d.Desc = "v" + std::to_string(i); });
  // Coalesced into a write 700 ms after the first change; allow a loaded machine plenty of time.
  EXPECT_TRUE(vtl::test::eventually(
      [&] {
        // With exceptions off, text that does not parse gives a discarded value instead of a
        // throw, and the poll simply tries again.
        auto j = json::parse(slurp(dir.file("state.json")), nullptr, false);
        return !j.is_discarded() && j["downloads"][0].value("desc", "") == "v50";
      },
      10s, 50ms));
}

// Adds from many threads at once share the state writes they wait for: each
// returns with its download on disk, and they cost far fewer writes than adds.
TEST(ManagerState, AcknowledgedChangesFromManyThreadsShareWrites) {
  constexpr int kThreads = 8, kEach = 50;
  TempDir dir;
  auto m = open(dir);
  // Taken after the start, so writes made while opening do not count against the adds.
  std::uint64_t before = m->StateWrites();
  std::vector<std::thread> adders;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t)
    adders.emplace_back([&, t] {
      // Thread and index together make each address unique, so none of the 400 adds meets a
      // duplicate. Failures are only counted here and checked once the threads are joined.
      for (int i = 0; i < kEach; ++i) {
        AddRequest r;
        r.URL = "http://127.0.0.1:9/t" + std::to_string(t) + "-" + std::to_string(i) + ".bin";
        if (!m->Add(r)) failed++;
      }
    });
  for (auto& a : adders) a.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(vtl::test::savedDownloads(dir.path()).size(), size_t{kThreads * kEach});
  std::uint64_t writes = m->StateWrites() - before;
  RecordProperty("writes", std::to_string(writes));
  // 8 threads with 50 adds each make 400 changes; at most 200 writes are allowed, an average of
  // two or more adds for each write.
  EXPECT_LE(writes, std::uint64_t{kThreads * kEach / 2});
}

// A record saved with a move under way ("moveFrom" -> "moveTo") and what a
// crash left on disk: the next start takes the place that is true and keeps
// no half copy. Paths are relative to the test folder; "" content means the
// file is not there.
struct MoveCase {
  const char* name;
  std::string status;            // of the saved record
  std::string from, to;          // the move
  std::string fromData, toData;  // on disk at the start
  bool halfCopy;                 // an unfinished copy lies beside to
  std::string wantStatus, wantPath, wantPart;  // the record after loading ("" part: none)
  // Whether the source must be absent after the start, either because it was never there or
  // because settling the move removed it.
  bool fromGone;
  std::string kind = "http";
};

// The full file is 1000 bytes, and the record says so too. In these cases the target is accepted
// when it has that size, even if the source still exists, and the source is then removed. "other"
// and "short" have 5 bytes, so they are not taken for the download: the record goes back to its
// part path and stays paused, even where that part is gone.
TEST(ManagerState, MoveCutShortByACrashIsSettledAtStart) {
  const std::string file(1000, 'f');
  const MoveCase cases[] = {
      {"renamed finished file", "downloading", "a/f.bin.vtlpart", "a/f.bin", "", file, false, "completed", "a/f.bin", "",
       true},
      {"rename not done", "downloading", "a/f.bin.vtlpart", "a/f.bin", file, "", false, "paused", "a/f.bin",
       "a/f.bin.vtlpart", false},
      {"another file took the name", "downloading", "a/f.bin.vtlpart", "a/f.bin", file, "other", false, "paused",
       "a/f.bin", "a/f.bin.vtlpart", false},
      {"short file at the name", "downloading", "a/f.bin.vtlpart", "a/f.bin", "", "short", false, "paused", "a/f.bin",
       "a/f.bin.vtlpart", true},
      {"moved finished file", "completed", "a/f.bin", "b/f.bin", "", file, false, "completed", "b/f.bin", "", true},
      {"copied, source not removed", "completed", "a/f.bin", "b/f.bin", file, file, false, "completed", "b/f.bin", "",
       true},
      {"copy cut short", "completed", "a/f.bin", "b/f.bin", file, "", true, "completed", "a/f.bin", "", false},
      {"moved part file", "paused", "a/f.bin.vtlpart", "b/g.bin.vtlpart", "", file, false, "paused", "b/g.bin",
       "b/g.bin.vtlpart", true},
      {"part copy cut short", "paused", "a/f.bin.vtlpart", "b/g.bin.vtlpart", file, "", true, "paused", "a/f.bin",
       "a/f.bin.vtlpart", false},
      // A joined stream moved out of its work folder: that folder goes too.
      {"joined stream moved", "downloading", "a/f.mp4.vtlpart.d/joined.mp4", "a/f.mp4", "", file, false, "completed",
       "a/f.mp4", "", true, "hls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir.file("a"));
    std::filesystem::create_directories(dir.file("b"));
    // Needed for the joined stream, whose source lies one level deeper, in a/f.mp4.vtlpart.d; for
    // the other cases the folder exists already.
    std::filesystem::create_directories(std::filesystem::path(dir.file(c.from)).parent_path());
    if (!c.fromData.empty()) spit(dir.file(c.from), c.fromData);
    if (!c.toData.empty()) spit(dir.file(c.to), c.toData);
    // The name is asked from the same helper the move uses, so the 10 byte half copy lies exactly
    // where the next start looks for one.
    std::string tmp = moveTempFor(dir.file(c.to));
    if (c.halfCopy) spit(tmp, file.substr(0, 10));
    // Saved as the move left it: place and name already the new ones.
    json rec = record("aaaaaaaaaaaa", c.status);
    std::filesystem::path to(dir.file(c.to));
    rec["dir"] = to.parent_path().string();
    // A record's name never carries the part suffix: b/g.bin.vtlpart gives "g.bin" through stem,
    // while a finished target such as b/f.bin keeps its whole file name.
    rec["fileName"] = std::string(c.to).ends_with(".vtlpart") ? to.stem().string() : to.filename().string();
    rec["size"] = file.size();
    rec["kind"] = c.kind;
    // A completed record has all bytes done and no part path. For a stream the part path is
    // a/f.mp4.vtlpart, without the ".d" of its work folder; otherwise the part is the source of
    // the move itself.
    if (c.status == "completed") rec["done"] = file.size();
    else if (c.kind == "hls") rec["part"] = dir.file("a/f.mp4.vtlpart");
    else rec["part"] = dir.file(c.from);
    rec["moveFrom"] = dir.file(c.from);
    rec["moveTo"] = dir.file(c.to);
    spit(dir.file("state.json"), stateOf({rec}));

    auto m = open(dir);
    auto d = *m->Get("aaaaaaaaaaaa");
    EXPECT_EQ(d.Status, c.wantStatus);
    EXPECT_EQ(d.Dir + "/" + d.FileName, dir.file(c.wantPath));
    EXPECT_EQ(d.PartPath, c.wantPart.empty() ? "" : dir.file(c.wantPart));
    // Both ends must be cleared, or the following start would try to settle the same move again.
    EXPECT_TRUE(d.MoveFrom.empty() && d.MoveTo.empty());
    EXPECT_FALSE(vtl::test::exists(tmp));
    EXPECT_EQ(vtl::test::exists(dir.file(c.from)), !c.fromGone);
    if (c.wantStatus == "completed") {
      EXPECT_EQ(d.Done, static_cast<std::int64_t>(file.size()));
      EXPECT_TRUE(d.Segments.empty());
    }
    if (c.kind == "hls") {
      EXPECT_FALSE(std::filesystem::exists(dir.file("a/f.mp4.vtlpart.d")));
    }
    m->Close();
    // The settled record is what the state file holds now.
    auto saved = json::parse(slurp(dir.file("state.json")));
    EXPECT_FALSE(saved["downloads"][0].contains("moveTo"));
    EXPECT_EQ(saved["downloads"][0].value("status", ""), c.wantStatus == "paused" ? "paused" : c.wantStatus);
  }
}

// The second Close has nothing left to wait for and must return at once. config.json is there
// afterwards although no setting was changed.
TEST(Manager, CloseTwiceAndWorkAfterClose) {
  TempDir dir;
  auto m = open(dir);
  m->Close();
  auto start = std::chrono::steady_clock::now();
  m->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(vtl::test::exists(dir.file("config.json")));
}

TEST(Manager, EveryListenerGetsEachEventOnceOnItsOwnThread) {
  TempDir dir;
  auto m = open(dir);
  // Changed from the delivery threads, hence atomic. The listeners hold references to these
  // locals, so the manager has to be closed before they go out of scope.
  std::atomic<int> a = 0, b = 0;
  std::atomic<bool> otherThread = true;
  auto caller = std::this_thread::get_id();
  m->Listen([&](const Event& e) {
    if (e.Type == "completed") a++;
    if (std::this_thread::get_id() == caller) otherThread = false;
  });
  m->Listen([&](const Event&) { b++; });
  m->emit(Event{"completed", "aaaaaaaaaaaa", "x.bin", "/tmp/x.bin", "", "", ""});
  m->emit(Event{"failed", "aaaaaaaaaaaa", "x.bin", "", "", "", "boom"});
  m->Close();  // waits for deliveries still running
  // The first listener counts only "completed", one of the two events; the second counts both.
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_TRUE(otherThread);
  // Fields that are empty are left out, and the keys come in alphabetical order.
  EXPECT_EQ(eventToJson(Event{"failed", "id", "", "", "", "", "boom"}), R"({"error":"boom","id":"id","type":"failed"})");
}

TEST(ManagerSettings, RemovedQueueMovesItsDownloadsToMain) {
  TempDir dir;
  {
    auto m = open(dir);
    // A copy: edits to it change nothing until SetSettings takes it.
    Settings s = *m->settings();
    QueueCfg night;
    night.ID = "night";
    night.Name = "Night";
    s.Queues.push_back(night);
    ASSERT_FALSE(m->SetSettings(s));
    m->Close();
  }
  // Written after Close, which saves the state itself and could replace this file. The queue
  // "night" is known from the stored settings by now, so the record keeps it on loading.
  spit(dir.file("state.json"), stateOf({record("aaaaaaaaaaaa", "queued", "night")}));
  auto m = open(dir);
  EXPECT_EQ(m->Get("aaaaaaaaaaaa")->Queue, "night");
  auto rev = m->Rev();
  auto setRev = m->SettingsRev();
  Settings s = *m->settings();
  // "main" is at index 0 and "night" was appended behind it, so this erases "night".
  s.Queues.erase(s.Queues.begin() + 1);
  ASSERT_FALSE(m->SetSettings(s));
  EXPECT_EQ(m->Get("aaaaaaaaaaaa")->Queue, "main");
  // Both counters must rise, since one call changed a download as well as the settings.
  EXPECT_GT(m->Rev(), rev);
  EXPECT_GT(m->SettingsRev(), setRev);
  EXPECT_EQ(m->settings()->Queues.size(), 1u);
}

TEST(ManagerSettings, SpeedLimitAndCategoryFolder) {
  TempDir dir;
  auto m = open(dir);
  ASSERT_FALSE(m->SetSpeedLimit(true, 256));
  // The setting is in KiB and the limiter in bytes: 256 becomes 262144 bytes per second. A rate of
  // 0, as after switching off below, means no limit.
  EXPECT_EQ(m->globalLimiter().Rate(), 256 * 1024);
  ASSERT_FALSE(m->SetSpeedLimit(false, 0));
  EXPECT_EQ(m->settings()->SpeedLimitKB, 256);  // kept for the next time it is switched on
  EXPECT_EQ(m->globalLimiter().Rate(), 0);
  EXPECT_EQ(m->SetCategoryDir("music", "relative/path").message(), "the folder must be given with its full path");
  EXPECT_EQ(m->SetCategoryDir("nope", dir.path()).message(), "there is no such category");
  // Spaces around the id and the slash at the end of the path are dropped. The folder does not
  // exist yet, and that is no error.
  ASSERT_FALSE(m->SetCategoryDir(" music ", dir.path() + "/m/"));
  for (auto& c : m->settings()->Categories) {
    if (c.ID == "music") {
      EXPECT_EQ(c.Dir, dir.path() + "/m");
    }
  }
}

// Limits far beyond any link (as a settings body or a saved record may hold
// them) mean no limit: they never wrap around into a crawl of a few KiB/s.
TEST(ManagerSettings, AbsurdSpeedLimitsAreClampedInsteadOfOverflowing) {
  constexpr std::int64_t kAtLeast = std::int64_t{1} << 40;  // 1 TiB/s
  // These values wrap when multiplied by 1024 in 64 bits: 2^54 + 1 KiB would become 1024 bytes per
  // second and 2^54 + 2 would become 2048. 2^62 would give 0 and INT64_MAX a negative rate.
  const std::int64_t huge[] = {(std::int64_t{1} << 54) + 1, (std::int64_t{1} << 54) + 2, std::int64_t{1} << 62,
                               INT64_MAX};
  TempDir dir;
  std::string id = "aaaaaaaaaaaa";
  json rec = record(id, "paused");
  rec["limit"] = INT64_MAX;
  spit(dir.file("state.json"), stateOf({rec}));
  auto m = open(dir);
  EXPECT_LE(m->Get(id)->LimitBps, std::int64_t{1} << 41);
  for (std::int64_t kb : huge) {
    SCOPED_TRACE(kb);
    Settings s = *m->settings();
    s.SpeedLimitOn = true;
    s.SpeedLimitKB = kb;
    ASSERT_FALSE(m->SetSettings(s));
    EXPECT_GE(m->globalLimiter().Rate(), kAtLeast);
    // The two upper bounds agree: 2^31 KiB is 2^41 bytes, the most a single download's limit may
    // hold.
    EXPECT_LE(m->settings()->SpeedLimitKB, std::int64_t{1} << 31);
    Patch p;
    // A download's own limit is already in bytes, so the same number is clamped here without a
    // multiplication.
    p.LimitBps = kb;
    ASSERT_FALSE(m->Update(id, p));
    EXPECT_GE(m->Get(id)->LimitBps, kAtLeast);
    EXPECT_LE(m->Get(id)->LimitBps, std::int64_t{1} << 41);
  }
  // 2^31 - 1 KiB is just under 2^41 bytes, so it lies inside the bound and still far above the
  // 2^40 asked for.
  ASSERT_FALSE(m->SetSpeedLimit(true, INT32_MAX));
  EXPECT_GE(m->globalLimiter().Rate(), kAtLeast);
  m->Close();
  // A settings file holding such a value loads clamped too.
  json cfg = json::parse(slurp(dir.file("config.json")));
  cfg["settings"]["speedLimitKB"] = INT64_MAX;
  spit(dir.file("config.json"), cfg.dump());
  m = open(dir);
  EXPECT_GE(m->globalLimiter().Rate(), kAtLeast);
}

TEST(ManagerTokens, PairingKeepsTheTokenAndRevokeRemovesIt) {
  TempDir dir;
  auto m = open(dir);
  EXPECT_EQ(m->UIToken().size(), 64u);
  ExtToken bySecret;
  bySecret.Name = "VTL";
  bySecret.Via = kViaSecret;
  bySecret.SecretTag = "tag-1";
  std::string t = m->ExtTokenFor("chrome-extension://abc", bySecret);
  EXPECT_EQ(t.size(), 64u);
  EXPECT_EQ(m->ExtTokenFor("chrome-extension://abc", bySecret), t);
  EXPECT_EQ(m->ExtTokenOrigin(t, "tag-1"), "chrome-extension://abc");
  EXPECT_EQ(m->ExtTokenOrigin(t, "tag-2"), "") << "another secret";
  EXPECT_EQ(m->ExtTokenOrigin(t, ""), "") << "no secret at all";
  EXPECT_EQ(m->ExtTokenOrigin(t.substr(0, 31), "tag-1"), "");
  // A new secret: a new token in place of the old one.
  bySecret.SecretTag = "tag-2";
  std::string t2 = m->ExtTokenFor("chrome-extension://abc", bySecret);
  EXPECT_NE(t2, t);
  EXPECT_EQ(m->ExtList().size(), 1u);
  EXPECT_EQ(m->ExtTokenOrigin(t, "tag-2"), "");
  // A consent holds with its key, whatever the secret.
  ExtToken byConsent;
  byConsent.Via = kViaConsent;
  byConsent.KeyHash = "hash-1";
  std::string c = m->ExtTokenFor("moz-extension://x", byConsent);
  EXPECT_EQ(m->ExtTokenOrigin(c, ""), "moz-extension://x");
  EXPECT_EQ(m->ExtTokenByKey("moz-extension://x", "hash-1"), c);
  EXPECT_EQ(m->ExtTokenByKey("moz-extension://x", "hash-2"), "");
  EXPECT_EQ(m->ExtTokenByKey("moz-extension://y", "hash-1"), "");
  EXPECT_TRUE(m->ExtPaired("chrome-extension://abc"));
  EXPECT_EQ(m->ExtList()[0].Token, "");
  ASSERT_FALSE(m->ExtRevoke("chrome-extension://abc"));
  EXPECT_FALSE(m->ExtPaired("chrome-extension://abc"));
  EXPECT_EQ(m->ExtTokenOrigin(t2, "tag-2"), "");
}

TEST(FileHelpers, AtomicWriteKeepsThePreviousVersion) {
  TempDir dir;
  std::string p = dir.file("sub/f.json");
  // These helpers return an error that is true on failure, so ASSERT_FALSE means the call worked.
  // The folder "sub" does not exist yet and is made by the write.
  ASSERT_FALSE(writeFileAtomic(p, "one", 0600));
  ASSERT_FALSE(writeFileAtomic(p, "two", 0600));
  EXPECT_EQ(slurp(p), "two");
  EXPECT_EQ(slurp(p + ".bak"), "one");
  EXPECT_FALSE(vtl::test::exists(p + ".tmp"));
  spit(p, "");
  // The file was just emptied, which counts as lost content, so the backup from the second write
  // is read. With neither file there, the error is "not exist".
  EXPECT_EQ(*readFileWithBackup(p), "one");
  EXPECT_TRUE(isNotExist(readFileWithBackup(dir.file("missing")).error()));
  // A file where the folder should be: the write fails and changes nothing.
  spit(dir.file("plain"), "keep");
  EXPECT_TRUE(writeFileAtomic(dir.file("plain/f.json"), "x", 0600));
  EXPECT_EQ(slurp(dir.file("plain")), "keep");
}

TEST(FileHelpers, MoveFileAcrossVolumesAndRefusesToOverwrite) {
  TempDir dir;
  spit(dir.file("a"), "payload");
  // /dev/shm is a separate (tmpfs) volume on Linux when present.
  std::string other = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : dir.path();
  // The process id keeps test runs at the same time apart in the shared folder. The parent of the
  // target does not exist, so the move has to create it.
  std::string dst = other + "/vtl-move-test-" + std::to_string(::getpid()) + "/b";
  ASSERT_FALSE(moveFile(dir.file("a"), dst)) << dst;
  EXPECT_EQ(slurp(dst), "payload");
  EXPECT_FALSE(vtl::test::exists(dir.file("a")));
  // The way back crosses the volumes in the other direction.
  ASSERT_FALSE(moveFile(dst, dir.file("back")));
  EXPECT_EQ(slurp(dir.file("back")), "payload");
  std::filesystem::remove_all(std::filesystem::path(dst).parent_path());
  // On one volume too, a file already at the target stays untouched.
  spit(dir.file("there"), "someone else's");
  EXPECT_TRUE(moveFile(dir.file("back"), dir.file("there")));
  EXPECT_EQ(slurp(dir.file("there")), "someone else's");
  EXPECT_EQ(slurp(dir.file("back")), "payload");
  EXPECT_TRUE(isNotExist(moveFile(dir.file("missing"), dir.file("x"))));
  // Removing a file that is already gone counts as success.
  EXPECT_FALSE(removeRetry(dir.file("missing")));
}

TEST(ManagerSettings, StartAtLoginFollowsTheEntryAndTheSetting) {
  // Both variables point into this temporary home, so the login entry is written there and not
  // into the real one of whoever runs the tests.
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
  TempDir dir;
  Options o;
  o.DataDir = dir.path();
  o.NoAutoResume = true;
  o.ManageAutostart = true;
  // Made directly, because open leaves ManageAutostart unset and this test needs it on.
  auto m = *Manager::NewManager(o);
  EXPECT_FALSE(m->settings()->Autostart);
  Settings s = *m->settings();
  s.Autostart = true;
  ASSERT_FALSE(m->SetSettings(s));
  std::string entry = home.file("config/autostart/vantrel.desktop");
  ASSERT_TRUE(vtl::test::exists(entry));
  EXPECT_NE(slurp(entry).find("--minimized"), std::string::npos);
  m->Close();
  // The entry, not the stored setting, decides at the next start.
  std::filesystem::remove(entry);
  // The stored setting still says true from the first run; with the entry deleted, the new manager
  // must report false.
  auto again = *Manager::NewManager(o);
  EXPECT_FALSE(again->settings()->Autostart);
  again->Close();
}
