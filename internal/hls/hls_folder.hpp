// The job folder of a stream download (the part path followed by ".d"), as
// the runner writes it and a reader of the stream address reads it:
//   meta.json      the playlist the pieces belong to (folderMeta)
//   v/ and a/      a file per finished piece not yet in its track file
//                  ("000012.seg"), and each initialisation section fetched
//                  ahead ("map0.init")
//   v.bin, a.bin   the track files: finished pieces appended in order, with
//                  their position files and piece logs (hls_assemble.hpp)
//   v.bin.idx      where each appended piece and section lies in the track
//                  file: lines "p index start end" and "m map start end",
//                  for readers only (the position file decides what counts)
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vtl::hls {

struct folderMeta {
  std::string variant, audio, first, last;
  std::vector<std::int64_t> counts;
  std::vector<std::vector<std::int64_t>> durs;  // per track, each piece's duration in ms
  // Per track, each piece's initialisation section (-1 none); empty when no
  // piece has one.
  std::vector<std::vector<int>> maps;
};
std::string metaJson(const folderMeta& m);
std::optional<folderMeta> readMeta(const std::string& path);
std::string metaPath(const std::string& jobDir);

std::string piecePath(const std::string& trackDir, int idx);
std::string mapFilePath(const std::string& trackDir, int map);

std::string pieceIndexPath(const std::string& trackFile);
std::string pieceIndexLine(bool map, int idx, std::int64_t start, std::int64_t end);

struct byteSpan {
  std::int64_t start = 0, end = 0;
};
struct pieceIndex {
  std::map<int, byteSpan> pieces, maps;
};
// The index lines that still hold: pieces before next, spans within size.
// A line cut short (a crash while writing it) is skipped.
pieceIndex readPieceIndex(const std::string& trackFile, int next, std::int64_t size);
// The same lines as text, to start the index again from them.
std::string pieceIndexText(const pieceIndex& ix);

}  // namespace vtl::hls
