// The manifest reader: each way of addressing pieces, BaseURL at each level,
// the piece index box, and the manifests it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/hls/dash_mpd.hpp"

using namespace vtl;
using namespace vtl::hls;

namespace {

const char* kBase = "http://h.test/a/b/s.mpd";

// Wraps body in a static MPD root. Both strings go in as they are, with no escaping, so attrs must
// be ready-written attributes and body must be well-formed XML.
std::string mpd(const std::string& attrs, const std::string& body) {
  return "<?xml version=\"1.0\"?><MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" " + attrs + ">" + body +
         "</MPD>";
}

// One video representation "v" of bandwidth 500 in one period; inner is
// inside the Representation, setInner inside the AdaptationSet before it.
std::string oneRep(const std::string& inner, const std::string& mpdAttrs = "mediaPresentationDuration=\"PT3S\"",
                   const std::string& setInner = "", const std::string& top = "") {
  // top lands in the MPD itself, ahead of the Period, which is how a case puts a BaseURL at the
  // outermost level. mpdAttrs replaces the default whole, so a case passing "" has no total
  // duration at all.
  return mpd(mpdAttrs, top + "<Period><AdaptationSet contentType=\"video\">" + setInner +
                           "<Representation id=\"v\" bandwidth=\"500\" height=\"720\">" + inner +
                           "</Representation></AdaptationSet></Period>");
}

// One manifest that must parse, with everything expected of its single representation.
struct Form {
  const char* name;
  std::string manifest;
  std::vector<std::string> urls;  // the pieces' addresses, in order
  std::string init;               // the initialisation section's address, "" none
  // Only as many durations are compared as both lists hold; a wrong number of pieces shows in the
  // comparison of urls instead.
  std::vector<double> durs;       // each piece's seconds (empty: not checked)
};

// googletest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of Form. Without it a failing case would be shown as raw bytes.
void PrintTo(const Form& f, std::ostream* os) { *os << f.name; }

class MpdForms : public ::testing::TestWithParam<Form> {};

// Runs once for each Form in the list below. The ASSERT checks come before each dereference or
// index, because an EXPECT would let the test go on into a missing result.
TEST_P(MpdForms, ListsThePieces) {
  const Form& f = GetParam();
  auto m = parseMPD(f.manifest, kBase);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->reps.size(), 1u);
  const hlsMedia& media = m->reps[0].media;
  // Collecting the addresses first lets one comparison cover their number, order and text, and a
  // failure prints both lists.
  std::vector<std::string> urls;
  for (const auto& s : media.segs) urls.push_back(s.url);
  EXPECT_EQ(urls, f.urls);
  // An empty init means the manifest names no initialisation section, so no map may appear.
  // Otherwise there is exactly one map, and each piece must refer to it by index 0.
  if (f.init.empty()) {
    EXPECT_TRUE(media.maps.empty());
  } else {
    ASSERT_EQ(media.maps.size(), 1u);
    EXPECT_EQ(media.maps[0].url, f.init);
    for (const auto& s : media.segs) EXPECT_EQ(s.mapIdx, 0);
  }
  // Bounded by both lists: a failed EXPECT on the addresses above does not stop the test, so there
  // may be fewer pieces here than durations.
  for (std::size_t i = 0; i < f.durs.size() && i < media.segs.size(); ++i)
    EXPECT_NEAR(media.segs[i].dur, f.durs[i], 1e-6) << i;
}

// Durations are in units of timescale, or seconds where none is given: 10/10 gives 1 s pieces, and
// PT3S then holds three, numbered from startNumber 5 as 005 to 007. In a timeline r counts the
// repeats after the first piece, so t=100 d=1000 r=1 gives 100 and 1100; the next S has no t and
// carries on at 2100. With r=-1 the piece repeats until the 3 s are full. Two-second pieces in 3 s
// leave a last one of 1 s, and $$ stands for a plain dollar.
INSTANTIATE_TEST_SUITE_P(
    Dash, MpdForms,
    ::testing::Values(
        Form{"NumberWithDuration",
             oneRep("<SegmentTemplate timescale=\"10\" duration=\"10\" startNumber=\"5\" "
                    "initialization=\"i-$RepresentationID$.mp4\" media=\"$RepresentationID$-$Number%03d$.m4s\"/>"),
             {"http://h.test/a/b/v-005.m4s", "http://h.test/a/b/v-006.m4s", "http://h.test/a/b/v-007.m4s"},
             "http://h.test/a/b/i-v.mp4",
             {1, 1, 1}},
        Form{"NumberLastPieceShorter",
             oneRep("<SegmentTemplate duration=\"2\" media=\"$Number$.m4s\"/>",
                    "mediaPresentationDuration=\"PT3S\""),
             {"http://h.test/a/b/1.m4s", "http://h.test/a/b/2.m4s"},
             "",
             {2, 1}},
        Form{"TimeWithTimeline",
             oneRep("<SegmentTemplate timescale=\"1000\" media=\"t$Time$.m4s\"><SegmentTimeline><S t=\"100\" "
                    "d=\"1000\" r=\"1\"/><S d=\"500\"/></SegmentTimeline></SegmentTemplate>"),
             {"http://h.test/a/b/t100.m4s", "http://h.test/a/b/t1100.m4s", "http://h.test/a/b/t2100.m4s"},
             "",
             {1, 1, 0.5}},
        Form{"NumberWithTimeline",
             oneRep("<SegmentTemplate timescale=\"2\" media=\"n$Number$.m4s\"><SegmentTimeline><S t=\"0\" d=\"2\" "
                    "r=\"2\"/></SegmentTimeline></SegmentTemplate>"),
             {"http://h.test/a/b/n1.m4s", "http://h.test/a/b/n2.m4s", "http://h.test/a/b/n3.m4s"},
             "",
             {1, 1, 1}},
        Form{"TimelineRepeatedToTheEnd",
             oneRep("<SegmentTemplate media=\"$Time$.m4s\"><SegmentTimeline><S t=\"0\" d=\"1\" r=\"-1\"/>"
                    "</SegmentTimeline></SegmentTemplate>"),
             {"http://h.test/a/b/0.m4s", "http://h.test/a/b/1.m4s", "http://h.test/a/b/2.m4s"},
             "",
             {1, 1, 1}},
        Form{"BandwidthAndDollar",
             oneRep("<SegmentTemplate duration=\"3\" media=\"$Bandwidth$/$$x$Number$.m4s\"/>"),
             {"http://h.test/a/b/500/$x1.m4s"},
             "",
             {3}},
        Form{"TemplateInheritedFromTheSet",
             oneRep("<SegmentTemplate startNumber=\"2\"/>", "mediaPresentationDuration=\"PT2S\"",
                    "<SegmentTemplate duration=\"1\" media=\"s-$Number$.m4s\" initialization=\"init.mp4\"/>"),
             {"http://h.test/a/b/s-2.m4s", "http://h.test/a/b/s-3.m4s"},
             "http://h.test/a/b/init.mp4",
             {1, 1}},
        Form{"ListOfAddresses",
             oneRep("<SegmentList duration=\"1\"><Initialization sourceURL=\"init.mp4\"/><SegmentURL "
                    "media=\"p1.m4s\"/><SegmentURL media=\"/abs/p2.m4s\"/><SegmentURL "
                    "media=\"https://cdn.test/p3.m4s\"/></SegmentList>"),
             {"http://h.test/a/b/p1.m4s", "http://h.test/abs/p2.m4s", "https://cdn.test/p3.m4s"},
             "http://h.test/a/b/init.mp4",
             {1, 1, 1}},
        Form{"BaseURLAtEachLevel",
             oneRep("<BaseURL>r/</BaseURL><SegmentTemplate duration=\"3\" media=\"$Number$.m4s\"/>",
                    "mediaPresentationDuration=\"PT3S\"", "<BaseURL>s/</BaseURL>", "<BaseURL>../m/</BaseURL>"),
             {"http://h.test/a/m/s/r/1.m4s"},
             "",
             {3}},
        Form{"AbsoluteBaseURLReplacesTheOneAbove",
             oneRep("<BaseURL>https://cdn.test/x/</BaseURL><SegmentTemplate duration=\"3\" media=\"$Number$.m4s\"/>",
                    "mediaPresentationDuration=\"PT3S\"", "<BaseURL>s/</BaseURL>"),
             {"https://cdn.test/x/1.m4s"},
             "",
             {3}}),
    [](const auto& i) { return std::string(i.param.name); });

// One file with byte ranges (what ffmpeg -single_file writes): the pieces
// and the initialisation section are ranges of the representation's BaseURL.
TEST(Dash, ByteRangesOfOneFile) {
  auto m = parseMPD(oneRep("<BaseURL>v.mp4</BaseURL><SegmentList timescale=\"1000\" duration=\"1500\">"
                           "<Initialization range=\"0-99\"/><SegmentURL mediaRange=\"100-199\"/>"
                           "<SegmentURL mediaRange=\"200-449\"/></SegmentList>"),
                    kBase);
  ASSERT_TRUE(m) << m.error().message();
  const hlsMedia& media = m->reps[0].media;
  ASSERT_EQ(media.maps.size(), 1u);
  EXPECT_EQ(media.maps[0].url, "http://h.test/a/b/v.mp4");
  EXPECT_EQ(media.maps[0].off, 0);
  // Both ends of a range belong to it, so 0-99 is 100 bytes, and 200-449 below is 250.
  EXPECT_EQ(media.maps[0].n, 100);
  ASSERT_EQ(media.segs.size(), 2u);
  EXPECT_EQ(media.segs[0].url, "http://h.test/a/b/v.mp4");
  EXPECT_EQ(media.segs[0].off, 100);
  EXPECT_EQ(media.segs[0].n, 100);
  EXPECT_EQ(media.segs[1].off, 200);
  EXPECT_EQ(media.segs[1].n, 250);
  // 1500 units at a timescale of 1000.
  EXPECT_NEAR(media.segs[0].dur, 1.5, 1e-9);
  EXPECT_NEAR(media.segs[1].dur, 1.5, 1e-9);  // the rest of the 3 s
}

// Writes a number as four bytes, highest first, the order used in the box. 90000 is 0x00015F90 and
// becomes 00 01 5F 90: the shifts are 24, 16, 8 and 0, and the cast keeps the low byte of each.
std::string be32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

// SegmentBase with an index: the manifest says where the box is; the box
// gives the pieces, counted from the first byte after it.
TEST(Dash, PiecesFromTheIndexBox) {
  // The range 50-105 covers 56 bytes, which is the size the box built below must have for the
  // offsets to agree with the manifest.
  auto m = parseMPD(oneRep("<BaseURL>v.mp4</BaseURL><SegmentBase indexRange=\"50-105\"><Initialization "
                           "range=\"0-49\"/></SegmentBase>"),
                    kBase);
  ASSERT_TRUE(m) << m.error().message();
  // A reference, not a copy: applySegmentIndex fills the entry inside m, and the later copy is
  // taken from that filled entry.
  dashRep& r = m->reps[0];
  ASSERT_TRUE(r.needsIndex());
  EXPECT_EQ(r.indexURL, "http://h.test/a/b/v.mp4");
  EXPECT_EQ(r.indexStart, 50);
  EXPECT_EQ(r.indexEnd, 105);
  // version 0, reference 1, timescale 90000, earliest 0, first offset 10,
  // two references of 1000 and 2000 bytes, 1 s and 2 s.
  std::string body = be32(0) + be32(1) + be32(90000) + be32(0) + be32(10) + std::string("\0\0\0\2", 4) + be32(1000) +
                     be32(90000) + be32(0x90000000u) + be32(2000) + be32(180000) + be32(0x90000000u);
  // The size field counts its own four bytes and the four of the type: 8 plus a body of 48 makes
  // 56.
  std::string box = be32(static_cast<std::uint32_t>(8 + body.size())) + "sidx" + body;
  ASSERT_EQ(box.size(), 56u);
  // The result is true on failure, so false here means the index was taken.
  ASSERT_FALSE(applySegmentIndex(r, box));
  ASSERT_EQ(r.media.segs.size(), 2u);
  // The box starts at 50 and is 56 long, and its first offset of 10 is added to that, so the first
  // piece starts at 116. The second follows directly after its 1000 bytes, at 1116.
  EXPECT_EQ(r.media.segs[0].off, 50 + 56 + 10);
  EXPECT_EQ(r.media.segs[0].n, 1000);
  EXPECT_EQ(r.media.segs[1].off, 50 + 56 + 10 + 1000);
  EXPECT_EQ(r.media.segs[1].n, 2000);
  // 180000 units at a timescale of 90000.
  EXPECT_NEAR(r.media.segs[1].dur, 2.0, 1e-9);
  EXPECT_EQ(r.media.segs[0].mapIdx, 0);
  // Once the pieces are filled in, the representation no longer asks for its index.
  EXPECT_FALSE(r.needsIndex());

  dashRep again = m->reps[0];
  EXPECT_TRUE(applySegmentIndex(again, "\0\0\0\x10moof12345678"));  // not an index
}

// Video best first, each sound set once with its language; the choices are
// addressed below the manifest's address.
TEST(Dash, ChoicesAsVariantsAndSound) {
  // The representation's id is part of the address, so the three users of this template get
  // different pieces. One second per piece in a PT1S manifest makes one piece each.
  std::string t = "<SegmentTemplate duration=\"1\" media=\"$RepresentationID$-$Number$.m4s\"/>";
  // The low quality is listed first, so the order checked below cannot simply be the manifest's
  // own. The kind of a set comes from mimeType in two sets and from contentType in the third.
  auto m = parseMPD(mpd("mediaPresentationDuration=\"PT1S\"",
                        "<Period><AdaptationSet mimeType=\"video/mp4\">"
                        "<Representation id=\"lo\" bandwidth=\"100\" width=\"320\" height=\"180\">" + t +
                            "</Representation><Representation id=\"hi\" bandwidth=\"900\" width=\"1280\" "
                            "height=\"720\">" + t + "</Representation></AdaptationSet>"
                        "<AdaptationSet mimeType=\"audio/mp4\" lang=\"fr\"><Representation id=\"fr\" "
                        "bandwidth=\"64\">" + t + "</Representation></AdaptationSet>"
                        "<AdaptationSet contentType=\"text\"><Representation id=\"sub\" bandwidth=\"1\">" + t +
                            "</Representation></AdaptationSet></Period>"),
                    kBase);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->reps.size(), 3u);  // the subtitles are not a choice
  // The manifest is turned into a master playlist and then into choices, two for the video. The
  // sound is no choice of its own but hangs on a video choice as AudioURL.
  auto choices = m->master(kBase).toVariants();
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[0].Height, 720);
  EXPECT_EQ(choices[1].Height, 180);
  // The way back: the address given to a choice must lead to the representation it was made from.
  // An address that matches none gives a null pointer, as the last check shows.
  EXPECT_EQ(m->byURL(choices[0].URL)->id, "hi");
  ASSERT_FALSE(choices[0].AudioURL.empty());
  EXPECT_EQ(m->byURL(choices[0].AudioURL)->lang, "fr");
  EXPECT_EQ(m->byURL(std::string(kBase) + "#video=nope"), nullptr);
}

// One manifest that must be refused, with the reason expected.
struct Bad {
  const char* name;
  std::string manifest;
  const char* msg;  // the start of the error
};

void PrintTo(const Bad& b, std::ostream* os) { *os << b.name; }

class MpdRefused : public ::testing::TestWithParam<Bad> {};

TEST_P(MpdRefused, SaysWhy) {
  auto m = parseMPD(GetParam().manifest, kBase);
  ASSERT_FALSE(m);
  // rfind with position 0 can match only at the very start, so this tests for a prefix: the
  // message may go on after msg, but must begin with it.
  EXPECT_EQ(m.error().message().rfind(GetParam().msg, 0), 0u) << m.error().message();
}

// Each case is meant to reach just one refusal. EndlessNumbers passes empty attributes, so nothing
// limits the count. P400D at one second a piece would be 34,560,000 pieces, and r=999999999 a
// thousand million, so both run into the limit on pieces. The range 9-3 ends before it starts. The
// file: addresses are refused both on a piece itself and when they come in through a BaseURL.
INSTANTIATE_TEST_SUITE_P(
    Dash, MpdRefused,
    ::testing::Values(
        Bad{"NotXML", "{\"json\": true}", "not a DASH manifest"},
        Bad{"CutShort", "<?xml version=\"1.0\"?><MPD type=\"static\"><Period>", "not a DASH manifest"},
        Bad{"OtherXML", "<feed/>", "not a DASH manifest"},
        Bad{"TemplateWithoutDurationOrTimeline", oneRep("<SegmentTemplate media=\"$Number$.m4s\"/>"),
            "the manifest's template gives neither a duration nor a timeline"},
        Bad{"EndlessNumbers", oneRep("<SegmentTemplate duration=\"1\" media=\"$Number$.m4s\"/>", ""),
            "the manifest's template has no end"},
        Bad{"TooManyPieces",
            oneRep("<SegmentTemplate duration=\"1\" media=\"$Number$.m4s\"/>", "mediaPresentationDuration=\"P400D\""),
            "the manifest lists too many pieces"},
        Bad{"HugeRepeat",
            oneRep("<SegmentTemplate media=\"$Time$.m4s\"><SegmentTimeline><S d=\"1\" r=\"999999999\"/>"
                   "</SegmentTimeline></SegmentTemplate>"),
            "the manifest lists too many pieces"},
        Bad{"TimelineWithoutDuration",
            oneRep("<SegmentTemplate media=\"$Time$.m4s\"><SegmentTimeline><S t=\"0\"/></SegmentTimeline>"
                   "</SegmentTemplate>"),
            "the manifest's timeline has a piece without a duration"},
        Bad{"UnknownName", oneRep("<SegmentTemplate duration=\"1\" media=\"$Nope$.m4s\"/>"),
            "the manifest's template holds an unknown name"},
        Bad{"UnendedDollar", oneRep("<SegmentTemplate duration=\"1\" media=\"$Number.m4s\"/>"),
            "the manifest's template has a $ without its end"},
        Bad{"BadRange",
            oneRep("<BaseURL>v.mp4</BaseURL><SegmentList duration=\"1\"><SegmentURL mediaRange=\"9-3\"/>"
                   "</SegmentList>"),
            "the manifest gives a byte range that does not read"},
        Bad{"PieceOnDisk", oneRep("<SegmentList duration=\"1\"><SegmentURL media=\"file:///etc/passwd\"/></SegmentList>"),
            "the manifest names a piece that is not a web address"},
        Bad{"BaseOnDisk",
            oneRep("<SegmentTemplate duration=\"1\" media=\"$Number$.m4s\"/>", "mediaPresentationDuration=\"PT1S\"",
                   "", "<BaseURL>file:///etc/</BaseURL>"),
            "the manifest names a piece that is not a web address"},
        Bad{"EmptyList", oneRep("<SegmentList duration=\"1\"></SegmentList>"),
            "the manifest's segment list lists no piece"},
        Bad{"NoPeriod", mpd("", ""), "the manifest lists no streams"}),
    [](const auto& i) { return std::string(i.param.name); });

// A live manifest and a protected one read, and say so; the runner and the
// probe refuse them.
TEST(Dash, LiveAndProtectedAreMarked) {
  // An empty Period is enough for a dynamic manifest to read, with no representation in it.
  auto live = parseMPD("<MPD type=\"dynamic\"><Period/></MPD>", kBase);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->dynamic);
  auto drm = parseMPD(oneRep("<ContentProtection schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\"/>"
                             "<SegmentTemplate duration=\"3\" media=\"$Number$.m4s\"/>"),
                      kBase);
  // Protection is reported as a flag on a manifest that parsed, not as an error, so a caller has
  // to look at drm itself.
  ASSERT_TRUE(drm) << drm.error().message();
  EXPECT_TRUE(drm->drm);
}

// Seconds come back as a double: 3600 + 120 + 3.5 is 3723.5, and a day plus a second is 86401.
// Zero is a valid duration, so text that does not read gives a negative number instead: 1H lacks
// the leading P, PT5 has a number without a unit, and the empty string has nothing.
TEST(Dash, IsoDurations) {
  EXPECT_DOUBLE_EQ(isoDuration("PT1H2M3.5S"), 3723.5);
  EXPECT_DOUBLE_EQ(isoDuration("P1DT1S"), 86401);
  EXPECT_DOUBLE_EQ(isoDuration("PT0S"), 0);
  EXPECT_LT(isoDuration("1H"), 0);
  EXPECT_LT(isoDuration("PT5"), 0);
  EXPECT_LT(isoDuration(""), 0);
}

}  // namespace
