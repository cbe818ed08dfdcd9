// The probe endpoint and the extension's media list ask the stream probe:
// variants for the quality list, the probe's errors with their codes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/api_env.hpp"
#include "support/http_server.hpp"

using namespace vtl;
using namespace vtl::test;
using nlohmann::json;

namespace {

// The smaller picture is listed first on purpose, so finding 720p at index 0 later proves that the
// variants are sorted and not merely kept in playlist order. Both pictures name the sound group
// "a", and the relative addresses have to be resolved against the folder the playlist is served
// from.
const char* kMaster =
    "#EXTM3U\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",DEFAULT=YES,URI=\"en.m3u8\"\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=640x360,AUDIO=\"a\"\n360.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720,AUDIO=\"a\"\n720.m3u8\n";

// Hands the request straight to Handle with the UI token, so no socket is involved. The status
// comes back through the last argument. Parsing runs with exceptions off: a reply that is not JSON
// becomes a discarded value, and the test fails on its expectations instead of on a throw.
json post(ApiEnv& e, const std::string& path, const json& body, int& status) {
  api::Response r = e.s->Handle(e.jsonReq("POST", path, body.dump(), e.m->UIToken()));
  status = r.status;
  return json::parse(r.body, nullptr, false);
}

}  // namespace

TEST(ApiProbe, StreamVariantsAndErrors) {
  HttpTestServer srv;
  srv.add("/show/master.m3u8", Resource::bytes(kMaster)).contentType("application/vnd.apple.mpegurl");
  srv.add("/page.html", Resource::bytes("<html>")).contentType("text/html");
  ApiEnv e;
  int st = 0;
  json j = post(e, "/api/probe", {{"url", srv.url("/show/master.m3u8")}, {"kind", "hls"}, {"referer", "http://r.test/"}}, st);
  ASSERT_EQ(st, 200) << j.dump();
  EXPECT_EQ(j["kind"], "hls");
  ASSERT_EQ(j["variants"].size(), 2u);
  EXPECT_EQ(j["variants"][0]["label"], "720p");
  EXPECT_EQ(j["variants"][0]["height"], 720);
  EXPECT_EQ(j["variants"][0]["audioUrl"], srv.url("/show/en.m3u8"));
  EXPECT_EQ(j["variants"][1]["url"], srv.url("/show/360.m3u8"));
  // The probe leaves "live" out for this playlist, while the media list further down reports it as
  // an explicit false.
  EXPECT_FALSE(j.contains("live"));
  // The referer given in the probe request must reach the media server as a header on the playlist
  // fetch.
  EXPECT_EQ(srv.stats("/show/master.m3u8").last->header("Referer"), "http://r.test/");

  // The page is fetched successfully but does not hold a playlist, so the refusal comes from its
  // content and not from the HTTP status.
  j = post(e, "/api/probe", {{"url", srv.url("/page.html")}, {"kind", "hls"}}, st);
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["code"], "proto");
  EXPECT_EQ(j["error"], "not an HLS playlist");
  j = post(e, "/api/probe", {{"url", "file:///etc/passwd"}, {"kind", "hls"}}, st);
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["error"], "the address is not valid");

  // One item that works, one whose address the server does not have, and one of a type that is not
  // a stream.
  json items = json::array({{{"url", srv.url("/show/master.m3u8")}, {"type", "hls"}},
                            {{"url", srv.url("/gone.m3u8")}, {"type", "hls"}},
                            {{"url", srv.url("/clip.mp4")}, {"type", "file"}}});
  // A failing item does not fail the call: the answer stays 200 and the error sits inside the item
  // it belongs to, at the same index as in the request.
  j = post(e, "/api/ext/media", {{"items", items}, {"cookie", "s=1"}}, st);
  ASSERT_EQ(st, 200) << j.dump();
  EXPECT_EQ(j["items"][0]["variants"].size(), 2u);
  EXPECT_EQ(j["items"][0]["live"], false);
  EXPECT_EQ(j["items"][1].value("error", ""), "file not found on the server (HTTP 404)");
  // The plain file comes back exactly as it was sent, with no variants, error or live mark added.
  EXPECT_EQ(j["items"][2], items[2]);
  // The playlist was already fetched by the first probe, without this cookie. The last request is
  // the one made for the media list.
  EXPECT_EQ(srv.stats("/show/master.m3u8").last->header("Cookie"), "s=1");
}

// A DASH manifest through the same two doors: its pictures best first with
// the sound set's language, a live one marked live, a protected one refused.
TEST(ApiProbe, DashManifestsLiveAndProtected) {
  // This text is used as a printf format, so its only percent sign may be the one placeholder.
  // That placeholder sits inside the start tag of the video set, where the text filled in can end
  // the tag early and open another element. The smaller picture again comes first.
  const std::string set =
      "<Period><AdaptationSet contentType=\"video\"%s><Representation id=\"lo\" bandwidth=\"100\" height=\"360\">"
      "<SegmentTemplate duration=\"1\" media=\"lo-$Number$.m4s\"/></Representation>"
      "<Representation id=\"hi\" bandwidth=\"900\" height=\"720\"><SegmentTemplate duration=\"1\" "
      "media=\"hi-$Number$.m4s\"/></Representation></AdaptationSet><AdaptationSet contentType=\"audio\" lang=\"vi\">"
      "<Representation id=\"a\" bandwidth=\"64\"><SegmentTemplate duration=\"1\" media=\"a-$Number$.m4s\"/>"
      "</Representation></AdaptationSet></Period></MPD>";
  // Opens the MPD element that the shared text closes. The buffer must hold the whole shared part,
  // because snprintf cuts a longer one off without an error and the manifest would then be broken
  // XML.
  auto mpd = [&](const std::string& type, const std::string& inner) {
    char buf[2048];
    std::snprintf(buf, sizeof buf, set.c_str(), inner.c_str());
    return "<?xml version=\"1.0\"?><MPD type=\"" + type + "\" mediaPresentationDuration=\"PT2S\">" + buf;
  };
  HttpTestServer srv;
  srv.add("/d/s.mpd", Resource::bytes(mpd("static", ""))).contentType("application/dash+xml");
  srv.add("/d/live.mpd", Resource::bytes(mpd("dynamic", ""))).contentType("application/dash+xml");
  // The leading ">" ends the start tag of the video set. The trailing "/" joins the ">" that
  // follows the placeholder, which makes ContentProtection an empty element inside that set.
  const std::string protection = "><ContentProtection schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\"/";
  srv.add("/d/drm.mpd", Resource::bytes(mpd("static", protection))).contentType("application/dash+xml");
  ApiEnv e;
  int st = 0;
  json j = post(e, "/api/probe", {{"url", srv.url("/d/s.mpd")}, {"kind", "dash"}}, st);
  ASSERT_EQ(st, 200) << j.dump();
  EXPECT_EQ(j["kind"], "dash");
  ASSERT_EQ(j["variants"].size(), 2u);
  EXPECT_EQ(j["variants"][0]["label"], "720p");
  EXPECT_EQ(j["variants"][1]["label"], "360p");
  ASSERT_EQ(j["audios"].size(), 1u);
  EXPECT_EQ(j["audios"][0]["lang"], "vi");
  // The address of the sound is the same string in both places, so a client can match a picture to
  // its entry in the sound list.
  EXPECT_EQ(j["variants"][0]["audioUrl"], j["audios"][0]["url"]);
  // PT2S in the manifest comes out as 2.0 seconds.
  EXPECT_EQ(j.value("duration", 0.0), 2.0);

  j = post(e, "/api/probe", {{"url", srv.url("/d/drm.mpd")}, {"kind", "dash"}}, st);
  EXPECT_EQ(st, 400) << j.dump();
  EXPECT_EQ(j["code"], "drm");

  json items = json::array({{{"url", srv.url("/d/s.mpd")}, {"type", "dash"}},
                            {{"url", srv.url("/d/live.mpd")}, {"type", "dash"}}});
  // Here a live manifest is no error: its item is marked live and the call still answers 200.
  j = post(e, "/api/ext/media", {{"items", items}}, st);
  ASSERT_EQ(st, 200) << j.dump();
  EXPECT_EQ(j["items"][0]["variants"].size(), 2u);
  EXPECT_EQ(j["items"][0]["audios"].size(), 1u);
  EXPECT_EQ(j["items"][0]["live"], false);
  EXPECT_EQ(j["items"][1]["live"], true);
}
