/*
 * Builds small HLS test streams with ffmpeg, loads the playlists and pieces into memory, and
 * republishes them through the in-process HTTP server under a freshly written playlist.
 * streamMedia() prepares a folder of pieces that later processes reuse, and keeps one loaded
 * result per process; serveStream() turns a loaded track and its options into resources.
 * Encryption is applied while serving, on copies, so the tracks stay clear and can be compared
 * with what a client saved. ffprobe() judges a finished file independently of all this. Check
 * StreamMedia::ok before using the tracks: a failed step can leave them empty or partly filled.
 */
#include "support/hls_media.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace vtl::test {

namespace {

// Success leaves why untouched, so one string can serve a chain of calls and holds the text of the
// one that failed.
bool run(const std::vector<std::string>& args, const std::string& dir, std::string& why) {
  std::string out, err;
  int rc = runToEnd("/usr/bin/ffmpeg", args, {}, dir, &out, &err, std::chrono::seconds(120));
  if (rc != 0) why = "ffmpeg failed (" + std::to_string(rc) + "): " + err;
  return rc == 0;
}

// Reads ffmpeg's own playlist for the piece names and durations.
bool readTrack(const std::string& dir, const std::string& list, StreamTrack& t, std::string& why) {
  std::string text = slurp(dir + "/" + list);
  if (text.empty()) {
    why = "no playlist " + list;
    return false;
  }
  double dur = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // A last line without a newline is still handled: pos then jumps to the end and the loop
    // stops.
    pos = nl == std::string::npos ? text.size() : nl + 1;
    // The duration comes before its piece, so it is held until the next line without '#'. For
    // "#EXTINF:0.100000," stod stops at the comma and gives 0.1.
    if (line.rfind("#EXTINF:", 0) == 0) {
      dur = std::stod(line.substr(8));
    } else if (line.rfind("#EXT-X-MAP:URI=\"", 0) == 0) {
      // The tag up to and including the opening quote is 16 characters; the name runs from there
      // to the closing quote.
      std::string name = line.substr(16, line.find('"', 16) - 16);
      t.init = slurp(name[0] == '/' ? name : dir + "/" + name);
    } else if (!line.empty() && line[0] != '#') {
      t.pieces.push_back(slurp(line[0] == '/' ? line : dir + "/" + line));
      t.durs.push_back(dur);
      t.duration += dur;
    }
  }
  return !t.pieces.empty();
}

// Makes the pieces in d.
bool generate(const std::string& d, std::string& why) {
  std::vector<std::string> picture{"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10"};
  std::vector<std::string> sound{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050"};
  // A group size of 1 makes each picture a key frame, so ffmpeg can cut before any of them. At 10
  // pictures per second a 0.1 s target gives one picture per piece, hence 240 pieces from 24 s.
  std::vector<std::string> h264{"-c:v", "libx264", "-preset", "ultrafast", "-g", "1", "-pix_fmt", "yuv420p"};
  std::vector<std::string> aac{"-c:a", "aac", "-b:a", "32k"};
  auto cat = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out{"-v", "error", "-y"};
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto hls = [&d](const std::string& name, const std::string& ext, double t, bool fmp4) {
    // List size 0 keeps all pieces in the playlist; ffmpeg would otherwise list just the last few,
    // and readTrack() would miss the rest.
    std::vector<std::string> a{"-f", "hls", "-hls_time", std::to_string(t), "-hls_list_size", "0"};
    if (fmp4) a.insert(a.end(), {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", name + "-init.mp4"});
    a.insert(a.end(), {"-hls_segment_filename", d + "/" + name + "%04d." + ext, d + "/" + name + ".m3u8"});
    return a;
  };
  if (!run(cat({picture, sound, {"-t", "24"}, h264, aac, hls("ts", "ts", 0.1, false)}), d, why)) return false;
  if (!run(cat({picture, sound, {"-t", "4"}, h264, aac, hls("fm", "m4s", 0.1, true)}), d, why)) return false;
  const char* sizes[3] = {"64x48", "96x72", "128x96"};
  // The three pictures differ in size but share length and cutting time, so their pieces line up
  // as variants of one stream.
  for (int i = 0; i < 3; ++i) {
    std::string name = "v" + std::to_string(i);
    std::vector<std::string> pic{"-f", "lavfi", "-i", std::string("testsrc=size=") + sizes[i] + ":rate=10"};
    if (!run(cat({pic, {"-t", "3"}, h264, hls(name, "ts", 0.5, false)}), d, why)) return false;
  }
  if (!run(cat({sound, {"-t", "3"}, aac, hls("au", "ts", 0.5, false)}), d, why)) return false;
  return true;
}

// Every test case runs in a process of its own, so the pieces are made once
// per build, beside the test binary, and published whole by a rename.
StreamMedia make() {
  StreamMedia m;
  if (!exists("/usr/bin/ffmpeg") || !exists("/usr/bin/ffprobe")) {
    m.why = "ffmpeg and ffprobe are needed (scripts/deps.sh test installs them)";
    return m;
  }
  char exe[4096];
  // readlink() adds no terminator, so the string is built from the returned length. If it fails,
  // the folder lands in /tmp.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string here = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string("/tmp/x");
  const std::string d = here.substr(0, here.rfind('/')) + "/stream-media-v1";
  // The "done" file is written after all pieces and before the rename, so a folder that has it is
  // complete.
  if (!exists(d + "/done")) {
    // The temporary folder is a sibling of the final one, which keeps the rename on one file
    // system. mkdtemp() replaces the X's in place, so tmpl holds the real name afterwards.
    std::string tmpl = d + ".tmp-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      m.why = "cannot make a folder beside the test binary";
      return m;
    }
    if (!generate(tmpl, m.why)) {
      std::filesystem::remove_all(tmpl);
      return m;
    }
    spit(tmpl + "/done", "");
    // Renaming onto a folder that has files in it fails; the loser then deletes its own copy and
    // reads the winner's below.
    if (::rename(tmpl.c_str(), d.c_str()) != 0) std::filesystem::remove_all(tmpl);  // another process was first
  }
  if (!readTrack(d, "ts.m3u8", m.ts, m.why) || !readTrack(d, "fm.m3u8", m.fmp4, m.why) ||
      !readTrack(d, "au.m3u8", m.audio, m.why))
    return m;
  for (int i = 0; i < 3; ++i)
    if (!readTrack(d, "v" + std::to_string(i) + ".m3u8", m.video[i], m.why)) return m;
  m.ok = true;
  return m;
}

// Passing the length keeps zero bytes inside the key.
std::string keyText(const Key16& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

// Gives the playlist form of an IV: "0x" and 32 digits, two for each byte with leading zeros kept.
std::string hex(const Key16& k) {
  std::string s = "0x";
  char b[3];
  for (unsigned char c : k) {
    std::snprintf(b, sizeof b, "%02x", c);
    s += b;
  }
  return s;
}

}  // namespace

std::string StreamTrack::joined() const {
  std::string s = init;
  for (const auto& p : pieces) s += p;
  return s;
}

const StreamMedia& streamMedia() {
  static std::once_flag once;
  static std::unique_ptr<StreamMedia> m;
  // Threads arriving during the first call wait for it. A result with ok false is kept as well, so
  // ffmpeg is not tried again in this process.
  std::call_once(once, [] { m = std::make_unique<StreamMedia>(make()); });
  return *m;
}

std::string encryptPiece(const std::string& plain, const Key16& key, const Key16& iv) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // Padding adds 1 to 16 bytes, so 16 spare bytes are enough: 30 bytes become 32, and 32 become
  // 48.
  std::string out(plain.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

std::string piecePath(const std::string& prefix, const StreamTrack& track, int i) {
  char name[32];
  // An initialisation section marks the track as fragmented MP4. Piece 7 of a track without one
  // under "/s" is "/s/0007.ts".
  std::snprintf(name, sizeof name, "/%04d.%s", i, track.init.empty() ? "ts" : "m4s");
  return prefix + name;
}

// Playlist entries are relative to the playlist, while resources are added under the full prefix.
// Key paths must therefore begin with a slash: it joins them to the prefix and is cut off in the
// list.
std::string serveStream(HttpTestServer& srv, const std::string& prefix, const StreamTrack& track,
                        const ServeOptions& o) {
  const StreamCrypt& k = o.crypt;
  std::string list = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n";
  list += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(o.mediaSequence) + "\n";
  if (!track.init.empty()) {
    list += "#EXT-X-MAP:URI=\"init.mp4\"\n";
    srv.add(prefix + "/init.mp4", Resource::bytes(track.init)).contentType("video/mp4");
    if (o.secondInitAt >= 0) srv.add(prefix + "/init2.mp4", Resource::bytes(track.init)).contentType("video/mp4");
  }
  for (int i = 0; i < static_cast<int>(track.pieces.size()); ++i) {
    // With rotateAt 2, pieces 0 and 1 follow the key1 tag and the key2 tag stands before piece 2.
    // With rotateAt 0 no piece uses key1, so its tag is left out.
    if (i == 0 && k.rotateAt > 0)
      list += "#EXT-X-KEY:METHOD=AES-128,URI=\"" + k.keyPath1.substr(1) + "\",IV=" + hex(k.iv1) + "\n";
    // No IV attribute is written here, which tells the client to derive the IV from the piece's
    // sequence number.
    if (i == k.rotateAt) list += "#EXT-X-KEY:METHOD=AES-128,URI=\"" + k.keyPath2.substr(1) + "\"\n";
    if (i == o.secondInitAt) list += "#EXT-X-MAP:URI=\"init2.mp4\"\n";
    char inf[48];
    std::snprintf(inf, sizeof inf, "#EXTINF:%.6f,\n", track.durs[static_cast<std::size_t>(i)]);
    list += inf;
    std::string path = piecePath(prefix, track, i);
    list += path.substr(prefix.size() + 1) + "\n";
    std::string body = track.pieces[static_cast<std::size_t>(i)];
    if (k.rotateAt >= 0) {
      if (i < k.rotateAt) {
        body = encryptPiece(body, k.key1, k.iv1);
      } else {
        Key16 iv{};
        auto seq = static_cast<std::uint64_t>(o.mediaSequence + i);
        // The sequence number fills the last eight bytes, highest first: 300 gives iv[14] = 1 and
        // iv[15] = 44, the rest zero.
        for (int b = 0; b < 8; ++b) iv[15 - b] = static_cast<unsigned char>(seq >> (8 * b));
        body = encryptPiece(body, k.key2, iv);
      }
    }
    srv.add(path, Resource::bytes(std::move(body))).contentType(track.init.empty() ? "video/mp2t" : "video/iso.segment");
  }
  if (k.rotateAt >= 0) {
    Key16 a = k.key1, b = k.key2;
    // Only the served copies change, and they stay 16 bytes long, so the key download succeeds and
    // the mismatch shows up in decryption.
    if (k.wrongKeys) {
      a[0] ^= 0x5a;
      b[0] ^= 0x5a;
    }
    srv.add(prefix + k.keyPath1, Resource::bytes(keyText(a)));
    srv.add(prefix + k.keyPath2, Resource::bytes(keyText(b)));
  }
  // Without this tag a client takes the stream for a live one and may load the playlist again for
  // more pieces.
  if (o.endList) list += "#EXT-X-ENDLIST\n";
  // The playlist is added last, once everything it names can be fetched.
  srv.add(prefix + "/" + o.list, Resource::bytes(list)).contentType("application/vnd.apple.mpegurl");
  return srv.url(prefix + "/" + o.list);
}

ProbeView ffprobe(const std::string& path) {
  ProbeView v;
  std::string out, err;
  TempDir scratch;
  int rc = runToEnd("/usr/bin/ffprobe",
                    {"-v", "error", "-show_entries", "format=duration:stream=codec_type,height", "-of", "json", path},
                    {}, scratch.path(), &out, &err, std::chrono::seconds(60));
  // Stored before any early return, so a test can print what ffprobe said about a file it refused.
  v.raw = out + err;
  if (rc != 0) return v;
  // With exceptions turned off, bad JSON yields a discarded value, which fails the object test
  // below.
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_object()) return v;
  // ffprobe writes the duration as a JSON string, so it is fetched as text and then converted.
  if (j.contains("format") && j["format"].contains("duration"))
    v.duration = std::stod(j["format"]["duration"].get<std::string>());
  for (const auto& s : j.value("streams", nlohmann::json::array())) {
    std::string t = s.value("codec_type", "");
    v.types.push_back(t);
    if (t == "video" && v.height == 0) v.height = s.value("height", 0);
  }
  return v;
}

}  // namespace vtl::test
