// HLS playlist text (the subset this program downloads) read into a small
// in-memory model, and the variants of a master playlist turned into the
// choices the user sees.
//
// Supported: master playlists (variant streams, audio renditions) and media
// playlists (durations, media sequence, AES-128 keys with optional IV,
// initialisation sections, byte ranges, the end-of-list marker). Other tags
// are ignored, not rejected. Every relative reference is resolved against
// the playlist's final address. Nothing here touches the network or shared
// state.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.hpp"
#include "internal/model/probe.hpp"

namespace vtl::hls {

// The most segments one media playlist may list.
inline constexpr std::size_t kMaxPlaylistSegments = 200000;
// The longest playlist line.
inline constexpr std::size_t kMaxPlaylistLine = 4u << 20;

struct hlsKey {
  std::string uri;                             // absolute key address
  std::optional<std::array<unsigned char, 16>> iv;  // none: derived from the sequence number
};

struct hlsMap {
  std::string url;
  std::int64_t off = 0;
  std::int64_t n = -1;  // -1: the whole resource
};

struct hlsSeg {
  std::string url;
  double dur = 0;
  std::int64_t seq = 0;
  std::shared_ptr<const hlsKey> key;  // null: clear segment; shared by the segments under one key line
  std::int64_t off = 0;
  std::int64_t n = -1;  // -1: the whole resource
  int mapIdx = -1;
};

struct hlsMedia {
  std::vector<hlsSeg> segs;
  std::vector<hlsMap> maps;
  bool endList = false;
  bool drm = false;  // an encryption this program cannot undo
  double total = 0;  // seconds
};

struct hlsVariant {
  std::string url;
  std::int64_t bandwidth = 0;
  int width = 0, height = 0;
  std::string codecs;
  std::string audio;  // audio group id
  bool audioOnly() const;
};

struct hlsAudio {
  std::string group, name, lang;
  std::string uri;  // empty when the rendition has no playlist of its own
  bool def = false;
};


struct hlsMaster {
  std::vector<hlsVariant> variants;
  std::vector<hlsAudio> audios;
  // Best first (taller, then faster, then playlist order), duplicates dropped.
  std::vector<hlsVariant> sorted() const;
  std::vector<model::MediaVariant> toVariants() const;
};

// Exactly one of the two is set.
struct hlsPlaylist {
  std::optional<hlsMaster> master;
  std::optional<hlsMedia> media;
};

// Errors are plain texts ("not an HLS playlist", "the playlist is too long",
// "the playlist lists no streams", a line over the limit).
base::Result<hlsPlaylist> parseM3U8(std::string_view text, std::string_view base);

// NAME=value,NAME="quoted, value" -> upper-case names to trimmed values.
std::map<std::string, std::string> parseAttrs(std::string_view text);
// ref resolved against base (RFC 3986); "" when ref is not an address.
std::string resolveRef(std::string_view base, std::string_view ref);

struct byteRange {
  std::int64_t n = -1;  // -1: the length did not parse
  std::int64_t off = 0;
  bool hasOff = false;
};
// "len[@off]".
byteRange parseByteRange(std::string_view text);

// "800 kbps", "2.6 Mbps".
std::string mbps(std::int64_t bitsPerSecond);

}  // namespace vtl::hls
