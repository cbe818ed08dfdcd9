// The playlist reader's rules, the choice list, the decrypting writer and
// the join's position file, case by case.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>

#include "internal/hls/hls_assemble.hpp"
#include "internal/hls/hls_cbc.hpp"
#include "internal/hls/hls_playlist.hpp"
#include "support/layers.hpp"
#include "support/tempdir.hpp"

using namespace vtl::test;

namespace {

// The query is there on purpose of the rules tested: a relative reference must replace
// "index.m3u8" and drop "?token=abc" as well.
const char* kBase = "https://cdn.example.test/live/show/index.m3u8?token=abc";

// Parses a text that has to be a media playlist. ASSERT cannot be used in a function that returns
// a value, so a failure is recorded and an empty playlist is returned; callers check the segment
// count before they index.
hlsMedia media(const std::string& text) {
  auto r = parseM3U8(text, kBase);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r || !r->media) {
    ADD_FAILURE() << "not a media playlist";
    return {};
  }
  return *r->media;
}

// The same for a master playlist. A parse result holds one kind or the other, and the wrong kind
// counts as a failure here too.
hlsMaster master(const std::string& text) {
  auto r = parseM3U8(text, kBase);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r || !r->master) {
    ADD_FAILURE() << "not a master playlist";
    return {};
  }
  return *r->master;
}

}  // namespace

TEST(Playlist, AttributesReadQuotedAndPlainValues) {
  struct Case {
    const char* text;
    // Names are raised to upper case, so "codecs" is found as CODECS. A comma inside quotes does
    // not split, a repeated name keeps its last value, an unclosed quote runs to the end of the
    // line, and a piece without "=" is dropped.
    std::map<std::string, std::string> want;
  } cases[] = {
      {R"(METHOD=AES-128,URI="k.bin",IV=0x01)", {{"METHOD", "AES-128"}, {"URI", "k.bin"}, {"IV", "0x01"}}},
      {R"(codecs="avc1.4d401f, mp4a.40.2" , bandwidth=5)", {{"CODECS", "avc1.4d401f, mp4a.40.2"}, {"BANDWIDTH", "5"}}},
      {R"( A = 1 ,A=2)", {{"A", "2"}}},
      {R"(URI="open)", {{"URI", "open"}}},
      {"", {}},
      {"NOEQUALS", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAttrs(c.text), c.want) << c.text;
}

TEST(Playlist, ReferencesResolveAgainstTheFinalAddress) {
  // An empty reference gives the base address itself with its query, while one that cannot be
  // parsed gives an empty string, so the two can be told apart.
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"seg1.ts", "https://cdn.example.test/live/show/seg1.ts"},
      {"  v2/seg1.ts ", "https://cdn.example.test/live/show/v2/seg1.ts"},
      {"../other/seg1.ts", "https://cdn.example.test/live/other/seg1.ts"},
      {"/root.ts", "https://cdn.example.test/root.ts"},
      {"seg1.ts?x=1", "https://cdn.example.test/live/show/seg1.ts?x=1"},
      {"//other.test/a.ts", "https://other.test/a.ts"},
      {"http://elsewhere.test/k", "http://elsewhere.test/k"},
      {"", kBase},
      {"http://[::1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveRef(kBase, c.ref), c.want) << c.ref;
  // A base without any path still needs the "/" between host and file.
  EXPECT_EQ(resolveRef("http://h.test", "a.ts"), "http://h.test/a.ts");
}

TEST(Playlist, ByteRanges) {
  // A length of -1 means none could be read. An "@" sets hasOff even if the number after it is
  // unreadable, in which case the offset is 0. Without "@" the flag stays false, which lets the
  // segment reader continue from the previous range.
  struct Case {
    const char* text;
    std::int64_t n, off;
    bool hasOff;
  } cases[] = {
      {"1000", 1000, 0, false}, {" 500@1000 ", 500, 1000, true}, {"x@5", -1, 5, true},
      {"10@y", 10, 0, true},    {"", -1, 0, false},
  };
  for (const auto& c : cases) {
    byteRange b = parseByteRange(c.text);
    EXPECT_EQ(b.n, c.n) << c.text;
    EXPECT_EQ(b.off, c.off) << c.text;
    EXPECT_EQ(b.hasOff, c.hasOff) << c.text;
  }
}

TEST(Playlist, RatesAndAudioOnlyVariants) {
  EXPECT_EQ(mbps(800000), "800 kbps");
  // Rates below a million are cut, not rounded, so this never shows as "1000 kbps".
  EXPECT_EQ(mbps(999999), "999 kbps");
  EXPECT_EQ(mbps(1000000), "1.0 Mbps");
  // From a million on there is one rounded decimal: 2.56 becomes 2.6.
  EXPECT_EQ(mbps(2560000), "2.6 Mbps");
  // A variant counts as audio only if it has no height and its codec list names something but no
  // video codec. An empty list proves nothing and gives false, and the capital HVC1 is recognised
  // as video too.
  struct Case {
    int height;
    const char* codecs;
    bool audio;
  } cases[] = {{0, "mp4a.40.2", true}, {0, "avc1.4d401f,mp4a.40.2", false}, {0, "", false},
               {360, "mp4a.40.2", false}, {0, "HVC1.1,ec-3", false},      {0, "ec-3", true}};
  for (const auto& c : cases) {
    hlsVariant v;
    v.height = c.height;
    v.codecs = c.codecs;
    EXPECT_EQ(v.audioOnly(), c.audio) << c.codecs << " " << c.height;
  }
}

TEST(Playlist, HeadersAndOverallShape) {
  // A byte order mark, blank lines and indentation before the header are tolerated, and the header
  // line may go on after "#EXTM3U". The long line has 4 * 1024 * 1024 + 1 characters, just over 4
  // MiB, and must give its own message, not pass as a cut line.
  struct Case {
    const char* name;
    std::string text;
    const char* err;  // nullptr: parses
  } cases[] = {
      {"bom and blank lines", "\xEF\xBB\xBF\n\n  #EXTM3U\n#EXTINF:1,\na.ts\n", nullptr},
      {"header with more after it", "#EXTM3U8\n#EXTINF:1,\na.ts\n", nullptr},
      {"no header", "#EXTINF:1,\na.ts\n", "not an HLS playlist"},
      {"empty", "", "not an HLS playlist"},
      {"html", "<html>", "not an HLS playlist"},
      {"audio renditions only", "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=a,URI=\"a.m3u8\"\n",
       "the playlist lists no streams"},
      {"long line", "#EXTM3U\n" + std::string((4u << 20) + 1, 'a') + "\n", "a line of the playlist is too long"},
  };
  for (const auto& c : cases) {
    auto r = parseM3U8(c.text, kBase);
    if (!c.err) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message());
    } else {
      // ASSERT, as the error may be read only after a failed parse.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
    }
  }
}

TEST(Playlist, SegmentCountLimit) {
  std::string text = "#EXTM3U\n";
  // 200000 segments are the most a playlist may have; this fills it exactly, and one more further
  // down tips it over.
  for (int i = 0; i < 200000; ++i) text += "#EXTINF:2,\ns.ts\n";
  auto ok = parseM3U8(text, kBase);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->media->segs.size(), 200000u);
  // 200000 segments of 2 seconds each; all are counted, though they share one address.
  EXPECT_DOUBLE_EQ(ok->media->total, 400000);
  text += "#EXTINF:2,\ns.ts\n";
  auto over = parseM3U8(text, kBase);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "the playlist is too long");
}

TEST(Playlist, MediaSegmentsCarryDurationSequenceKeyMapAndRange) {
  // The second range has no offset and names the same file, so it starts where the first ended:
  // 720 + 1000 = 1720. The third names another file and starts at 0. An unreadable or missing
  // EXTINF gives a duration of 0 but keeps the segment, so the total is 4.5 + 0 + 0 + 2 + 1 = 7.5.
  // Numbers count up from 100, and key and map stay in force until another line changes them.
  hlsMedia m = media(
      "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:100\n"
      "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n"
      "#EXTINF:4.5,title\n#EXT-X-BYTERANGE:1000@720\nall.mp4\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\",IV=0x1\n"
      "#EXTINF:bad\n#EXT-X-BYTERANGE:500\nall.mp4\n"
      "#EXT-X-BYTERANGE:300\nother.mp4\n"
      "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k2\"\n"
      "#EXT-X-MAP:URI=\"init2.mp4\"\n"
      "#EXTINF:2,\nplain.mp4\n"
      "#EXT-X-KEY:METHOD=NONE\n"
      "#EXTINF:1,\nclear.mp4\n#EXT-X-ENDLIST\n");
  // ASSERT, because the loop below indexes five segments.
  ASSERT_EQ(m.segs.size(), 5u);
  EXPECT_TRUE(m.endList);
  EXPECT_TRUE(m.drm);  // SAMPLE-AES
  EXPECT_DOUBLE_EQ(m.total, 7.5);
  ASSERT_EQ(m.maps.size(), 2u);
  EXPECT_EQ(m.maps[0].n, 720);
  // Without BYTERANGE the length is -1, which stands for the whole file; segments use the same
  // mark.
  EXPECT_EQ(m.maps[1].n, -1);
  // One expected segment; map is an index into the playlist's list of maps, so the last two
  // segments point at the second one.
  struct Want {
    double dur;
    std::int64_t seq, off, n;
    int map;
    bool key;
  } want[] = {{4.5, 100, 720, 1000, 0, false},
              {0, 101, 1720, 500, 0, true},
              {0, 102, 0, 300, 0, true},
              {2, 103, 0, -1, 1, true},
              {1, 104, 0, -1, 1, false}};
  for (std::size_t i = 0; i < 5; ++i) {
    const hlsSeg& s = m.segs[i];
    EXPECT_DOUBLE_EQ(s.dur, want[i].dur) << i;
    EXPECT_EQ(s.seq, want[i].seq) << i;
    EXPECT_EQ(s.off, want[i].off) << i;
    EXPECT_EQ(s.n, want[i].n) << i;
    EXPECT_EQ(s.mapIdx, want[i].map) << i;
    EXPECT_EQ(s.key != nullptr, want[i].key) << i;
  }
  // SAMPLE-AES keeps the key in force; the same record is shared.
  EXPECT_EQ(m.segs[1].key, m.segs[3].key);
  EXPECT_EQ(m.segs[1].key->uri, "https://cdn.example.test/live/show/k1");
  ASSERT_TRUE(m.segs[1].key->iv);
  // A short IV is filled with zeros on the left: 0x1 sets the last of the 16 bytes to 1. Filling
  // on the right would give a wrong first block when decrypting.
  std::array<unsigned char, 16> one{};
  one[15] = 1;
  EXPECT_EQ(*m.segs[1].key->iv, one);
}

TEST(Playlist, KeyLines) {
  // An IV that is not hex or is longer than 16 bytes is dropped while the key stays; the long one
  // here has 17 bytes. "0X0A0B" is accepted and ends in 0x0b. A KEYFORMAT other than "identity",
  // in any case, marks the playlist as drm but still records the key.
  struct Case {
    const char* line;
    bool key, iv, drm;
    unsigned char last;  // final IV byte
  } cases[] = {
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"k\"", true, false, false, 0},
      {"#EXT-X-KEY:METHOD=aes-128,URI=\"k\",IV=0X0A0B", true, true, false, 0x0b},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x" "000102030405060708090a0b0c0d0e0f10", true, false, false, 0},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0xZZ", true, false, false, 0},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"k\",KEYFORMAT=\"com.apple.streamingkeydelivery\"", true, false, true, 0},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"k\",KEYFORMAT=\"IDENTITY\"", true, false, false, 0},
      {"#EXT-X-KEY:METHOD=NONE", false, false, false, 0},
  };
  for (const auto& c : cases) {
    hlsMedia m = media(std::string("#EXTM3U\n") + c.line + "\n#EXTINF:1,\na.ts\n");
    ASSERT_EQ(m.segs.size(), 1u) << c.line;
    EXPECT_EQ(m.segs[0].key != nullptr, c.key) << c.line;
    EXPECT_EQ(m.drm, c.drm) << c.line;
    // METHOD=NONE leaves the pointer null, so the IV is looked at only where there is a key.
    if (m.segs[0].key) {
      EXPECT_EQ(m.segs[0].key->iv.has_value(), c.iv) << c.line;
      if (c.iv) {
        EXPECT_EQ((*m.segs[0].key->iv)[15], c.last) << c.line;
      }
    }
  }
}

TEST(Playlist, MasterVariantsOrderLabelsAndSoundTracks) {
  // The 9000000 entry has no address line before the next STREAM-INF and is lost, so 1080p appears
  // once. The average rate is preferred (6000000 over 8000000) unless it is 0. The two 720b
  // entries have the same address and rate and collapse into one. Taller pictures come first, then
  // higher rates, with the audio variant after the video ones and the one without a rate last.
  hlsMaster m = master(
      "#EXTM3U\n#EXTINF:1,\ndropped.ts\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"en\",URI=\"en.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"fr\",DEFAULT=yes,URI=\"fr.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"inband\",NAME=\"main\"\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",URI=\"subs.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1280X720,AUDIO=\"aac\"\n720a.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=9000000,RESOLUTION=1920x1080\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=8000000,AVERAGE-BANDWIDTH=6000000,RESOLUTION=1920x1080,AUDIO=\"inband\"\n1080.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1500000,AVERAGE-BANDWIDTH=0,RESOLUTION=1280x720\n720b.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1500000,RESOLUTION=1280x720\n720b.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\"\naudio.m3u8\n"
      "#EXT-X-STREAM-INF:CODECS=\"avc1.4d401f\"\nunknown.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=640000\nrate.m3u8\n"
      "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"iframes.m3u8\"\n");
  // The subtitle line is not counted; the inband rendition is, though it has no address.
  EXPECT_EQ(m.audios.size(), 3u);
  auto v = m.toVariants();
  std::vector<std::string> labels, urls;
  for (const auto& x : v) {
    labels.push_back(x.Label);
    // Keeps just the file name, so that the expected list stays short; the full address is checked
    // on the sound track below.
    urls.push_back(x.URL.substr(x.URL.rfind('/') + 1));
  }
  // The rate is added to a height only where two variants share it: both 720p entries carry one,
  // 1080p does not.
  EXPECT_EQ(labels, (std::vector<std::string>{"1080p", "720p (3.0 Mbps)", "720p (1.5 Mbps)", "640 kbps", "audio 128 kbps",
                                              "stream"}));
  EXPECT_EQ(urls, (std::vector<std::string>{"1080.m3u8", "720a.m3u8", "720b.m3u8", "rate.m3u8", "audio.m3u8",
                                            "unknown.m3u8"}));
  EXPECT_EQ(v[0].Bandwidth, 6000000);
  EXPECT_EQ(v[0].AudioURL, "");  // its group has no rendition with a playlist
  EXPECT_EQ(v[1].AudioURL, "https://cdn.example.test/live/show/fr.m3u8");  // the default one
  EXPECT_EQ(v[1].Width, 1280);
  EXPECT_EQ(v[1].Height, 720);
}

TEST(Playlist, MasterFlagTagsDropSegmentLines) {
  // These tags occur only in master playlists, so a segment line beside them must not turn the
  // playlist into a media one.
  for (const char* tag : {"#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"k\"", "#EXT-X-SESSION-DATA:DATA-ID=\"x\""}) {
    auto r = parseM3U8(std::string("#EXTM3U\n") + tag + "\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n#EXTINF:1,\na.ts\n",
                       kBase);
    ASSERT_TRUE(r && r->master) << tag;
    EXPECT_EQ(r->master->variants.size(), 1u) << tag;
  }
}

// ---- decryption ----

namespace {

// Makes the input for the decryption tests with AES-128-CBC. With pad off, the length of plain
// must be a multiple of 16, or the final step fails.
std::string encrypt(const std::string& plain, const std::array<unsigned char, 16>& key,
                    const std::array<unsigned char, 16>& iv, bool pad = true) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // Padding adds 1 to 16 bytes, so one extra block is enough.
  std::string out(plain.size() + 16, '\0');
  int a = 0, b = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(c, pad ? 1 : 0);
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &a,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // Writes behind the a bytes already there. For 17 bytes the update gives 16 and this step 16
  // more, and the resize below cuts the buffer to the 32 in use.
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + a, &b);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<std::size_t>(a + b));
  return out;
}

// What came out, and the message of finish(), which is empty on success. Text may have been
// delivered before an error shows up.
struct Decrypted {
  std::string out;
  std::string err;
};

// Feeds the data in pieces of step bytes, which must not be 0 or the loop would never advance.
Decrypted decrypt(const std::string& cipher, const std::array<unsigned char, 16>& key,
                  const std::array<unsigned char, 16>& iv, std::size_t step) {
  Decrypted d;
  // The sink collects the plain text; the empty Error it returns means success, so writing goes
  // on.
  cbcWriter w(key, iv, [&](const char* p, std::size_t n) {
    d.out.append(p, n);
    return vtl::base::Error();
  });
  for (std::size_t i = 0; i < cipher.size(); i += step) EXPECT_FALSE(w.write(cipher.data() + i, std::min(step, cipher.size() - i)));
  // finish() has to follow the last write: only then is it known which block was the last and
  // carries the padding.
  if (auto e = w.finish()) d.err = e.message();
  return d;
}

}  // namespace

TEST(Decrypt, RoundTripsInAnyPieceSizes) {
  std::array<unsigned char, 16> key{}, iv{};
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i * 11), iv[i] = static_cast<unsigned char>(255 - i);
  // The lengths lie on both sides of a block boundary. Zero bytes still encrypt to one block of
  // padding, and 16 bytes become 32. The steps 1 and 7 split blocks across writes, so incomplete
  // ones must be kept for the next call.
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 4096u, 100003u}) {
    std::string plain(len, '\0');
    for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<char>(i * 31 + 7);
    std::string cipher = encrypt(plain, key, iv);
    for (std::size_t step : {1u, 7u, 16u, 65536u}) {
      Decrypted d = decrypt(cipher, key, iv, step);
      EXPECT_EQ(d.err, "") << len << "/" << step;
      // Comparing inside EXPECT_TRUE keeps a failure from printing up to 100003 bytes.
      EXPECT_TRUE(d.out == plain) << len << "/" << step;
    }
  }
}

TEST(Decrypt, BadPaddingAndShapesAreRefused) {
  std::array<unsigned char, 16> key{}, iv{};
  key[0] = 1;
  // Padding is off so that the test itself chooses the last plain block; the text passed in must
  // be exactly 16 bytes long.
  auto withLastBlock = [&](std::string last) {
    return encrypt(std::string(32, 'x') + last, key, iv, false);
  };
  // The last byte tells the padding length and must be 1 to 16, so 0x00 and 0x11 (17) fail. In the
  // unequal case it says 3, but the third byte from the end is 2. A whole block of 0x10 is valid
  // padding and leaves the 32 bytes before it.
  struct Case {
    const char* name;
    std::string cipher;
    const char* err;
  } cases[] = {
      {"pad 0x00", withLastBlock(std::string(15, 'a') + '\x00'), "wrong key or damaged data"},
      {"pad 0x11", withLastBlock(std::string(15, 'a') + '\x11'), "wrong key or damaged data"},
      {"unequal pad", withLastBlock(std::string(13, 'a') + "\x02\x03\x03"), "wrong key or damaged data"},
      {"full pad block", withLastBlock(std::string(16, '\x10')), nullptr},
      {"no data", "", "no data"},
      {"torn block", encrypt("hello", key, iv).substr(0, 15), "the data does not end on a block"},
  };
  for (const auto& c : cases) {
    Decrypted d = decrypt(c.cipher, key, iv, 5);
    EXPECT_EQ(d.err, c.err ? c.err : "") << c.name;
  }
  std::array<unsigned char, 16> other = key;
  other[0] = 2;
  // A wrong key garbles the last block, which shows as bad padding. By chance garbled data can end
  // in valid padding, but key, IV and text are fixed here, so the outcome is the same in each run.
  EXPECT_EQ(decrypt(encrypt(std::string(1000, 'q'), key, iv), other, iv, 64).err, "wrong key or damaged data");
}

// ---- the join's position and the result type ----

TEST(JoinPosition, OnlyAPositionThatCanBeContinuedIsUsed) {
  TempDir dir;
  std::string track = dir.file("v.bin");
  spit(track, std::string(1000, 'x'));
  // With 100 pieces and a track of 1000 bytes, Next may be 1 to 100 and Size at most 1000. 100
  // means all pieces are joined and is still usable, 0 leaves nothing to continue, and a missing
  // Map makes the position unusable.
  struct Case {
    const char* pos;
    bool usable;
  } cases[] = {
      {R"({"Map":-1,"Next":32,"Size":900})", true},
      {R"({"Map":2,"Next":100,"Size":1000})", true},
      {R"({"Map":-1,"Next":0,"Size":0})", false},
      {R"({"Map":-1,"Next":101,"Size":10})", false},
      {R"({"Map":-1,"Next":16,"Size":1001})", false},  // the file lost what the position claims
      {R"({"Next":16,"Size":10})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    spit(track + ".pos", c.pos);
    auto p = readJoinPos(track, 100);
    EXPECT_EQ(p.has_value(), c.usable) << c.pos;
  }
  // The form written here must be one that readJoinPos accepts, or no join could be continued.
  EXPECT_EQ(joinPosJson({3, 48, 12345}), R"({"Map":3,"Next":48,"Size":12345})");
}

// The piece log moves the recorded position on, one appended piece a line,
// only as far as its lines follow each other and the track file holds them.
TEST(JoinPosition, ThePieceLogContinuesThePosition) {
  TempDir dir;
  std::string track = dir.file("v.bin");
  spit(track, std::string(1000, 'x'));
  const std::string pos32 = R"({"Map":-1,"Next":32,"Size":600})";
  // A log line holds piece number, track size after it and map. From position 32, the lines for 32
  // and 33 move Next to 34 and the size to 700. A size of 1200 is more than the 1000 bytes
  // present, so the whole log is dropped, not just that line. "33 70" without a line end may be a
  // cut "33 700" and does not count.
  struct Case {
    const char* name;
    std::string pos;  // "" none
    std::string log;
    int next;  // 0: not usable
    std::int64_t size;
    int map;
  } cases[] = {
      {"log after the position", pos32, "32 650 -1\n33 700 2\n", 34, 700, 2},
      {"lines before the position are skipped", pos32, "30 500 -1\n31 600 -1\n32 650 -1\n", 33, 650, -1},
      {"no position file, log from the start", "", "0 100 -1\n1 200 -1\n", 2, 200, -1},
      {"a gap ends it", pos32, "32 650 -1\n34 800 -1\n", 33, 650, -1},
      {"a line cut short ends it", pos32, "32 650 -1\n33 70", 33, 650, -1},
      {"a shrinking size ends it", pos32, "32 550 -1\n", 32, 600, -1},
      {"past the piece count", R"({"Map":-1,"Next":100,"Size":900})", "100 950 -1\n", 100, 900, -1},
      {"the file lost what the log claims: the position alone", pos32, "32 650 -1\n33 1200 -1\n", 32, 600, -1},
      {"no position and a log that does not start at 0", "", "5 100 -1\n", 0, 0, 0},
      {"a position the file cannot hold and a log after it", R"({"Map":-1,"Next":32,"Size":1500})",
       "32 1600 -1\n", 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Removes what the previous row left behind; otherwise a row meant to have no position file
    // would read the old one.
    std::filesystem::remove(track + ".pos");
    if (!c.pos.empty()) spit(track + ".pos", c.pos);
    spit(pieceLogPath(track), c.log);
    auto p = readJoinPos(track, 100);
    ASSERT_EQ(p.has_value(), c.next > 0) << c.name;
    // Rows without a usable position have nothing more to compare.
    if (!p) continue;
    EXPECT_EQ(p->next, c.next) << c.name;
    EXPECT_EQ(p->size, c.size) << c.name;
    EXPECT_EQ(p->map, c.map) << c.name;
  }
  // The closing line break is part of the record, since a line without one is read as cut short.
  EXPECT_EQ(pieceLogLine(33, 700, 2), "33 700 2\n");
}

// Resuming cuts the track file to the position the log gives, folds the log
// into the position file and empties the log for the lines that follow.
TEST(JoinPosition, ResumingFoldsTheLogIntoThePosition) {
  TempDir dir;
  std::string track = dir.file("v.bin");
  spit(track, std::string(1000, 'x'));
  spit(track + ".pos", R"({"Map":-1,"Next":32,"Size":600})");
  spit(pieceLogPath(track), "32 650 -1\n33 700 1\n");
  // Opened without O_TRUNC, because the bytes already joined must survive; resumeTrack itself
  // decides how much is kept.
  int fd = ::open(track.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto p = resumeTrack(fd, track, 100);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->next, 34);
  // The descriptor must stand at the cut, so that the next piece is written right behind byte 700.
  // Shortening a file does not move the offset by itself.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 700);
  ::close(fd);
  EXPECT_EQ(std::filesystem::file_size(track), 700u);
  // Position and emptied log belong together: the folded position already covers both lines, and
  // new lines continue at 34.
  EXPECT_EQ(slurp(track + ".pos"), R"({"Map":1,"Next":34,"Size":700})");
  EXPECT_EQ(slurp(pieceLogPath(track)), "");

  // Nothing to continue: the file is emptied and the join starts over.
  spit(track + ".pos", "damaged");
  // With the position unreadable, a log that starts at piece 7 has nothing to build on.
  spit(pieceLogPath(track), "7 10 -1\n");
  fd = ::open(track.c_str(), O_WRONLY | O_CLOEXEC);
  auto q = resumeTrack(fd, track, 100);
  ::close(fd);
  ASSERT_TRUE(q);
  // Starting over is a success with Next at 0, not an error.
  EXPECT_EQ(q->next, 0);
  EXPECT_EQ(std::filesystem::file_size(track), 0u);
  // The damaged position is removed, so that a later resume cannot meet it beside new data.
  EXPECT_FALSE(std::filesystem::exists(track + ".pos"));
  EXPECT_EQ(slurp(pieceLogPath(track)), "");
}

TEST(JoinPosition, ResultTypeFromSectionsOrFirstBytes) {
  // Init sections decide before any bytes are looked at, so the ID3 start does not matter here.
  EXPECT_EQ(streamType(true, "ID3x"), ".mp4");
  EXPECT_EQ(streamType(false, "ID3\x04"), ".aac");
  // 0xFF 0xF1 and 0xFF 0xF9 are starts of ADTS frames, the usual framing of raw AAC. 0xFF 0xE1
  // lacks a bit of that sync pattern and falls to ".ts", which is also the answer for empty data.
  EXPECT_EQ(streamType(false, "\xFF\xF1\x50\x80"), ".aac");
  EXPECT_EQ(streamType(false, "\xFF\xF9"), ".aac");
  EXPECT_EQ(streamType(false, "\xFF\xE1"), ".ts");
  EXPECT_EQ(streamType(false, "G@\x11\x10"), ".ts");
  EXPECT_EQ(streamType(false, ""), ".ts");
}
