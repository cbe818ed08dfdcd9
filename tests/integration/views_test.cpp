// Views, the change-list snapshot and the statistics the interface reads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "support/layers.hpp"
#include "support/manager_fixture.hpp"

using namespace vtl;
using namespace vtl::test;
using nlohmann::json;

namespace {

std::string addQueued(Manager& m, const std::string& name) {
  AddRequest r;
  r.URL = "http://127.0.0.1:9/" + name;
  auto v = m.Add(r);
  EXPECT_TRUE(v) << v.error().message();
  return v ? v->d.ID : "";
}

json snap(Manager& m, std::uint64_t since) { return json::parse(snapshotToJson(m.TakeSnapshot(since))); }

}  // namespace

TEST(Snapshot, ChangeListsCarryEveryChangeExactlyOnce) {
  ManagerFixture f;
  ASSERT_TRUE(f.open());
  std::string a = addQueued(*f.m, "a.bin"), b = addQueued(*f.m, "b.bin"), c = addQueued(*f.m, "c.bin");

  json first = snap(*f.m, 0);
  EXPECT_TRUE(first["full"]);
  EXPECT_EQ(first["items"].size(), 3u);
  EXPECT_FALSE(first.contains("removed"));
  std::uint64_t rev = first["rev"];

  json quiet = snap(*f.m, rev);
  EXPECT_FALSE(quiet["full"]);
  EXPECT_TRUE(quiet["items"].is_array());
  EXPECT_TRUE(quiet["items"].empty());
  EXPECT_FALSE(quiet.contains("removed"));

  Patch p;
  p.Desc = "changed";
  ASSERT_FALSE(f.m->Update(a, p));
  ASSERT_FALSE(f.m->Update(c, p));
  ASSERT_FALSE(f.m->Remove(c, false));
  json next = snap(*f.m, rev);
  EXPECT_FALSE(next["full"]);
  ASSERT_EQ(next["items"].size(), 1u);
  EXPECT_EQ(next["items"][0]["id"], a);
  EXPECT_EQ(next["items"][0]["desc"], "changed");
  EXPECT_EQ(next["removed"], json::array({c}));
  EXPECT_TRUE(snap(*f.m, next["rev"])["items"].empty());
  (void)b;

  // A revision the client cannot have got from this process: the whole list.
  EXPECT_TRUE(snap(*f.m, static_cast<std::uint64_t>(next["rev"]) + 1000)["full"]);
}

// The name index follows removals, renames and files that appear on the disk.
TEST(Names, CopiesOfOneNameReuseFreedNamesAndSkipFilesOnDisk) {
  ManagerFixture f;
  ASSERT_TRUE(f.open());
  auto add = [&] {
    AddRequest r;
    r.URL = "http://127.0.0.1:9/same.bin";
    r.Dir = f.downloads;
    auto v = f.m->Add(r);
    EXPECT_TRUE(v) << v.error().message();
    return v ? std::make_pair(v->d.ID, v->d.FileName) : std::make_pair(std::string(), std::string());
  };
  auto [a, na] = add();
  auto [b, nb] = add();
  auto [c, nc] = add();
  EXPECT_EQ(na, "same.bin");
  EXPECT_EQ(nb, "same (1).bin");
  EXPECT_EQ(nc, "same (2).bin");
  ASSERT_FALSE(f.m->Remove(b, false));
  auto [d, nd] = add();
  EXPECT_EQ(nd, "same (1).bin");
  Patch p;
  p.FileName = "other.bin";
  ASSERT_FALSE(f.m->Update(a, p));
  EXPECT_EQ(add().second, "same.bin");
  std::ofstream(f.downloads + "/same (3).bin") << "x";
  EXPECT_EQ(add().second, "same (4).bin");
  // A download that already uses a numbered form keeps it when asking for
  // the name again: its own name is free to it, however far the searches of
  // the others got.
  p.FileName = "same.bin";
  ASSERT_FALSE(f.m->Update(c, p));
  EXPECT_EQ(f.m->Get(c)->FileName, "same (2).bin");
  ASSERT_FALSE(f.m->Remove(c, false));
  EXPECT_EQ(add().second, "same (2).bin");
  p.FileName = "renamed.bin";
  ASSERT_FALSE(f.m->Update(d, p));
  EXPECT_EQ(add().second, "same (1).bin");
}

// The address search follows changed addresses and removals, and gives
// several matches in the list's order.
TEST(Addresses, FindByURLFollowsChanges) {
  ManagerFixture f;
  ASSERT_TRUE(f.open());
  const std::string x = "http://127.0.0.1:9/x.bin", y = "http://127.0.0.1:9/y.bin";
  auto add = [&](const std::string& url) {
    AddRequest r;
    r.URL = url;
    auto v = f.m->Add(r);
    EXPECT_TRUE(v) << v.error().message();
    return v ? v->d.ID : "";
  };
  std::string a = add(x), b = add(x), c = add(y);
  using ids = std::vector<std::string>;
  EXPECT_EQ(f.m->FindByURL(x), (ids{a, b}));
  EXPECT_EQ(f.m->FindByURL(y), (ids{c}));
  Patch p;
  p.URL = y;
  ASSERT_FALSE(f.m->Update(a, p));
  EXPECT_EQ(f.m->FindByURL(x), (ids{b}));
  EXPECT_EQ(f.m->FindByURL(y), (ids{a, c}));
  ASSERT_FALSE(f.m->Remove(b, false));
  EXPECT_EQ(f.m->FindByURL(x), ids{});
  EXPECT_EQ(f.m->FindByURL(""), ids{});
}

// An up-to-date client's quiet poll still sees the queues of new settings.
TEST(Snapshot, QuietPollFollowsTheSettings) {
  ManagerFixture f;
  ASSERT_TRUE(f.open());
  addQueued(*f.m, "a.bin");
  std::uint64_t rev = snap(*f.m, 0)["rev"];
  EXPECT_EQ(snap(*f.m, rev)["queues"].size(), 1u);
  auto s = *f.m->settings();
  QueueCfg q;
  q.ID = "night";
  q.Name = "Night";
  s.Queues.push_back(q);
  ASSERT_FALSE(f.m->SetSettings(s));
  json quiet = snap(*f.m, snap(*f.m, 0)["rev"]);
  EXPECT_TRUE(quiet["items"].empty());
  EXPECT_EQ(quiet["queues"].size(), 2u);
}

TEST(Snapshot, RevisionFromAnEarlierRunAlwaysGetsTheWholeList) {
  ManagerFixture f;
  ASSERT_TRUE(f.open());
  addQueued(*f.m, "a.bin");
  for (int i = 0; i < 50; i++) addQueued(*f.m, "x" + std::to_string(i) + ".bin");
  std::uint64_t oldRev = snap(*f.m, 0)["rev"];
  f.close();
  ASSERT_TRUE(f.open());
  // The new run has not yet made as many changes as the old one had, which
  // is exactly when a plain counter would hand out a wrong change list.
  json s = snap(*f.m, oldRev);
  EXPECT_TRUE(s["full"]);
  EXPECT_EQ(s["items"].size(), 51u);
  EXPECT_GT(static_cast<std::uint64_t>(s["rev"]), oldRev);
  EXPECT_LT(static_cast<std::uint64_t>(s["rev"]), std::uint64_t(1) << 53) << "must stay exact in JavaScript";
}

TEST(Views, ComputedFields) {
  ManagerFixture f;
  ASSERT_TRUE(f.open());
  std::string id = addQueued(*f.m, "a.bin");
  json v = json::parse(viewToJson(*f.m->ViewOf(id)));
  EXPECT_EQ(v["eta"], 0);
  EXPECT_EQ(v["maxConns"], f.m->settings()->MaxConns);
  EXPECT_EQ(v["path"], v["dir"].get<std::string>() + "/a.bin");
  EXPECT_EQ(v["exists"], false);
  EXPECT_FALSE(v.contains("hasPass"));
  EXPECT_EQ(v["queue"], "main");
  EXPECT_GT(v["rev"], 0);
  EXPECT_TRUE(f.m->ViewOf("nope").error().is(ErrNotFound));

  auto d = json::parse(detailToJson(*f.m->DetailOf(id)));
  EXPECT_TRUE(d["segs"].is_array());
  EXPECT_EQ(f.m->FindByURL("http://127.0.0.1:9/a.bin"), std::vector<std::string>{id});
}

TEST(Stats, DaysEndWithTodayAndBadFileStartsEmpty) {
  ManagerFixture f;
  std::filesystem::create_directories(f.data);
  spit(f.data + "/stats.json", "{not json");
  ASSERT_TRUE(f.open());
  f.m->stats().addBytes(f.m->now(), 1234);
  f.m->stats().addFile(f.m->now());
  json s = json::parse(statsViewToJson(f.m->StatsSnapshot(7)));
  ASSERT_EQ(s["days"].size(), 7u);
  EXPECT_EQ(s["days"][6]["day"], Stats::dayKey(f.m->now()));
  EXPECT_EQ(s["days"][6]["bytes"], 1234);
  EXPECT_EQ(s["days"][0]["bytes"], 0);
  EXPECT_EQ(s["totalFiles"], 1);
  EXPECT_GT(s["since"], 0);
  f.close();
  json file = json::parse(slurp(f.data + "/stats.json"));
  EXPECT_EQ(file["totalBytes"], 1234);
  ASSERT_TRUE(f.open());
  EXPECT_EQ(json::parse(statsViewToJson(f.m->StatsSnapshot(0)))["days"].size(), 30u);
}
