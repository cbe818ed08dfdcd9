// Playlist and key text over HTTP with fixed limits, shared by the probe and
// the stream runner. Each fetch is one request through a source made from
// the caller's (same client, referer, User-Agent, headers, credentials) with
// the address replaced.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/context.hpp"
#include "internal/hls/dash_mpd.hpp"
#include "internal/hls/hls_playlist.hpp"
#include "internal/source/httpsrc.hpp"

namespace vtl::hls {

// A source for another address of the same stream: src with url in place of
// its address. Credentials stay with the host they were given for; they are
// not sent to other hosts a playlist names.
source::httpSource::config sourceFor(const source::httpSource::config& src, const std::string& url);

// The largest playlist text read.
inline constexpr std::size_t kMaxPlaylistBytes = 16u << 20;

struct fetchedText {
  std::string body;
  std::string finalURL;  // after redirects
  base::Error err;       // a srcError; "canceled" when ctx was cancelled
};
// The whole resource at url, at most limit bytes (more: fatal "proto", "the
// playlist is unreasonably large"), within 40 s.
fetchedText fetchText(const base::Ctx& ctx, const source::httpSource::config& src, const std::string& url,
                      std::size_t limit);

struct fetchedPlaylist {
  hlsPlaylist list;  // master or media when err is empty
  std::string finalURL;
  base::Error err;
};
// fetchText with the playlist limit, then parseM3U8 against the final address
// (its failures are fatal "proto" with the reader's message).
fetchedPlaylist fetchPlaylist(const base::Ctx& ctx, const source::httpSource::config& src, const std::string& url);

// Bytes [off, off + n) of url through a range request (an answer that is
// not that range is a fatal "proto" error), within 40 s.
fetchedText fetchRange(const base::Ctx& ctx, const source::httpSource::config& src, const std::string& url,
                       std::int64_t off, std::int64_t n);

struct fetchedManifest {
  dashManifest manifest;  // read when err is empty
  std::string finalURL;
  base::Error err;
};
// fetchText with the playlist limit, then parseMPD against the final
// address (its failures are fatal "proto" with the reader's message).
fetchedManifest fetchManifest(const base::Ctx& ctx, const source::httpSource::config& src, const std::string& url);
// The pieces of a representation that lists them in an index box: the box
// fetched and read (applySegmentIndex).
base::Error fetchSegmentIndex(const base::Ctx& ctx, const source::httpSource::config& src, dashRep& rep);
// A piece index box larger than this is refused: no stream needs more.
inline constexpr std::int64_t kMaxIndexBytes = 8 << 20;

}  // namespace vtl::hls
