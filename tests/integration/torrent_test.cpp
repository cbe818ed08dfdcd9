// Torrents on a local swarm (tests/support/swarm.py): a magnet link, a
// .torrent at an http address or uploaded, complete with the seeders' exact
// bytes; hostile names stay inside the folder; files left out are never
// written; a run stopped halfway goes on after a restart; a magnet link
// whose file list never comes and a broken .torrent end with clear errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "internal/manager/manager.hpp"
#include "internal/model/srcerror.hpp"
#include "support/http_server.hpp"
#include "support/manager_fixture.hpp"
#include "support/process.hpp"
#include "support/swarm.hpp"
#include "support/tempdir.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct TorrentEnv {
  ManagerFixture f;
  TempDir swarmDir;
  TestSwarm swarm;
  std::string out = f.root.file("out");

  explicit TorrentEnv(std::chrono::milliseconds metadataWait = 0ms) {
    f.metadataWait = metadataWait;
    EXPECT_TRUE(f.open(false));
    model::Settings s = *f.m->settings();
    s.Proxy.Mode = "none";
    s.Torrent.DHT = false;
    s.Torrent.LSD = false;
    s.Torrent.Seed = "stop";
    EXPECT_FALSE(f.m->SetSettings(s));
  }

  std::string add(manager::AddRequest r) {
    if (r.Dir.empty()) r.Dir = out;
    r.Start = true;
    auto v = f.m->Add(r);
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    return v ? v->d.ID : "";
  }

  model::Download rec(const std::string& id) { return *f.m->Get(id); }
};

manager::AddRequest addOf(const std::string& url) {
  manager::AddRequest r;
  r.URL = url;
  return r;
}

// The file at path holds exactly the bytes of the file at want (a short
// account of the first difference otherwise, not the bytes).
testing::AssertionResult sameFile(const std::string& path, const std::string& want) {
  std::string a = slurp(path), b = slurp(want);
  if (b.empty()) return testing::AssertionFailure() << want << " is empty or missing";
  if (a == b) return testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return testing::AssertionFailure() << path << ": " << a.size() << " bytes, " << b.size() << " wanted, first difference at " << i;
}

// Every regular file below dir, by its path relative to dir.
std::set<std::string> filesBelow(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), dir).string());
  return out;
}

}  // namespace

TEST(Torrent, MagnetLinkCompletesWithTheSeedersBytes) {
  TorrentEnv e;
  ASSERT_FALSE(e.swarm.start({.Files = {{"a.bin", 3000000}, {"sub/b.bin", 100007}}, .Seeders = 2}, e.swarmDir.path()));
  std::string id = e.add(addOf(e.swarm.magnet));
  ASSERT_TRUE(e.f.waitStatus(id, "completed", 120s)) << e.rec(id).Status << " " << e.rec(id).Err;
  model::Download d = e.rec(id);
  EXPECT_EQ(d.FileName, "set");
  EXPECT_EQ(d.Size, 3000000 + 100007);
  std::string root = d.Dir + "/" + d.FileName;
  EXPECT_EQ(filesBelow(root), (std::set<std::string>{"a.bin", "sub/b.bin"}));
  EXPECT_TRUE(sameFile(root + "/a.bin", e.swarm.data + "/set/a.bin"));
  EXPECT_TRUE(sameFile(root + "/sub/b.bin", e.swarm.data + "/set/sub/b.bin"));
  // Nothing is left beside it: no work folder, no part file.
  EXPECT_EQ(filesBelow(e.out), (std::set<std::string>{"set/a.bin", "set/sub/b.bin"}));
}

TEST(Torrent, MagnetLinkWhoseFileListNeverComesFailsClearly) {
  TorrentEnv e(1500ms);
  // A peer address where nobody listens.
  std::string id = e.add(addOf("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=never&x.pe=127.0.0.1:9"));
  ASSERT_TRUE(e.f.waitStatus(id, "error", 60s)) << e.rec(id).Status;
  EXPECT_EQ(e.rec(id).ErrCode, "metadata") << e.rec(id).Err;
  EXPECT_EQ(e.rec(id).FileName, "never");
}

// The three other roads to the same torrent: its .torrent at an http
// address (recognised by its type, or by its bytes behind a neutral type),
// and the file itself uploaded. The seeders are found through the tracker
// the .torrent names.
TEST(Torrent, TorrentFileCompletesByEveryRoad) {
  struct Case {
    const char* name;
    const char* path;   // served at; "" for the upload
    const char* type;
  } cases[] = {
      {"by type", "/get?id=1", "application/x-bittorrent"},
      {"by content", "/files/42", "application/octet-stream"},
      {"uploaded", "", ""},
  };
  TorrentEnv e;
  ASSERT_FALSE(e.swarm.start({.Files = {{"one.bin", 1500000}, {"two/three.bin", 70000}}, .Tracker = true}, e.swarmDir.path()));
  std::string file = slurp(e.swarm.torrentPath);
  HttpTestServer srv;
  for (const auto& c : cases)
    if (*c.path) srv.add(std::string(c.path).substr(0, std::string(c.path).find('?')), Resource::bytes(file)).contentType(c.type);
  ASSERT_FALSE(srv.startError());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager::AddRequest r;
    r.Dir = e.out + "/" + std::to_string(++n);
    if (*c.path) r.URL = srv.url(c.path);
    else {
      r.URL = "magnet:?xt=urn:btih:" + e.swarm.hash + "&dn=set";
      r.TorrentFile = file;
    }
    std::string id = e.add(r);
    ASSERT_TRUE(e.f.waitStatus(id, "completed", 120s)) << e.rec(id).Status << " " << e.rec(id).Err;
    model::Download d = e.rec(id);
    EXPECT_EQ(d.Kind, "torrent");
    EXPECT_EQ(d.FileName, "set");
    std::string root = d.Dir + "/" + d.FileName;
    EXPECT_EQ(filesBelow(r.Dir), (std::set<std::string>{"set/one.bin", "set/two/three.bin"}));
    EXPECT_TRUE(sameFile(root + "/one.bin", e.swarm.data + "/set/one.bin"));
    EXPECT_TRUE(sameFile(root + "/two/three.bin", e.swarm.data + "/set/two/three.bin"));
    // Removed: done with the seeders before the next road.
    EXPECT_FALSE(e.f.m->Remove(id, false));
  }
}

// A torrent added for its dialog shows its name, size and files before
// anything is fetched; the file the dialog leaves out is never written, not
// even in part.
TEST(Torrent, FilesLeftOutAreNeverWritten) {
  TorrentEnv e;
  ASSERT_FALSE(e.swarm.start({.Files = {{"keep.bin", 2000000}, {"skip.bin", 1000001}}}, e.swarmDir.path()));
  manager::AddRequest r = addOf(e.swarm.magnet);
  r.Dir = e.out;
  r.Pending = true;
  auto v = e.f.m->Add(r);
  ASSERT_TRUE(v) << v.error().message();
  std::string id = v->d.ID;
  std::vector<model::FileView> files;
  ASSERT_TRUE(eventually([&] {
    auto d = e.f.m->DetailOf(id);
    if (d) files = d->Files;
    return files.size() == 2;
  }, 60s));
  EXPECT_EQ(e.rec(id).FileName, "set");
  EXPECT_EQ(e.rec(id).Size, 3000001);
  int skip = -1;
  for (const auto& f : files) {
    if (f.Path == "skip.bin") skip = f.Index;
    EXPECT_TRUE(f.Wanted);
  }
  ASSERT_GE(skip, 0);
  // Waiting for the dialog fetches nothing.
  EXPECT_EQ(e.rec(id).Done, 0);
  manager::ConfirmRequest c;
  c.Skip = std::vector<int>{skip};
  ASSERT_FALSE(e.f.m->Confirm(id, c));
  ASSERT_TRUE(e.f.waitStatus(id, "completed", 120s)) << e.rec(id).Err;
  model::Download d = e.rec(id);
  EXPECT_EQ(d.Size, 2000000);
  EXPECT_EQ(filesBelow(e.out), (std::set<std::string>{"set/keep.bin"}));
  EXPECT_TRUE(sameFile(d.Dir + "/set/keep.bin", e.swarm.data + "/set/keep.bin"));
  auto detail = e.f.m->DetailOf(id);
  ASSERT_TRUE(detail);
  for (const auto& f : detail->Files) EXPECT_EQ(f.Wanted, f.Index != skip) << f.Path;
}

// A torrent's names come from outside: each lands inside the download's own
// folder, through the naming rules, apart from the others.
TEST(Torrent, HostileNamesStayInsideTheFolder) {
  TorrentEnv e;
  ASSERT_FALSE(e.swarm.start({.Hostile = true}, e.swarmDir.path()));
  std::string id = e.add(addOf(e.swarm.magnet));
  ASSERT_TRUE(e.f.waitStatus(id, "completed", 120s)) << e.rec(id).Err;
  model::Download d = e.rec(id);
  EXPECT_EQ(d.Dir, e.out);
  EXPECT_EQ(d.FileName.find('/'), std::string::npos);
  std::string root = e.out + "/" + d.FileName;
  // Where the library would have put each (the seeder's copy) and where
  // it landed, inside the root.
  const std::pair<std::string, std::string> landed[] = {
      {"escape.txt", "escape.txt"},
      {"etc/abs.txt", "etc/abs.txt"},
      {std::string(240, 'x') + ".bin", std::string(196, 'x') + ".bin"},
      {"sub/a:b?.txt", "sub/a_b_.txt"},
      {"sub/a_b_.txt", "sub/a_b_ (1).txt"},
      {"CON", "_CON"},
      {"ok.txt", "ok.txt"},
  };
  std::set<std::string> want;
  for (const auto& [lib, ours] : landed) want.insert(d.FileName + "/" + ours);
  EXPECT_EQ(filesBelow(e.out), want);
  std::string seedRoot;
  for (const auto& entry : fs::directory_iterator(e.swarm.data)) seedRoot = entry.path().string();
  for (const auto& [lib, ours] : landed) {
    SCOPED_TRACE(ours);
    EXPECT_TRUE(sameFile(root + "/" + ours, seedRoot + "/" + lib));
  }
}

// Stopped halfway (the only seeder has half the pieces), the manager closed
// and opened again: the download goes on from its resume data once a
// seeder with everything turns up, and completes with the exact bytes.
TEST(Torrent, PausedHalfwayResumesAfterARestart) {
  TorrentEnv e;
  ASSERT_FALSE(e.swarm.start({.Files = {{"big.bin", 4000000}}, .Have = 0.5, .Tracker = true}, e.swarmDir.path()));
  std::string id = e.add(addOf(e.swarm.magnetBare));
  ASSERT_TRUE(eventually([&] { return e.rec(id).Done >= 1500000; }, 120s)) << e.rec(id).Done << " " << e.rec(id).Err;
  ASSERT_FALSE(e.f.m->Pause(id));
  std::int64_t kept = e.rec(id).Done;
  EXPECT_GE(kept, 1500000);
  EXPECT_LE(kept, 2000000);
  EXPECT_TRUE(exists(e.f.data + "/torrents/" + id + ".resume"));
  e.f.close();
  ASSERT_TRUE(e.f.open(false));
  EXPECT_EQ(e.rec(id).Done, kept);
  e.swarm.signalFullSeeder();
  ASSERT_FALSE(e.f.m->Start(id));
  ASSERT_TRUE(e.f.waitStatus(id, "completed", 120s)) << e.rec(id).Err;
  EXPECT_TRUE(sameFile(e.out + "/set/big.bin", e.swarm.data + "/set/big.bin"));
}

TEST(Torrent, BrokenTorrentFilesFailClearly) {
  TorrentEnv e;
  // Uploaded: refused before anything is added.
  for (std::string bad : {std::string("not bencode at all"), std::string("d4:infoi1ee"), std::string()}) {
    manager::AddRequest r = addOf("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567");
    r.TorrentFile = bad.empty() ? std::string("d") : bad;
    auto v = e.f.m->Add(r);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(model::ErrorCode(v.error()), "torrent") << v.error().message();
  }
  EXPECT_TRUE(e.f.m->List().empty());
  // At an address: the run fails with the same code.
  HttpTestServer srv;
  srv.add("/broken.torrent", Resource::bytes("d4:infod4:name1:x12:piece lengthi0eee")).contentType("application/x-bittorrent");
  ASSERT_FALSE(srv.startError());
  std::string id = e.add(addOf(srv.url("/broken.torrent")));
  ASSERT_TRUE(e.f.waitStatus(id, "error", 60s)) << e.rec(id).Status;
  EXPECT_EQ(e.rec(id).ErrCode, "torrent") << e.rec(id).Err;
  EXPECT_EQ(e.rec(id).Kind, "torrent");
}

// Seeding keeps the download completed and counts what it sent; pausing it
// ends the seeding and leaves it completed. Removing it with its files
// takes exactly the torrent's files and what the data folder kept of it.
TEST(Torrent, SeedingKeepsItCompletedAndRemovalTakesItsFiles) {
  TorrentEnv e;
  model::Settings s = *e.f.m->settings();
  s.Torrent.Seed = "forever";
  ASSERT_FALSE(e.f.m->SetSettings(s));
  ASSERT_FALSE(e.swarm.start({.Files = {{"a.bin", 500000}, {"d/b.bin", 30000}}}, e.swarmDir.path()));
  std::string id = e.add(addOf(e.swarm.magnet));
  ASSERT_TRUE(e.f.waitStatus(id, "completed", 120s)) << e.rec(id).Err;
  ASSERT_TRUE(eventually([&] {
    auto v = e.f.m->ViewOf(id);
    return v && v->Swarm.Known && v->Swarm.Seeding;
  }, 30s));
  EXPECT_EQ(e.rec(id).Status, "completed");
  ASSERT_FALSE(e.f.m->Pause(id));
  EXPECT_EQ(e.rec(id).Status, "completed");
  EXPECT_FALSE(e.f.m->ViewOf(id)->Swarm.Seeding);
  spit(e.out + "/set/mine.txt", "the user's own");
  ASSERT_FALSE(e.f.m->Remove(id, true));
  EXPECT_EQ(filesBelow(e.out), (std::set<std::string>{"set/mine.txt"}));
  EXPECT_TRUE(filesBelow(e.f.data + "/torrents").empty());
}

// Moved to another folder while on its way (paused halfway), it goes on
// there from what it had, and completes in the new folder with the exact
// bytes; moved again once complete, its folder of files follows whole.
TEST(Torrent, MovedOnItsWayAndOnceCompleteItsFilesFollow) {
  TorrentEnv e;
  ASSERT_FALSE(e.swarm.start({.Files = {{"big.bin", 3000000}, {"d/small.bin", 20011}}, .Have = 0.5, .Tracker = true},
                             e.swarmDir.path()));
  std::string id = e.add(addOf(e.swarm.magnetBare));
  ASSERT_TRUE(eventually([&] { return e.rec(id).Done >= 1000000; }, 120s)) << e.rec(id).Done << " " << e.rec(id).Err;
  ASSERT_FALSE(e.f.m->Pause(id));
  const std::int64_t kept = e.rec(id).Done;
  const std::string there = e.f.root.file("there"), later = e.f.root.file("later");
  manager::Patch p;
  p.Dir = there;
  ASSERT_FALSE(e.f.m->Update(id, p));
  model::Download moved = e.rec(id);
  EXPECT_EQ(moved.Dir, there);
  EXPECT_EQ(moved.PartPath.rfind(there + "/", 0), 0u) << moved.PartPath;
  EXPECT_TRUE(filesBelow(e.out).empty()) << *filesBelow(e.out).begin();
  EXPECT_EQ(moved.Done, kept);
  e.swarm.signalFullSeeder();
  ASSERT_FALSE(e.f.m->Start(id));
  ASSERT_TRUE(e.f.waitStatus(id, "completed", 120s)) << e.rec(id).Err;
  EXPECT_TRUE(sameFile(there + "/set/big.bin", e.swarm.data + "/set/big.bin"));
  EXPECT_TRUE(sameFile(there + "/set/d/small.bin", e.swarm.data + "/set/d/small.bin"));
  EXPECT_EQ(filesBelow(there), (std::set<std::string>{"set/big.bin", "set/d/small.bin"}));

  p.Dir = later;
  ASSERT_FALSE(e.f.m->Update(id, p));
  EXPECT_EQ(e.rec(id).Status, "completed");
  EXPECT_EQ(filesBelow(later), (std::set<std::string>{"set/big.bin", "set/d/small.bin"}));
  EXPECT_TRUE(filesBelow(there).empty());
  EXPECT_TRUE(sameFile(later + "/set/big.bin", e.swarm.data + "/set/big.bin"));
}

// The download's own speed limit is the library's limit for it: from
// seeders that send as fast as loopback allows, 1.5 MB at 256 KiB/s takes
// some seconds (a lower bound only, which a busy machine cannot break).
TEST(Torrent, ItsOwnSpeedLimitHoldsTheLibrary) {
  TorrentEnv e;
  ASSERT_FALSE(e.swarm.start({.Files = {{"limited.bin", 1500000}}, .Seeders = 2}, e.swarmDir.path()));
  manager::AddRequest r = addOf(e.swarm.magnet);
  r.Dir = e.out;
  auto v = e.f.m->Add(r);
  ASSERT_TRUE(v) << v.error().message();
  std::string id = v->d.ID;
  manager::Patch p;
  p.LimitBps = 256 << 10;
  ASSERT_FALSE(e.f.m->Update(id, p));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(e.f.m->Start(id));
  ASSERT_TRUE(e.f.waitStatus(id, "completed", 120s)) << e.rec(id).Err;
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(sameFile(e.out + "/set/limited.bin", e.swarm.data + "/set/limited.bin"));
}
