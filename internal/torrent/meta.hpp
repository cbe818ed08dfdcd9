// What a torrent is, read from its .torrent file or its magnet link, with
// the library's own reader. Torrent files come from outside: every read is
// bounded (size, pieces, nesting) and a file that cannot be read is an error
// with the code "torrent", never an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.hpp"

namespace vtl::torrent {

// The largest .torrent file taken (from an upload or an address).
inline constexpr std::size_t kMaxTorrentFile = 16 << 20;

struct metaFile {
  // The path as the library reads it, elements joined by "/", the
  // torrent's name first for a torrent of many files. Never trusted for a
  // place on disk (see safePaths).
  std::string path;
  std::int64_t size = 0;
  bool pad = false;  // filler between the files of some torrents: never shown nor kept
};

struct metaInfo {
  std::string name;  // as the torrent gives it
  std::string hash;  // lower-case hex of the info-hash (v1, else the v2 one)
  std::int64_t total = 0;  // of the files that are not filler
  int pieceLen = 0;
  int pieces = 0;
  bool multi = false;  // a folder of files rather than one file
  std::vector<metaFile> files;
};

// Reads a .torrent file (or its stored form).
base::Result<metaInfo> readTorrent(std::string_view torrentFile);

struct magnetLink {
  std::string hash;  // lower-case hex
  std::string name;  // "dn", may be empty
};
// Whether the text is a magnet link at all ("magnet:" in any case).
bool isMagnet(std::string_view url);
// Reads a magnet link; an error (code "url") when it names no torrent.
base::Result<magnetLink> readMagnet(std::string_view url);
// A magnet link for a torrent added from its file: its hash and name.
std::string magnetFor(const metaInfo& m);

}  // namespace vtl::torrent
