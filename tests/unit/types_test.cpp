#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "internal/model/types.hpp"
#include "support/layers.hpp"

using nlohmann::json;

namespace {

Download everyFieldSet() {
  Download d = newDownloadTemplate();
  d.ID = "0123456789ab";
  d.URL = "https://example.test/a.zip";
  d.FinalURL = "https://cdn.example.test/a.zip";
  d.Kind = "http";
  d.Dir = "/home/u/Downloads/Compressed";
  d.FileName = "a.zip";
  d.NameLocked = true;
  d.DirLocked = true;
  d.Category = "compressed";
  d.Queue = "main";
  d.QPos = 7;
  d.Size = 1 << 20;
  d.Done = 4096;
  d.Status = "error";
  d.Err = "the server refused the connection";
  d.ErrCode = "refused";
  d.Resumable = Resumability::yes;
  d.MaxConns = 16;
  d.Segments = {{0, 4096, 4096}, {4096, 1 << 20, 8192}};
  d.ETag = "\"abc\"";
  d.SampleCheck = true;
  d.LastMod = "Wed, 21 Oct 2015 07:28:00 GMT";
  d.ContentType = "application/zip";
  d.Referer = "https://example.test/";
  d.UserAgent = "ua/1";
  d.HeadersEnc = "v1:xyz";
  d.User = "bob";
  d.PassEnc = "v1:abc";
  d.Desc = "a file";
  d.Title = "A";
  d.PageURL = "https://example.test/page";
  d.Created = 1700000000000;
  d.LastTry = 1700000001000;
  d.Finished = 1700000002000;
  d.ActiveMs = 1000;
  d.AvgSpeed = 4096;
  d.LimitBps = 1024;
  d.Checksum = Checksum{"sha256", std::string(64, 'a'), std::string(64, 'b'), true, true};
  d.PartPath = "/home/u/Downloads/Compressed/a.zip.vtlpart";
  d.Pending = true;
  d.RetryAt = 1700000003000;
  d.Retries = 2;
  d.WasActive = true;
  d.QueueSkip = true;
  d.NotBefore = 1700000004000;
  d.OpenDone = true;
  d.Replace = true;
  d.HLS = HLSInfo{"https://v", "https://a", "720p", 10, 3, true};
  d.YT = YTInfo{"best", "Best", true};
  return d;
}

}  // namespace

TEST(DownloadJson, EveryFieldRoundTripsUnderItsKey) {
  Download d = everyFieldSet();
  std::string text = downloadToJson(d);
  auto back = downloadFromJson(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  json j = json::parse(text);
  for (const char* key : {"id", "url", "finalUrl", "kind", "dir", "fileName", "nameLocked", "dirLocked", "category",
                          "queue", "qpos", "size", "done", "status", "err", "errCode", "resumable", "maxConns", "segs",
                          "etag", "sampleCheck", "lastMod", "ctype", "referer", "ua", "headersEnc", "user", "passEnc",
                          "desc", "title", "pageUrl", "created", "lastTry", "finished", "activeMs", "avgSpeed",
                          "limit", "checksum", "part", "pending", "retryAt", "retries", "wasActive", "queueSkip",
                          "notBefore", "openDone", "replace", "hls", "yt"})
    EXPECT_TRUE(j.contains(key)) << key;
  EXPECT_EQ(j.size(), 49u);
  EXPECT_EQ(j["segs"][1], json({{"s", 4096}, {"e", 1 << 20}, {"p", 8192}}));
  EXPECT_EQ(j["hls"]["audio"], "https://a");
  EXPECT_EQ(j["checksum"]["auto"], true);
}

TEST(DownloadJson, EmptyOptionalFieldsWriteNoKey) {
  Download d = newDownloadTemplate();
  d.ID = "0123456789ab";
  d.URL = "http://h/x";
  d.Kind = "http";
  json j = json::parse(downloadToJson(d));
  // Only the keys that are always written remain.
  std::set<std::string> keys;
  for (auto& [k, v] : j.items()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"id", "url", "kind", "dir", "fileName", "category", "size", "done", "status",
                                         "resumable", "created"}));
  EXPECT_EQ(j["size"], -1);
  EXPECT_EQ(j["status"], "paused");
  auto back = downloadFromJson(j.dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
}

TEST(DownloadJson, WrongTypesKeepDefaultsAndNeverFail) {
  auto d = downloadFromJson(R"({"id":"0123456789ab","size":"big","done":1.5e300,"segs":[1,{"s":"x","e":10,"p":5}],
                               "checksum":"sha256","hls":[],"status":7,"maxConns":1e10})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ID, "0123456789ab");
  EXPECT_EQ(d->Size, -1);
  EXPECT_EQ(d->Done, 0);
  ASSERT_EQ(d->Segments.size(), 1u);
  EXPECT_EQ(d->Segments[0], (Segment{0, 10, 5}));
  EXPECT_FALSE(d->Checksum);
  EXPECT_FALSE(d->HLS);
  EXPECT_EQ(d->Status, "paused");
  EXPECT_EQ(d->MaxConns, 0);
  EXPECT_FALSE(downloadFromJson("[1,2]"));
  EXPECT_FALSE(downloadFromJson("{\"id\":"));
}

TEST(Segments, AdjacentCompleteRangesMerge) {
  struct Case {
    std::vector<Segment> in, out;
  } cases[] = {
      {{{0, 10, 10}, {10, 20, 20}, {20, 30, 25}}, {{0, 20, 20}, {20, 30, 25}}},
      {{{0, 10, 10}, {10, 20, 20}, {20, 30, 30}}, {{0, 30, 30}}},
      {{{0, 10, 5}, {10, 20, 20}, {20, 30, 30}}, {{0, 10, 5}, {10, 30, 30}}},
      {{{0, 10, 10}, {12, 20, 20}}, {{0, 10, 10}, {12, 20, 20}}},  // a gap is kept
      {{{0, -1, 100}}, {{0, -1, 100}}},                                // unknown size never complete
      {{}, {}},
  };
  for (auto& c : cases) EXPECT_EQ(mergeCompleteSegments(c.in), c.out);
}

TEST(Status, ActiveOnlyWhileARunWorks) {
  for (auto s : {"connecting", "downloading", "finishing"}) EXPECT_TRUE(Active(s)) << s;
  for (auto s : {"queued", "completed", "paused", "error", ""}) EXPECT_FALSE(Active(s)) << s;
}
