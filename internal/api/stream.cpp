// The local stream address of a download, "/stream/{id}/{key}": its file as
// a media player or a <video> element reads it while it still comes, with
// byte ranges, waiting a while for bytes not written yet.
//
// Access: no token (a player sends no header), but the download's own key,
// compared in constant time; the Host rules of every answer; no CORS (a page
// of another origin cannot read it, and a foreign Origin is refused); the
// key is never logged. Only the download's own file is read: the path comes
// from the record, never from the request. The answer's type is a media
// type or "application/octet-stream", under a sandboxing policy, so a file
// that holds a page is never run as one of this origin.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "internal/api/routes.hpp"
#include "internal/hls/hls_local.hpp"
#include "internal/manager/kinds.hpp"
#include "internal/manager/manager.hpp"
#include "internal/model/filename.hpp"

namespace vtl::api {

using base::Error;
using base::Result;
using namespace std::chrono_literals;
using manager::StreamSource;
using model::mimeForExt;
using model::pathExt;

namespace {

constexpr auto kDefaultWait = 30s;
constexpr const char* kRetryAfter = "5";
constexpr const char* kStreamCSP = "default-src 'none'; sandbox";

// One "bytes=" range: first (-1 for a suffix) and last (-1 open).
struct byteRange {
  std::int64_t first = -1, last = -1, suffix = -1;
};

bool parseNum(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A single range; several ranges or a malformed header read as none (the
// whole file is sent, as the header may be ignored).
std::optional<byteRange> parseRange(std::string_view h) {
  h = trimmed(h);
  if (h.substr(0, 6) != "bytes=") return std::nullopt;
  std::string_view spec = trimmed(h.substr(6));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = trimmed(spec.substr(0, dash)), b = trimmed(spec.substr(dash + 1));
  byteRange r;
  if (a.empty()) {
    if (!parseNum(b, r.suffix)) return std::nullopt;
    return r;
  }
  if (!parseNum(a, r.first)) return std::nullopt;
  if (!b.empty() && (!parseNum(b, r.last) || r.last < r.first)) return std::nullopt;
  return r;
}

// The type a player is told: the file's media type by its name, else the
// one the server gave when that is a media type, else plain bytes.
std::string mediaType(const StreamSource& src) {
  auto isMedia = [](std::string_view t) {
    return t.substr(0, 6) == "video/" || t.substr(0, 6) == "audio/" || t == "application/ogg" ||
           t == "application/mp4";
  };
  std::string byName = mimeForExt(pathExt(src.FileName));
  if (isMedia(byName)) return byName;
  std::string given = model::cleanMime(src.ContentType);
  if (isMedia(given)) return given;
  return "application/octet-stream";
}

Response answer(int status, const std::string& text) {
  Response r;
  setCommonHeaders(r);
  r.set("Content-Security-Policy", kStreamCSP);
  r.set("Cache-Control", "no-store");
  writeText(r, status, text);
  return r;
}

// The bytes of the file from `pos` to `end` (exclusive; -1: until the
// download has no more), read as they are written. A wait for bytes is
// bounded by the wait limit; past it, or once the download is removed or
// stops short, the answer ends with an error (the connection closes and the
// player asks again).
class fileBody final : public BodySource {
 public:
  fileBody(std::shared_ptr<manager::Manager> m, std::string id, int fd, std::int64_t pos, std::int64_t end,
           base::Ctx ctx, std::chrono::milliseconds wait)
      : m_(std::move(m)), id_(std::move(id)), fd_(fd), pos_(pos), end_(end), ctx_(std::move(ctx)), wait_(wait) {}
  ~fileBody() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (end_ >= 0 && pos_ >= end_) return std::size_t{0};
    if (known_ == 0)
      if (Error e = waitForBytes()) return e;
    if (known_ < 0) return std::size_t{0};  // the whole file of unknown size is sent
    std::int64_t k = std::min<std::int64_t>(static_cast<std::int64_t>(n), known_);
    if (end_ >= 0) k = std::min(k, end_ - pos_);
    ssize_t got;
    do {
      got = ::pread(fd_, buf, static_cast<std::size_t>(k), static_cast<off_t>(pos_));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return Error::make("the file could not be read");
    pos_ += got;
    known_ -= got;
    return static_cast<std::size_t>(got);
  }

 private:
  // Sets known_ to the bytes readable at pos_ (or -1 when the file ends
  // there), waiting for them if need be.
  Error waitForBytes() {
    auto deadline = std::chrono::steady_clock::now() + wait_;
    const engine::runner* asked = nullptr;
    auto src = m_->StreamOf(id_);
    if (!src) return Error::make("the download was removed");
    for (;;) {
      std::uint64_t seen = src->Written->count();
      // Looked at after the count was taken: a write in between rings past it.
      src = m_->StreamOf(id_);
      if (!src) return Error::make("the download was removed");
      std::int64_t avail = src->readableFrom(pos_);
      if (avail > 0) {
        known_ = avail;
        return {};
      }
      if (end_ < 0 && (src->Completed || !src->Run)) {
        known_ = -1;  // of unknown size: all there is has been sent
        return {};
      }
      if (!src->Run) return Error::make("the download is not running");
      if (src->Run.get() != asked) {
        asked = src->Run.get();
        src->Run->want(pos_);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return Error::make("the bytes did not come in time");
      src->Written->waitPast(*ctx_, seen, left);
      if (ctx_->done()) return Error::make("the server is closing");
    }
  }

  std::shared_ptr<manager::Manager> m_;
  std::string id_;
  int fd_;
  std::int64_t pos_, end_;
  std::int64_t known_ = 0;  // readable from pos_ without asking again
  base::Ctx ctx_;
  std::chrono::milliseconds wait_;
};

// Waits (at most wait) until the file has bytes at off; the source as it is
// then. A run that holds the download is asked to fetch off first.
StreamSource waitForStart(manager::Manager& m, StreamSource src, std::int64_t off, const base::Ctx& ctx,
                          std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  const engine::runner* asked = nullptr;
  for (;;) {
    std::uint64_t seen = src.Written->count();
    // Looked at after the count was taken: a write in between rings past it.
    auto again = m.StreamOf(src.ID);
    if (!again) return src;
    src = std::move(*again);
    if (src.Completed || !src.Run || src.readableFrom(off) > 0) return src;
    if (src.Run.get() != asked) {
      asked = src.Run.get();
      src.Run->want(off);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return src;
    src.Written->waitPast(*ctx, seen, left);
    if (ctx->done()) return src;
  }
}

int openRead(const std::string& path) {
  if (path.empty()) return -1;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A whole small body: bytes [off, off+len) of a file opened before.
class rangeBody final : public BodySource {
 public:
  rangeBody(int fd, std::int64_t off, std::int64_t len) : fd_(fd), pos_(off), end_(off + len) {}
  ~rangeBody() override { ::close(fd_); }
  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (pos_ >= end_) return std::size_t{0};
    std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), end_ - pos_));
    ssize_t got;
    do {
      got = ::pread(fd_, buf, k, static_cast<off_t>(pos_));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return Error::make("the file could not be read");
    pos_ += got;
    return static_cast<std::size_t>(got);
  }

 private:
  int fd_;
  std::int64_t pos_, end_;
};

const hls::localTrack* trackNamed(const hls::localStream& ls, std::string_view name) {
  for (const auto& t : ls.tracks)
    if (t.name == name) return &t;
  return nullptr;
}

std::string typeOfPiece(const std::string& ext) {
  if (ext == ".aac") return "audio/aac";
  if (ext == ".m4s" || ext == ".mp4") return "video/mp4";
  return "video/mp2t";
}

// An EVENT playlist of the pieces there in order, each at its own address
// below base; the end marker once all of them are there.
std::string mediaPlaylist(const hls::localTrack& t, const std::string& base) {
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n";
  out += "#EXT-X-TARGETDURATION:" + std::to_string(static_cast<long long>(std::ceil(t.longest))) + "\n";
  out += "#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  int lastMap = -1;
  char dur[32];
  for (std::size_t i = 0; i < t.ready.size(); ++i) {
    const auto& p = t.ready[i];
    if (p.map >= 0 && p.map != lastMap) {
      out += "#EXT-X-MAP:URI=\"" + base + "/" + t.name + "/init-" + std::to_string(p.map) + ".mp4\"\n";
      lastMap = p.map;
    }
    std::snprintf(dur, sizeof dur, "%.3f", p.dur);
    out += "#EXTINF:" + std::string(dur) + ",\n" + base + "/" + t.name + "/" + std::to_string(i) + t.ext + "\n";
  }
  if (static_cast<int>(t.ready.size()) >= t.total) out += "#EXT-X-ENDLIST\n";
  return out;
}

// Picture with a sound track of its own: a list of the two playlists.
std::string masterPlaylist(const hls::localStream& ls, const std::string& base) {
  std::int64_t bytes = 0;
  double secs = 0;
  for (const auto& t : ls.tracks)
    for (const auto& p : t.ready) {
      bytes += p.at.len;
      secs += t.name == "v" ? p.dur : 0;
    }
  std::int64_t bw = secs > 0 ? static_cast<std::int64_t>(static_cast<double>(bytes) * 8 / secs) : 1000000;
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  out += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"sound\",NAME=\"sound\",DEFAULT=YES,AUTOSELECT=YES,URI=\"" + base +
         "/a.m3u8\"\n";
  out += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(std::max<std::int64_t>(bw, 1)) + ",AUDIO=\"sound\"\n";
  out += base + "/v.m3u8\n";
  return out;
}

Response textAnswer(const std::string& type, std::string body) {
  Response r;
  setCommonHeaders(r);
  r.set("Content-Security-Policy", kStreamCSP);
  r.set("Cache-Control", "no-store");
  r.set("Content-Type", type);
  r.body = std::move(body);
  return r;
}

// The stream of a download still coming, from its job folder: "" the
// playlist (of the pieces, or of its two tracks), "v.m3u8" / "a.m3u8" a
// track's playlist, "v/12.ts" a piece, "v/init-0.mp4" a section. A playlist
// with no piece yet waits for the first one like a range not yet written.
Response servePieces(manager::Manager& m, const Request& req, const StreamSource& src, const std::string& key,
                     const std::string& sub, const base::Ctx& ctx, std::chrono::milliseconds wait) {
  const std::string base = "/stream/" + src.ID + "/" + key;
  bool playlistAsked = sub.empty() || sub == "v.m3u8" || sub == "a.m3u8";
  auto deadline = std::chrono::steady_clock::now() + wait;
  base::Result<hls::localStream> ls = Error::make("");
  for (;;) {
    std::uint64_t seen = src.Written->count();
    ls = hls::readLocalStream(src.JobDir);
    bool ready = ls && !ls->tracks.empty();
    if (ready)
      for (const auto& t : ls->tracks) ready &= !t.ready.empty();
    if (ready || !playlistAsked || req.method == "HEAD") break;
    auto now = m.StreamOf(src.ID);
    if (!now || !now->Run || !now->Playlist) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !src.Written->waitPast(*ctx, seen, left) || ctx->done()) break;
  }
  if (!ls) {
    Response r = answer(503, "no piece of this stream is downloaded yet");
    r.set("Retry-After", kRetryAfter);
    return r;
  }
  if (playlistAsked) {
    for (const auto& t : ls->tracks)
      if (t.ready.empty()) {
        Response r = answer(503, "no piece of this stream is downloaded yet");
        r.set("Retry-After", kRetryAfter);
        return r;
      }
    const char* type = "application/vnd.apple.mpegurl";
    if (sub.empty() && ls->tracks.size() > 1) return textAnswer(type, masterPlaylist(*ls, base));
    const hls::localTrack* t = trackNamed(*ls, sub.empty() ? "v" : sub.substr(0, 1));
    if (!t) return answer(404, "no such track");
    return textAnswer(type, mediaPlaylist(*t, base));
  }
  // "{track}/{n}{ext}" or "{track}/init-{m}.mp4"
  auto slash = sub.find('/');
  if (slash == std::string::npos) return answer(404, "not found");
  const hls::localTrack* t = trackNamed(*ls, sub.substr(0, slash));
  if (!t) return answer(404, "no such track");
  std::string name = sub.substr(slash + 1);
  const hls::localBytes* at = nullptr;
  std::string type;
  auto number = [](std::string_view text, int& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out >= 0;
  };
  int n = 0;
  if (name.rfind("init-", 0) == 0 && name.size() > 9 && name.compare(name.size() - 4, 4, ".mp4") == 0 &&
      number(std::string_view(name).substr(5, name.size() - 9), n)) {
    if (auto f = t->maps.find(n); f != t->maps.end()) at = &f->second;
    type = "video/mp4";
  } else if (name.size() > t->ext.size() && name.compare(name.size() - t->ext.size(), t->ext.size(), t->ext) == 0 &&
             number(std::string_view(name).substr(0, name.size() - t->ext.size()), n) &&
             n < static_cast<int>(t->ready.size())) {
    at = &t->ready[static_cast<std::size_t>(n)].at;
    type = typeOfPiece(t->ext);
  }
  if (!at) return answer(404, "this piece is not there");
  int fd = openRead(at->path);
  if (fd < 0) {
    // Appended to its track file just now: asked again, it is found there.
    Response r = answer(503, "this piece is being moved; ask again");
    r.set("Retry-After", "1");
    return r;
  }
  Response r;
  setCommonHeaders(r);
  r.set("Content-Security-Policy", kStreamCSP);
  r.set("Cache-Control", "no-store");
  r.set("Content-Type", type);
  r.streamLength = at->len;
  r.stream = std::make_shared<rangeBody>(fd, at->off, at->len);
  return r;
}

}  // namespace

std::string handlers::streamURL(Server& s, const std::string& id, const std::string& key) {
  return s.BaseURL() + "/stream/" + id + "/" + key;
}

Response handlers::serveStream(Server& s, const Request& req, const base::Ctx& reqCtx) {
  if (!s.hostOK(req)) return answer(403, "bad host");
  if (req.hasHeader("Origin") && !s.ownOrigin(req.header("Origin"))) return answer(403, "origin not allowed");
  if (req.method != "GET" && req.method != "HEAD") {
    Response r = answer(405, "method not allowed");
    r.set("Allow", "GET, HEAD");
    return r;
  }
  // "/stream/{id}/{key}", and below it the pieces of a stream.
  std::string_view rest = std::string_view(req.path).substr(8);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return answer(404, "not found");
  std::string id(rest.substr(0, slash));
  std::string_view key = rest.substr(slash + 1), sub;
  if (auto more = key.find('/'); more != std::string_view::npos) {
    sub = key.substr(more + 1);
    key = key.substr(0, more);
  }
  auto found = s.m_->StreamOf(id);
  if (!found) return answer(404, "no such download");
  if (!tokenEqual(key, found->Key)) return answer(403, "wrong key");
  StreamSource src = std::move(*found);
  // A torrent is a folder of files, not one stream.
  if (src.Kind == model::kind::Torrent) return answer(404, "a torrent cannot be played from here");
  std::chrono::milliseconds wait = s.opts_.StreamWait > 0ms ? s.opts_.StreamWait : kDefaultWait;
  if (src.Playlist) return servePieces(*s.m_, req, src, std::string(key), std::string(sub), reqCtx, wait);
  if (!sub.empty()) return answer(404, "not found");

  const manager::kindEntry* k = manager::kindNamed(src.Kind);
  if (!src.Completed && k && k->storage != "part") {
    Response r = answer(503, "this download can be played once it is complete");
    r.set("Retry-After", kRetryAfter);
    return r;
  }

  std::optional<byteRange> range;
  if (req.hasHeader("Range")) range = parseRange(req.header("Range"));
  // The body outlives the request's handling: it ends with the server.
  base::Ctx ctx = base::Context::withCancel(s.ctx_);
  // The first byte asked for is waited for (a run learns the size before it
  // writes one); a suffix range needs the size first.
  if (req.method != "HEAD") {
    std::int64_t want = range && range->suffix < 0 ? range->first : 0;
    if (range && range->suffix >= 0 && src.Size >= 0) want = std::max<std::int64_t>(0, src.Size - range->suffix);
    src = waitForStart(*s.m_, std::move(src), want, reqCtx, wait);
  }
  const std::int64_t size = src.Size;
  std::int64_t first = 0, last = size >= 0 ? size - 1 : -1;
  if (range) {
    if (range->suffix >= 0) {
      if (size < 0 || range->suffix == 0) {
        Response r = answer(416, "this range cannot be served");
        if (size >= 0) r.set("Content-Range", "bytes */" + std::to_string(size));
        return r;
      }
      first = std::max<std::int64_t>(0, size - range->suffix);
    } else {
      first = range->first;
      if (range->last >= 0 && (size < 0 || range->last < last)) last = range->last;
    }
    if (size >= 0 && first >= size) {
      Response r = answer(416, "the range starts past the end of the file");
      r.set("Content-Range", "bytes */" + std::to_string(size));
      return r;
    }
  }
  std::int64_t avail = src.readableFrom(first);
  int fd = -1;
  if (avail > 0 || req.method == "HEAD") {
    fd = openRead(src.Path);
    if (fd < 0 && !src.Completed) {
      // Completed meanwhile: the file has its final name now.
      if (auto again = s.m_->StreamOf(id)) {
        src = std::move(*again);
        fd = openRead(src.Path);
      }
    }
  }
  if (req.method != "HEAD" && (avail <= 0 || fd < 0)) {
    if (fd >= 0) ::close(fd);
    if (src.Completed) return answer(410, "the file is no longer there (moved or deleted)");
    Response r = answer(503, "these bytes are not downloaded yet");
    r.set("Retry-After", kRetryAfter);
    return r;
  }

  Response r;
  setCommonHeaders(r);
  r.set("Content-Security-Policy", kStreamCSP);
  r.set("Cache-Control", "no-store");
  r.set("Accept-Ranges", "bytes");
  r.set("Content-Type", mediaType(src));
  std::int64_t end = -1;  // exclusive
  if (size >= 0) {
    end = last + 1;
    r.streamLength = end - first;
  } else if (range) {
    // Of unknown size: what is written now, and no more.
    end = first + std::max<std::int64_t>(avail, 0);
    if (range->last >= 0) end = std::min(end, range->last + 1);
    r.streamLength = end - first;
  }
  if (range) {
    r.status = 206;
    r.set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(end - 1) + "/" +
                               (size >= 0 ? std::to_string(size) : std::string("*")));
  }
  if (fd < 0) {
    // HEAD of a file not there yet: the headers only.
    r.stream = std::make_shared<fileBody>(s.m_, id, -1, first, first, ctx, wait);
    return r;
  }
  r.stream = std::make_shared<fileBody>(s.m_, id, fd, first, end, ctx, wait);
  return r;
}

}  // namespace vtl::api
