/*
 * Makes several DASH listings of one synthetic clip with ffmpeg, keeps them in a folder beside the
 * running program and serves a chosen one from a test HTTP server. The first dashMedia() call runs
 * make(), which reuses a finished folder or lets generate() fill a temporary one and then renames
 * it into place. The "indexed" variant is assembled here from the pieces of "number", so it has to
 * come after that one. A failing step puts its reason in why, which ends up in the DashMedia the
 * tests see.
 */
#include "support/dash_media.hpp"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace vtl::test {

namespace fs = std::filesystem;

namespace {

// Encodes the common clip: the picture is mapped twice, the second at 64x48, followed by the
// sound, so the streams are numbered 0, 1 and 2. extra goes in just before the manifest's name
// because ffmpeg applies options to the output that follows them. At 10 frames a second, "-g 5"
// gives a key frame at least every half second, so pieces of 1 s can begin on one.
bool ffmpeg(const std::vector<std::string>& extra, const std::string& dir, std::string& why) {
  std::vector<std::string> args{"-v",     "error", "-y", "-f", "lavfi", "-i", "testsrc=size=128x96:rate=10",
                                "-f",     "lavfi", "-i", "sine=frequency=440:sample_rate=22050", "-t", "4",
                                "-map",   "0:v",   "-map", "0:v", "-map", "1:a", "-c:v", "libx264",
                                "-preset", "ultrafast", "-g", "5", "-pix_fmt", "yuv420p", "-s:v:1", "64x48",
                                "-b:v:0", "200k", "-b:v:1", "80k", "-c:a", "aac", "-b:a", "32k",
                                "-metadata:s:a:0", "language=eng", "-f", "dash", "-seg_duration", "1",
                                "-adaptation_sets", "id=0,streams=v id=1,streams=a"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(dir + "/s.mpd");
  fs::create_directories(dir);
  // ffmpeg's own output goes beside the folders, not among the served files.
  const std::string logs = fs::path(dir).parent_path().string() + "/logs";
  fs::create_directories(logs);
  std::string out, err;
  int rc = runToEnd("/usr/bin/ffmpeg", args, {}, logs, &out, &err, std::chrono::seconds(120));
  if (rc != 0) why = "ffmpeg failed (" + std::to_string(rc) + "): " + err;
  return rc == 0;
}

// Big-endian, as MP4 boxes need: 1000 becomes the bytes 00 00 03 E8.
std::string be32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

// A "sidx" box (version 0, timescale 1000) over pieces of these sizes, 1 s each.
std::string sidx(const std::vector<std::string>& pieces) {
  // The last zero is the distance from the end of this box to the first piece, so indexed() must
  // write the pieces directly after it.
  std::string body = be32(0) + be32(1) + be32(1000) + be32(0) + be32(0);
  // The explicit length keeps both zero bytes; without it the literal would give an empty string.
  body += std::string("\0\0", 2);
  body += static_cast<char>(pieces.size() >> 8);
  body += static_cast<char>(pieces.size() & 0xff);
  for (const auto& p : pieces) body += be32(static_cast<std::uint32_t>(p.size())) + be32(1000) + be32(0x90000000u);
  // The size counts its own four bytes and the name. Four pieces make a body of 24 + 4 * 12 = 72
  // bytes and a box of 80.
  return be32(static_cast<std::uint32_t>(8 + body.size())) + "sidx" + body;
}

// One file per stream from the pieces of "number": initialisation, index,
// pieces; and a manifest of SegmentBase elements over them.
bool indexed(const std::string& from, const std::string& to, std::string& why) {
  fs::create_directories(to + "/media");
  struct rep {
    const char* id;
    const char* set;
    const char* attrs;
  };
  // The ids are ffmpeg's stream numbers and select the files to read; stream 1, the small picture,
  // is left out.
  const rep reps[] = {{"0", "video", "bandwidth=\"200000\" width=\"128\" height=\"96\" codecs=\"avc1.42c00d\""},
                      {"2", "audio", "bandwidth=\"32000\" codecs=\"mp4a.40.2\""}};
  std::string mpd = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" mediaPresentationDuration=\"PT4.0S\">\n"
                    "  <BaseURL>media/</BaseURL>\n  <Period>\n";
  for (const rep& r : reps) {
    std::string init = slurp(from + "/init-stream" + r.id + ".m4s");
    std::vector<std::string> pieces;
    // Pieces count from 1 without gaps, so the first missing file, such as chunk-stream0-00005.m4s
    // after four pieces, ends the list.
    for (int n = 1;; ++n) {
      char name[64];
      std::snprintf(name, sizeof name, "/chunk-stream%s-%05d.m4s", r.id, n);
      if (!exists(from + name)) break;
      pieces.push_back(slurp(from + name));
    }
    if (init.empty() || pieces.empty()) {
      why = "the pieces of \"number\" are missing";
      return false;
    }
    std::string index = sidx(pieces), file = init + index;
    for (const auto& p : pieces) file += p;
    std::string name = std::string(r.set) + ".mp4";
    spit(to + "/media/" + name, file);
    std::string lang = std::string(r.set) == "audio" ? " lang=\"eng\"" : "";
    // Byte ranges include their last byte. With an initialisation of 800 bytes and an index of 80,
    // they read 0-799 and 800-879.
    mpd += "    <AdaptationSet contentType=\"" + std::string(r.set) + "\" mimeType=\"" + r.set + "/mp4\"" + lang +
           ">\n      <Representation id=\"" + r.id + "\" " + r.attrs + ">\n        <BaseURL>" + name +
           "</BaseURL>\n        <SegmentBase indexRange=\"" + std::to_string(init.size()) + "-" +
           std::to_string(init.size() + index.size() - 1) + "\">\n          <Initialization range=\"0-" +
           std::to_string(init.size() - 1) + "\"/>\n        </SegmentBase>\n      </Representation>\n"
           "    </AdaptationSet>\n";
  }
  mpd += "  </Period>\n</MPD>\n";
  spit(to + "/s.mpd", mpd);
  return true;
}

bool generate(const std::string& d, std::string& why) {
  // ffmpeg names the first sound piece by its negative start (the encoder's
  // delay) while its timeline says 0; starting at zero keeps the two equal.
  const std::vector<std::string> timeNamed{"-media_seg_name", "chunk-$RepresentationID$-$Time$.m4s",
                                           "-avoid_negative_ts", "make_zero"};
  return ffmpeg({}, d + "/timeline", why) && ffmpeg({"-use_timeline", "0"}, d + "/number", why) &&
         ffmpeg(timeNamed, d + "/time", why) &&
         ffmpeg({"-use_template", "0"}, d + "/list", why) && ffmpeg({"-single_file", "1"}, d + "/single", why) &&
         indexed(d + "/number", d + "/indexed", why);
}

DashMedia make() {
  DashMedia m;
  if (!exists("/usr/bin/ffmpeg") || !exists("/usr/bin/ffprobe")) {
    m.why = "ffmpeg and ffprobe are needed (scripts/deps.sh test installs them)";
    return m;
  }
  char exe[4096];
  // readlink adds no terminating zero, hence the string made from the returned length. If it
  // fails, the made-up path puts the media under /tmp.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string here = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string("/tmp/x");
  const std::string d = here.substr(0, here.rfind('/')) + "/dash-media-v2";
  if (!exists(d + "/done")) {
    // A sibling of the final folder stays on the same file system, which rename needs. mkdtemp
    // writes the unique name into tmpl itself.
    std::string tmpl = d + ".tmp-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      m.why = "cannot make a folder beside the test binary";
      return m;
    }
    if (!generate(tmpl, m.why)) {
      fs::remove_all(tmpl);
      return m;
    }
    // Written only after everything succeeded; its presence is what lets a later run skip the
    // encoding.
    spit(tmpl + "/done", "");
    if (::rename(tmpl.c_str(), d.c_str()) != 0) fs::remove_all(tmpl);  // another process was first
  }
  m.dir = d;
  m.ok = true;
  return m;
}

}  // namespace

// The static is initialised once even when threads race, and a failure is kept too: the process
// does not try again.
const DashMedia& dashMedia() {
  static const DashMedia m = make();
  return m;
}

// Needs dashMedia().ok, since dir is empty otherwise. rel keeps its leading slash, so prefix
// should not end in one: "/a" and "/media/video.mp4" give "/a/media/video.mp4".
std::string serveDash(HttpTestServer& srv, const std::string& prefix, const std::string& folder) {
  std::string root = dashMedia().dir + "/" + folder;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string rel = it->path().string().substr(root.size());
    std::string type = rel.ends_with(".mpd") ? "application/dash+xml" : "video/mp4";
    srv.add(prefix + rel, Content::bytes(slurp(it->path().string()))).contentType(type);
  }
  return srv.url(prefix + "/s.mpd");
}

}  // namespace vtl::test
