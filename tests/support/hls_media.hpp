// Real stream pieces for the stream tests, made once per test binary run
// with ffmpeg into a temporary folder (small and short: 64x48 pictures at
// 10 frames per second), and helpers to serve them as playlists from the
// in-process test server, clear or AES-128 encrypted.
//
//   const StreamMedia& sm = streamMedia();   // skips the test without ffmpeg
//   serveStream(srv, "/s", sm.ts, {});        // /s/index.m3u8, /s/0000.ts ...
#pragma once

#include <array>
#include <string>
#include <vector>

#include "support/http_server.hpp"

namespace vtl::test {

struct StreamTrack {
  std::string init;                 // initialisation section ("" for MPEG-TS)
  std::vector<std::string> pieces;  // piece contents in order
  std::vector<double> durs;         // their durations
  double duration = 0;
  std::string joined() const;       // init followed by every piece
};

struct StreamMedia {
  bool ok = false;
  std::string why;      // when not ok
  StreamTrack ts;       // 24 s of picture and sound in 240 MPEG-TS pieces
  StreamTrack fmp4;     // 4 s of picture and sound in 40 fragmented-MP4 pieces
  StreamTrack video[3];  // 3 s of picture only at 48, 72 and 96 lines, MPEG-TS
  StreamTrack audio;    // 3 s of sound only, MPEG-TS
};
// Made on first use; later calls give the same.
const StreamMedia& streamMedia();

using Key16 = std::array<unsigned char, 16>;

// How a served stream is encrypted: pieces before `rotateAt` under key1 with
// the explicit IV iv1, pieces from it on under key2 with the IV taken from
// the sequence number. rotateAt < 0: clear.
struct StreamCrypt {
  int rotateAt = -1;
  Key16 key1{}, iv1{}, key2{};
  std::string keyPath1 = "/key1.bin", keyPath2 = "/key2.bin";  // below the stream's prefix
  bool wrongKeys = false;  // serve other keys than the pieces were encrypted with
};

struct ServeOptions {
  std::string list = "index.m3u8";  // the playlist's name
  StreamCrypt crypt;
  bool endList = true;
  int mediaSequence = 0;
  // Index from which pieces name a second initialisation section
  // ("init2.mp4", same bytes); -1 none.
  int secondInitAt = -1;
};

// Serves track under prefix: the playlist (o.list, content type
// application/vnd.apple.mpegurl), pieces "NNNN.ts"/"NNNN.m4s", "init.mp4",
// keys. Returns the playlist's address.
std::string serveStream(HttpTestServer& srv, const std::string& prefix, const StreamTrack& track,
                        const ServeOptions& o = {});
// The path of piece i under prefix.
std::string piecePath(const std::string& prefix, const StreamTrack& track, int i);
// AES-128-CBC with PKCS#7 padding.
std::string encryptPiece(const std::string& plain, const Key16& key, const Key16& iv);

// ffprobe's view of a media file: duration in seconds (-1 unknown) and the
// streams' types with the video height.
struct ProbeView {
  double duration = -1;
  std::vector<std::string> types;  // "video", "audio"
  int height = 0;                  // of the first video stream
  std::string raw;
};
ProbeView ffprobe(const std::string& path);

}  // namespace vtl::test
