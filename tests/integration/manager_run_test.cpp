// The whole road from an address to a finished file, through a real manager
// and the in-process test server: naming, placing, retries driven by the
// test clock, resume after a restart of the manager, events.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>

#include "support/http_server.hpp"
#include "support/layers.hpp"
#include "support/manager_fixture.hpp"
#include "support/ops_env.hpp"
#include "support/process.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;

namespace {

AddRequest startNow(const std::string& url) {
  AddRequest r;
  r.URL = url;
  r.Start = true;
  return r;
}

}  // namespace

TEST(Lifecycle, AddressBecomesAFinishedFileInItsCategoryFolder) {
  HttpTestServer srv;
  srv.add("/docs/report.pdf", Content::pattern(3 << 20, 7)).contentType("application/pdf");
  ManagerFixture f;
  ASSERT_TRUE(f.open());
  EventLog log;
  log.attach(*f.m);
  auto v = f.m->Add(startNow(srv.url("/docs/report.pdf")));
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_TRUE(f.waitStatus(v->d.ID, "completed")) << f.m->Get(v->d.ID)->Err;
  auto d = *f.m->Get(v->d.ID);
  EXPECT_EQ(d.Category, "documents");
  EXPECT_EQ(d.Dir, f.downloads + "/Documents");
  EXPECT_EQ(d.FileName, "report.pdf");
  EXPECT_EQ(d.Size, 3 << 20);
  EXPECT_EQ(d.Done, 3 << 20);
  EXPECT_TRUE(d.PartPath.empty());
  EXPECT_TRUE(fileMatches(d.Dir + "/report.pdf", Content::pattern(3 << 20, 7)));
  EXPECT_FALSE(exists(d.Dir + "/report.pdf.vtlpart"));
  // Every byte counts for the day, also those after the last progress tick.
  auto today = f.m->StatsSnapshot(1).totals;
  ASSERT_EQ(today.days.size(), 1u);
  EXPECT_EQ(today.days[0].bytes, 3 << 20);
  EXPECT_EQ(today.totalBytes, 3 << 20);
  EXPECT_EQ(today.totalFiles, 1);
  f.close();  // delivers the events still on their way
  EXPECT_EQ(log.count("added", d.ID), 1);
  EXPECT_EQ(log.count("completed", d.ID), 1);
  EXPECT_EQ(log.count("failed", d.ID), 0);
}

// "user:pass@" in an address: at Add the password moves into the download's
// protected password; it is never stored or shown in the clear, and the
// login keeps working, also after a restart and with a refreshed address.
TEST(Lifecycle, PasswordInTheAddressIsKeptOnlyProtected) {
  const std::string secret = "Sup3r-S3cret", secret2 = "N3w-S3cret";
  HttpTestServer srv;
  Content c = Content::pattern(200000, 9);
  Resource& res = srv.add("/private/f.bin", c);
  res.requireBasicAuth("alice", secret);
  ManagerFixture f;
  ASSERT_TRUE(f.open());
  const std::string hostPort = srv.base().substr(std::string("http://").size());
  const std::string url = "http://alice:" + secret + "@" + hostPort + "/private/f.bin";
  auto v = f.m->Add(startNow(url));
  ASSERT_TRUE(v) << v.error().message();
  const std::string id = v->d.ID;
  EXPECT_EQ(v->d.URL, "http://alice@" + hostPort + "/private/f.bin");
  EXPECT_EQ(v->d.User, "alice");
  EXPECT_TRUE(v->HasPass);
  ASSERT_TRUE(f.waitStatus(id, "completed")) << f.m->Get(id)->Err;
  EXPECT_TRUE(fileMatches(f.m->Get(id)->Dir + "/f.bin", c));
  EXPECT_EQ(f.m->FindByURL(url), std::vector<std::string>{id});  // the same address as typed

  auto nowhereInTheClear = [&](const std::string& pw) {
    // The journal first: the whole write of Flush removes it.
    EXPECT_EQ(slurp(f.data + "/state.journal").find(pw), std::string::npos) << "state.journal";
    f.m->Flush();
    EXPECT_EQ(slurp(f.data + "/state.json").find(pw), std::string::npos) << "state.json";
    EXPECT_EQ(snapshotToJson(f.m->TakeSnapshot(0)).find(pw), std::string::npos) << "views";
    auto det = f.m->DetailOf(id);
    ASSERT_TRUE(det);
    EXPECT_EQ(detailToJson(*det).find(pw), std::string::npos) << "detail";
  };
  nowhereInTheClear(secret);

  // After a restart the protected password still logs in.
  f.close();
  ASSERT_TRUE(f.open());
  ASSERT_FALSE(f.m->Restart(id));
  ASSERT_TRUE(f.waitStatus(id, "completed")) << f.m->Get(id)->Err;

  // A refreshed address with a new password is treated the same way.
  res.requireBasicAuth("alice", secret2);
  Patch p;
  p.URL = "http://alice:" + secret2 + "@" + hostPort + "/private/f.bin";
  ASSERT_FALSE(f.m->Update(id, p));
  ASSERT_FALSE(f.m->Restart(id));
  ASSERT_TRUE(f.waitStatus(id, "completed")) << f.m->Get(id)->Err;
  EXPECT_EQ(f.m->Get(id)->URL, "http://alice@" + hostPort + "/private/f.bin");
  nowhereInTheClear(secret2);
}

TEST(Lifecycle, ServerNamedFileIsMadeUniqueWhenTaken) {
  HttpTestServer srv;
  srv.add("/get.php", Content::pattern(100000, 1)).disposition("attachment; filename=\"song.mp3\"");
  ManagerFixture f;
  ASSERT_TRUE(f.open());
  std::filesystem::create_directories(f.downloads + "/Music");
  spit(f.downloads + "/Music/song.mp3", "someone else's file");
  auto a = f.m->Add(startNow(srv.url("/get.php")));
  ASSERT_TRUE(a);
  ASSERT_TRUE(f.waitStatus(a->d.ID, "completed"));
  auto b = f.m->Add(startNow(srv.url("/get.php")));
  ASSERT_TRUE(b);
  ASSERT_TRUE(f.waitStatus(b->d.ID, "completed"));
  EXPECT_EQ(f.m->Get(a->d.ID)->FileName, "song (1).mp3");
  EXPECT_EQ(f.m->Get(b->d.ID)->FileName, "song (2).mp3");
  EXPECT_EQ(slurp(f.downloads + "/Music/song.mp3"), "someone else's file");
  EXPECT_TRUE(fileMatches(f.downloads + "/Music/song (2).mp3", Content::pattern(100000, 1)));
}

TEST(Lifecycle, FailuresFollowTheRetryScheduleOfTheTestClock) {
  HttpTestServer srv;
  auto& res = srv.add("/flaky.bin", Content::pattern(50000, 3));
  res.fixedStatus(503);
  ManagerFixture f;
  ASSERT_TRUE(f.open(false, 0));  // no retries inside a run: each failure ends it
  auto v = f.m->Add(startNow(srv.url("/flaky.bin")));
  ASSERT_TRUE(v);
  std::string id = v->d.ID;
  const std::int64_t delays[] = {10000, 20000, 45000, 120000, 120000};
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(eventually([&] {
      auto d = f.m->Get(id);
      return d->Status == "error" && d->Retries == i + 1;
    })) << i;
    auto d = *f.m->Get(id);
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(f.clock->now().time_since_epoch()).count();
    EXPECT_NEAR(static_cast<double>(d.RetryAt - now), static_cast<double>(delays[i]), 3000) << i;
    EXPECT_EQ(d.ErrCode, "overlimit");
    f.clock->advance(std::chrono::milliseconds(delays[i]));
  }
  // The server recovers; the next retry completes.
  ASSERT_TRUE(eventually([&] { return f.m->Get(id)->Retries == 6; }));
  res.clearFaults();
  f.clock->advance(2min);
  ASSERT_TRUE(f.waitStatus(id, "completed"));
  EXPECT_EQ(f.m->Get(id)->Retries, 0);
}

// The computer's clock is set back two hours while a retry is 10 s away: the
// retry still comes 10 s after the failure, and the time shown for it is 10 s
// ahead on the new clock, not two hours. The saved time follows the new clock
// as well, so a restart does not wait two hours either.
TEST(Lifecycle, ClockSetBackDoesNotDelayTheRetry) {
  HttpTestServer srv;
  auto& res = srv.add("/later.bin", Content::pattern(50000, 4));
  res.fixedStatus(503);
  ManagerFixture f;
  ASSERT_TRUE(f.open(false, 0));
  auto v = f.m->Add(startNow(srv.url("/later.bin")));
  ASSERT_TRUE(v);
  std::string id = v->d.ID;
  ASSERT_TRUE(eventually([&] { return f.m->Get(id)->Status == "error" && f.m->Get(id)->Retries == 1; }));
  f.clock->setWall(-2h);
  auto wallMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(f.clock->now().time_since_epoch()).count();
  };
  auto shown = f.m->ViewOf(id)->RetryAt - wallMs();
  EXPECT_NEAR(static_cast<double>(shown), 10000, 3000);
  f.m->Flush();
  auto saved = nlohmann::json::parse(slurp(f.data + "/state.json"));
  EXPECT_NEAR(static_cast<double>(saved["downloads"][0].value("retryAt", std::int64_t{0}) - wallMs()), 10000, 3000);

  res.clearFaults();
  f.clock->advance(11s);
  ASSERT_TRUE(f.waitStatus(id, "completed", 10s)) << f.m->Get(id)->Status;
}

// A download that cannot resume (no ranges, or compressed) over a link that
// always drops: every start from byte 0 fetches the file again, so their
// number is bounded (by the retry limit, and 5 at most), and then the
// download fails for good, saying why, instead of being fetched again and
// again by automatic retries.
struct DropCase {
  const char* name;
  std::function<void(Resource&)> shape;
};
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class LifecycleDrops : public ::testing::TestWithParam<DropCase> {};

TEST_P(LifecycleDrops, WithoutRangesEndInAnErrorAfterAFewStartsOver) {
  constexpr int64_t kSize = 1 << 20;
  struct limits {
    int maxRetries, startsOver;  // 0: any number up to the retry limit
  };
  for (limits l : {limits{3, 0}, limits{10, 5}}) {
    SCOPED_TRACE("maxRetries " + std::to_string(l.maxRetries));
    HttpTestServer srv;
    auto& res = srv.add("/once.bin", Content::pattern(kSize, 8));
    GetParam().shape(res);
    res.dropAfter(kSize / 4, -1);
    ManagerFixture f;
    ASSERT_TRUE(f.open(false, l.maxRetries));
    auto v = f.m->Add(startNow(srv.url("/once.bin")));
    ASSERT_TRUE(v);
    std::string id = v->d.ID;
    ASSERT_TRUE(f.waitStatus(id, "error", 20s)) << f.m->Get(id)->Status;
    auto d = *f.m->Get(id);
    EXPECT_EQ(d.ErrCode, "network");
    const std::string says = "the server keeps cutting the connection, and this file cannot be resumed (started over ";
    if (l.startsOver > 0) {
      EXPECT_EQ(d.Err, says + std::to_string(l.startsOver) + " times)");
    } else {
      EXPECT_EQ(d.Err.rfind(says, 0), 0u) << d.Err;
    }
    EXPECT_EQ(d.RetryAt, 0) << "no automatic retry fetches it again";
    // The first try, one per start over, and at most one that finds the
    // advertised ranges ignored.
    auto asked = srv.stats("/once.bin").requests;
    EXPECT_LE(asked, std::min(l.maxRetries, 5) + 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, LifecycleDrops,
    ::testing::Values(DropCase{"NoRanges", [](Resource& r) { r.ignoreRanges(true); }},
                      DropCase{"Gzip", [](Resource& r) { r.encoding(Encoding::Gzip); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Every connection waiting to try again: the download shows that it waits,
// with the last error, for as long as it does; bytes coming again end it.
TEST(Lifecycle, RetryingConnectionShowsTheWaitAndItsError) {
  constexpr int64_t kSize = 4 << 20;
  HttpTestServer srv;
  auto content = Content::pattern(kSize, 5);
  auto& res = srv.add("/bad-range.bin", content);
  res.stallAfter(1 << 20, kForever, 1);
  ManagerFixture f;
  ASSERT_TRUE(f.open(false, 50));
  AddRequest r = startNow(srv.url("/bad-range.bin"));
  r.MaxConns = 1;
  auto v = f.m->Add(r);
  ASSERT_TRUE(v);
  std::string id = v->d.ID;
  // Data came; from now on every partial answer names a wrong range.
  ASSERT_TRUE(eventually([&] { return f.m->Get(id)->Done >= (1 << 20); }, 20s));
  res.wrongContentRange(true);
  srv.dropConnections();
  ASSERT_TRUE(eventually(
      [&] {
        auto d = f.m->Get(id);
        return d->Status == "connecting" && d->ErrCode == "proto";
      },
      20s))
      << f.m->Get(id)->Status << " " << f.m->Get(id)->ErrCode;
  EXPECT_EQ(f.m->Get(id)->Err.rfind("server sent a wrong range", 0), 0u) << f.m->Get(id)->Err;
  res.clearFaults();
  res.bytesPerSecond(1 << 20);  // slow enough to be seen receiving
  ASSERT_TRUE(eventually(
      [&] {
        auto d = f.m->Get(id);
        return d->Status == "downloading" && d->ErrCode.empty() && d->Err.empty() && d->Done > (1 << 20);
      },
      20s))
      << f.m->Get(id)->Status << " " << f.m->Get(id)->Err;
  ASSERT_TRUE(f.waitStatus(id, "completed", 30s)) << f.m->Get(id)->Err;
  EXPECT_TRUE(fileMatches(f.m->ViewOf(id)->Path, content));
}

TEST(Lifecycle, FatalErrorStopsWithoutRetryAndEmitsFailed) {
  HttpTestServer srv;
  srv.add("/gone.bin", Content::pattern(10, 1)).fixedStatus(404);
  ManagerFixture f;
  ASSERT_TRUE(f.open());
  EventLog log;
  log.attach(*f.m);
  auto v = f.m->Add(startNow(srv.url("/gone.bin")));
  ASSERT_TRUE(v);
  ASSERT_TRUE(f.waitStatus(v->d.ID, "error"));
  auto d = *f.m->Get(v->d.ID);
  EXPECT_EQ(d.RetryAt, 0);
  EXPECT_EQ(d.ErrCode, "gone");
  f.close();
  EXPECT_EQ(log.count("failed", v->d.ID), 1);
}

TEST(Lifecycle, StoppedDownloadResumesInANewManagerFetchingOnlyTheRest) {
  const std::int64_t size = 8 << 20;
  HttpTestServer srv;
  auto& res = srv.add("/big.iso", Content::pattern(size, 11));
  res.bytesPerSecond(256 << 10);  // per connection
  ManagerFixture f;
  ASSERT_TRUE(f.open(true));
  auto v = f.m->Add(startNow(srv.url("/big.iso")));
  ASSERT_TRUE(v);
  std::string id = v->d.ID;
  ASSERT_TRUE(eventually([&] { return f.m->Get(id)->Done > size / 4; }));
  f.close();  // a shutdown: the run ends paused and is marked to resume
  {
    f.open(false);
    auto d = *f.m->Get(id);
    EXPECT_EQ(d.Status, "paused");
    EXPECT_TRUE(d.WasActive);
    EXPECT_FALSE(d.Segments.empty());
    f.close();
  }
  std::int64_t sentBefore = srv.stats("/big.iso").bodyBytes;
  res.bytesPerSecond(0);
  ASSERT_TRUE(f.open(true));
  ASSERT_TRUE(f.waitStatus(id, "completed"));
  auto d = *f.m->Get(id);
  EXPECT_TRUE(fileMatches(d.Dir + "/" + d.FileName, Content::pattern(size, 11)));
  // Only bytes that were not yet on disk were fetched again.
  std::int64_t total = srv.stats("/big.iso").bodyBytes;
  EXPECT_LT(total - sentBefore, size - size / 4 + (4 << 20)) << "re-fetched too much";
}

TEST(Lifecycle, CloseWhileFiveRunSavesThemAllAndTheNextStartResumesThem) {
  HttpTestServer srv;
  for (int i = 0; i < 5; i++) srv.add("/f" + std::to_string(i) + ".bin", Content::pattern(2 << 20, i)).bytesPerSecond(1 << 20);
  ManagerFixture f;
  ASSERT_TRUE(f.open());
  std::vector<std::string> ids;
  for (int i = 0; i < 5; i++) ids.push_back(f.m->Add(startNow(srv.url("/f" + std::to_string(i) + ".bin")))->d.ID);
  ASSERT_TRUE(eventually([&] {
    for (auto& id : ids)
      if (f.m->Get(id)->Status != "downloading") return false;
    return true;
  }));
  f.close();
  for (int i = 0; i < 5; i++) srv.at("/f" + std::to_string(i) + ".bin").bytesPerSecond(0);
  ASSERT_TRUE(f.open(true));
  for (auto& id : ids) EXPECT_TRUE(f.waitStatus(id, "completed")) << id;
}

TEST(Lifecycle, BadAddRequestsGiveClearErrorsOrSanitizedValues) {
  ManagerFixture f;
  ASSERT_TRUE(f.open());
  struct Case {
    std::string url;
    std::string err;
  } bad[] = {
      {"", "the address is not valid"},
      {"example.com/file.zip", "the address is not valid"},
      {"http://", "the address is not valid"},
      // A magnet link is an address of its own, with its own reason.
      {"magnet:?xt=urn:btih:abc", "the magnet link names no torrent (invalid info-hash)"},
      {"gopher://host/x", "addresses starting with \"gopher://\" are not supported"},
      {"http://h/" + std::string(16385 - 9, 'a'), "the address is too long"},
  };
  for (auto& c : bad) {
    AddRequest r;
    r.URL = c.url;
    auto v = f.m->Add(r);
    ASSERT_FALSE(v) << c.url;
    EXPECT_EQ(v.error().message(), c.err) << c.url;
  }
  EXPECT_TRUE(f.m->List().empty());

  AddRequest ok;
  ok.URL = "http://h/" + std::string(16384 - 9, 'a');
  EXPECT_TRUE(f.m->Add(ok)) << "16384 bytes are allowed";

  spit(f.root.file("plainfile"), "x");
  AddRequest intoFile;
  intoFile.URL = "http://127.0.0.1:1/a.bin";
  intoFile.Dir = f.root.file("plainfile");
  auto e = f.m->Add(intoFile);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find("cannot be used"), std::string::npos);

  AddRequest odd;
  odd.URL = "ftp://127.0.0.1:1/x.bin";
  odd.Kind = "hls";
  odd.FileName = "../../etc/pass:wd?.txt";
  odd.MaxConns = 500;
  odd.Headers = {{"Range", "bytes=0-"}, {"host", "evil"}, {"X-Token", "abc"}};
  odd.Cookie = "a=b";
  auto v = f.m->Add(odd);
  ASSERT_TRUE(v) << v.error().message();
  auto d = *f.m->Get(v->d.ID);
  EXPECT_EQ(d.Kind, "ftp");
  EXPECT_EQ(d.MaxConns, 32);
  EXPECT_EQ(d.FileName.find('/'), std::string::npos);
  EXPECT_EQ(d.FileName.find(':'), std::string::npos);
  EXPECT_TRUE(d.NameLocked);
  EXPECT_EQ(d.Status, "queued");
  EXPECT_EQ(d.Queue, "main");
  ASSERT_TRUE(d.Headers);
  EXPECT_EQ(d.Headers->size(), 2u);
  EXPECT_EQ(d.Headers->at("Cookie"), "a=b");
  EXPECT_EQ(d.Headers->at("X-Token"), "abc");
  EXPECT_EQ(d.HeadersEnc.rfind("v1:", 0), 0u) << "headers are stored protected";
}
