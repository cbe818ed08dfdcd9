// The playlist reader and the choice list of a master playlist.
#include "internal/hls/hls_playlist.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "internal/net/net.hpp"

namespace vtl::hls {

using model::MediaVariant;
using net::resolveURL;

namespace {

using base::Error;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string upper(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return o;
}

std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

bool equalFold(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// A whole text as a decimal number; nullopt when any of it does not parse.
template <class T>
std::optional<T> number(std::string_view s) {
  // from_chars takes a minus but no leading plus, so a plus is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end must be reached too: "12x" stops at x and gives nullopt, as does a value too large for
  // T.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string attr(const std::map<std::string, std::string>& a, const char* name) {
  auto it = a.find(name);
  return it == a.end() ? std::string() : it->second;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The IV attribute: hex digits after an optional 0x, right-aligned in 16
// bytes; none when empty, not hex or longer than 16 bytes.
std::optional<std::array<unsigned char, 16>> parseIV(std::string v) {
  if (v.rfind("0x", 0) == 0) v.erase(0, 2);
  if (v.rfind("0X", 0) == 0) v.erase(0, 2);
  if (v.empty()) return std::nullopt;
  // An odd count gets a leading zero so that digits pair up: "0x1" becomes "01", one byte, stored
  // in iv[15] with the fifteen before it zero.
  if (v.size() % 2) v.insert(v.begin(), '0');
  if (v.size() / 2 > 16) return std::nullopt;
  std::array<unsigned char, 16> iv{};
  std::size_t at = 16 - v.size() / 2;
  for (std::size_t i = 0; i < v.size(); i += 2) {
    int hi = hexDigit(v[i]), lo = hexDigit(v[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    iv[at++] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return iv;
}

// The common case of a reference that is a plain relative path ("seg12.ts",
// "v1/seg12.ts": safe characters only, no dot segments), resolved without the
// full parser: long playlists hold hundreds of thousands of them. Anything
// else is left to the parser.
std::optional<std::string> plainRelative(std::string_view base, std::string_view ref) {
  auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~' || c == '/';
  };
  // front() needs a non-empty ref, which resolveRef checks first. A colon, '?', '#' or '%' is not
  // in the safe set, so references with a scheme, query, fragment or escape go to the parser.
  if (ref.front() == '/' || !std::all_of(ref.begin(), ref.end(), safe)) return std::nullopt;
  for (std::size_t i = 0; i <= ref.size();) {
    std::size_t j = ref.find('/', i);
    if (j == std::string_view::npos) j = ref.size();
    std::string_view part = ref.substr(i, j - i);
    // An empty part in the middle is a double slash and is left to the parser; one at the very end
    // is just a trailing slash and is accepted.
    if (part == "." || part == ".." || (part.empty() && j < ref.size())) return std::nullopt;
    i = j + 1;
  }
  std::size_t scheme = base.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::size_t pathAt = base.find_first_of("/?#", scheme + 3);
  std::string_view authority = base.substr(0, pathAt);
  // A base that ends after the host or goes straight to a query has no folder, so the slash is
  // supplied here.
  if (pathAt == std::string_view::npos || base[pathAt] != '/') return std::string(authority) + "/" + std::string(ref);
  // The query is cut off before the last slash is sought, since it may hold slashes itself: path
  // "/a/b.m3u8?t=x/y" with ref "seg1.ts" gives "/a/seg1.ts".
  std::string_view path = base.substr(pathAt, base.find_first_of("?#", pathAt) - pathAt);
  return std::string(authority) + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(ref);
}

constexpr std::int64_t kContinue = -1;  // a byte range that goes on from the previous one

}  // namespace

// Each round reads up to the next '=' and then one value, quoted or bare, leaving pos after the
// comma that ends it. A name given twice keeps its last value, and text with no '=' left ends the
// loop.
std::map<std::string, std::string> parseAttrs(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eq = text.find('=', pos);
    if (eq == std::string_view::npos) break;
    std::string name = upper(trim(text.substr(pos, eq - pos)));
    std::size_t p = eq + 1;
    std::string_view value;
    if (p < text.size() && text[p] == '"') {
      std::size_t close = text.find('"', p + 1);
      if (close == std::string_view::npos) {
        value = text.substr(p + 1);
        pos = text.size();
      } else {
        value = text.substr(p + 1, close - p - 1);
        std::size_t q = close + 1;
        while (q < text.size() && (text[q] == ' ' || text[q] == '\t')) q++;
        if (q < text.size() && text[q] == ',') q++;
        pos = q;
      }
    } else {
      std::size_t comma = text.find(',', p);
      value = text.substr(p, comma == std::string_view::npos ? std::string_view::npos : comma - p);
      pos = comma == std::string_view::npos ? text.size() : comma + 1;
    }
    out[name] = std::string(trim(value));
  }
  return out;
}

std::string resolveRef(std::string_view base, std::string_view ref) {
  ref = trim(ref);
  // An empty reference gives the base itself, so a caller that treats a missing attribute as none
  // must test for it before the call, as mediaTag does.
  if (ref.empty()) return std::string(base);
  if (auto quick = plainRelative(base, ref)) return *quick;
  auto r = resolveURL(base, ref);
  return r ? *r : std::string();
}

byteRange parseByteRange(std::string_view text) {
  text = trim(text);
  byteRange br;
  std::size_t at = text.find('@');
  // Without '@', at is npos and substr takes the whole text. "100@50" gives n 100, off 50; "100"
  // gives n 100 with hasOff false, and the caller decides where that range starts.
  br.n = number<std::int64_t>(text.substr(0, at)).value_or(-1);
  if (at != std::string_view::npos) {
    br.hasOff = true;
    br.off = number<std::int64_t>(text.substr(at + 1)).value_or(0);
  }
  return br;
}

std::string mbps(std::int64_t bps) {
  char buf[48];
  if (bps < 1000000) {
    // Integer division cuts down, so 999999 shows as "999 kbps" instead of rounding up to 1000.
    std::snprintf(buf, sizeof buf, "%lld kbps", static_cast<long long>(bps / 1000));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f Mbps", static_cast<double>(bps) / 1e6);
  }
  return buf;
}

bool hlsVariant::audioOnly() const {
  if (height != 0 || codecs.empty()) return false;
  std::string c = lower(codecs);
  for (const char* video : {"avc", "hvc", "hev", "vp0", "av01", "dvh"})
    if (c.find(video) != std::string::npos) return false;
  return true;
}

std::vector<hlsVariant> hlsMaster::sorted() const {
  std::vector<hlsVariant> v = variants;
  // Stable, so equal height and bandwidth keep playlist order; as the best comes first, the insert
  // below keeps the best entry of an address listed twice.
  std::stable_sort(v.begin(), v.end(), [](const hlsVariant& a, const hlsVariant& b) {
    if (a.height != b.height) return a.height > b.height;
    return a.bandwidth > b.bandwidth;
  });
  std::unordered_set<std::string> seen;
  std::vector<hlsVariant> out;
  for (auto& x : v)
    if (seen.insert(x.url).second) out.push_back(std::move(x));
  return out;
}

std::vector<MediaVariant> hlsMaster::toVariants() const {
  std::vector<hlsVariant> v = sorted();
  std::unordered_map<int, int> perHeight;
  for (const auto& x : v) perHeight[x.height]++;
  std::vector<MediaVariant> out;
  out.reserve(v.size());
  for (const auto& x : v) {
    MediaVariant mv;
    mv.URL = x.url;
    mv.Width = x.width;
    mv.Height = x.height;
    mv.Bandwidth = x.bandwidth;
    if (x.height >= 1) {
      mv.Label = std::to_string(x.height) + "p";
      // The bandwidth is added just to tell apart several streams of one height: 1080p at 5000000
      // and 3000000 become "1080p (5.0 Mbps)" and "1080p (3.0 Mbps)".
      if (perHeight[x.height] > 1 && x.bandwidth > 0) mv.Label += " (" + mbps(x.bandwidth) + ")";
    } else if (x.audioOnly()) {
      mv.Label = x.bandwidth > 0 ? "audio " + mbps(x.bandwidth) : "audio";
    } else {
      mv.Label = x.bandwidth > 0 ? mbps(x.bandwidth) : "stream";
    }
    if (!x.audio.empty()) {
      const hlsAudio* first = nullptr;
      const hlsAudio* def = nullptr;
      for (const auto& a : audios) {
        // Renditions without an address are passed over, so a default one lacking it does not hide
        // another that has one.
        if (a.group != x.audio || a.uri.empty()) continue;
        if (!first) first = &a;
        if (a.def && !def) def = &a;
      }
      if (def) mv.AudioURL = def->uri;
      else if (first) mv.AudioURL = first->uri;
    }
    out.push_back(std::move(mv));
  }
  return out;
}

namespace {

// One pass over the lines of a playlist after its header: tags set what
// applies to the next address (duration, byte range, key, section) or mark
// the list as one of streams; an address line becomes a piece or a variant.
class playlistReader {
 public:
  explicit playlistReader(std::string_view base) : base_(base) {}

  void tag(std::string_view tag, std::string_view value) {
    if (tag == "#EXTINF") {
      // "9.009,title" gives 9.009; a duration that does not parse counts as 0.
      pendDur_ = number<double>(trim(value.substr(0, value.find(',')))).value_or(0);
    } else if (tag == "#EXT-X-KEY") {
      keyTag(value);
    } else if (tag == "#EXT-X-MAP") {
      mapTag(value);
    } else if (tag == "#EXT-X-MEDIA") {
      isMaster_ = true;
      mediaTag(value);
    } else if (tag == "#EXT-X-ENDLIST") {
      media_.endList = true;
    } else if (tag == "#EXT-X-BYTERANGE") {
      byteRange br = parseByteRange(value);
      if (br.n >= 0) {
        pendN_ = br.n;
        pendOff_ = br.hasOff ? br.off : kContinue;
      }
    } else if (tag == "#EXT-X-STREAM-INF") {
      isMaster_ = true;
      streamTag(value);
    } else if (tag == "#EXT-X-MEDIA-SEQUENCE") {
      // Sets the number of the next piece; address() counts on from there.
      seq_ = number<std::int64_t>(trim(value)).value_or(0);
    } else if (tag == "#EXT-X-SESSION-KEY" || tag == "#EXT-X-SESSION-DATA" || tag == "#EXT-X-I-FRAME-STREAM-INF") {
      isMaster_ = true;
    }
  }

  Error address(std::string_view line) {
    std::string url = resolveRef(base_, line);
    if (url.empty()) return {};
    // Tested before isMaster_, because the stream tag that set pending_ also set isMaster_ and the
    // address would be dropped below.
    if (pending_) {
      pending_->url = std::move(url);
      master_.variants.push_back(std::move(*pending_));
      pending_.reset();
      return {};
    }
    // In a master playlist an address with no stream tag before it belongs to nothing.
    if (isMaster_) return {};
    hlsSeg s;
    s.url = std::move(url);
    s.dur = pendDur_;
    s.seq = seq_;
    s.key = key_;
    s.mapIdx = mapIdx_;
    if (pendN_ >= 0) {
      s.n = pendN_;
      s.off = pendOff_;
    }
    media_.total += s.dur;
    media_.segs.push_back(std::move(s));
    // Checked after the push, so exactly kMaxPlaylistSegments pieces pass and the next one fails.
    if (media_.segs.size() > kMaxPlaylistSegments) return Error::make("the playlist is too long");
    seq_++;
    // Duration and range belong to one piece and are cleared; key_ and mapIdx_ stay until another
    // tag changes them.
    pendDur_ = 0;
    pendN_ = -1;
    return {};
  }

  // Moves the results out of the reader, hence callable on an rvalue only. One master tag anywhere
  // makes the whole text a master, and pieces gathered before it are dropped.
  base::Result<hlsPlaylist> finish() && {
    hlsPlaylist out;
    if (isMaster_) {
      if (master_.variants.empty()) return Error::make("the playlist lists no streams");
      out.master = std::move(master_);
      return out;
    }
    // A range without an offset goes on from the end of the address's last one.
    std::unordered_map<std::string, std::int64_t> ends;
    for (auto& s : media_.segs) {
      if (s.n < 0) continue;
      // Ranges "100@0", "50" and "25" on one address come out at offsets 0, 100 and 150; each
      // address keeps its own end.
      auto& e = ends[s.url];  // 0 for the first ranged segment of an address
      if (s.off == kContinue) s.off = e;
      e = s.off + s.n;
    }
    out.media = std::move(media_);
    return out;
  }

 private:
  void keyTag(std::string_view value) {
    auto a = parseAttrs(value);
    std::string method = upper(attr(a, "METHOD"));
    if (method.empty() || method == "NONE") {
      // Later pieces become clear; earlier ones hold their own shared pointer to the old key.
      key_.reset();
    } else if (method == "AES-128") {
      auto k = std::make_shared<hlsKey>();
      k->uri = resolveRef(base_, attr(a, "URI"));
      std::string format = lower(attr(a, "KEYFORMAT"));
      // Set for the whole playlist and not cleared by a later METHOD=NONE.
      if (!format.empty() && format != "identity") media_.drm = true;
      k->iv = parseIV(attr(a, "IV"));
      key_ = std::move(k);
    } else {
      media_.drm = true;
    }
  }

  void mapTag(std::string_view value) {
    auto a = parseAttrs(value);
    hlsMap m;
    m.url = resolveRef(base_, attr(a, "URI"));
    if (auto it = a.find("BYTERANGE"); it != a.end()) {
      byteRange br = parseByteRange(it->second);
      if (br.n >= 0) {
        m.n = br.n;
        // A section's range without an offset starts at 0; it does not go on from an earlier range
        // as a piece's does.
        m.off = br.hasOff ? br.off : 0;
      }
    }
    media_.maps.push_back(std::move(m));
    mapIdx_ = static_cast<int>(media_.maps.size()) - 1;
  }

  void mediaTag(std::string_view value) {
    auto a = parseAttrs(value);
    if (!equalFold(attr(a, "TYPE"), "AUDIO")) return;
    hlsAudio au;
    au.group = attr(a, "GROUP-ID");
    au.name = attr(a, "NAME");
    au.lang = attr(a, "LANGUAGE");
    std::string uri = attr(a, "URI");
    if (!uri.empty()) au.uri = resolveRef(base_, uri);
    au.def = equalFold(attr(a, "DEFAULT"), "YES");
    master_.audios.push_back(std::move(au));
  }

  void streamTag(std::string_view value) {
    auto a = parseAttrs(value);
    hlsVariant v;
    v.codecs = attr(a, "CODECS");
    v.audio = attr(a, "AUDIO");
    v.bandwidth = number<std::int64_t>(attr(a, "BANDWIDTH")).value_or(0);
    // The average replaces the peak when it is given and positive, so sorting and labels use it.
    if (auto avg = number<std::int64_t>(attr(a, "AVERAGE-BANDWIDTH")); avg && *avg > 0) v.bandwidth = *avg;
    // Lower-cased so that "1920X1080" splits too; a side that is missing or does not parse stays
    // 0, and toVariants labels height 0 by bandwidth.
    std::string res = lower(attr(a, "RESOLUTION"));
    if (auto x = res.find('x'); x != std::string::npos) {
      v.width = number<int>(std::string_view(res).substr(0, x)).value_or(0);
      v.height = number<int>(std::string_view(res).substr(x + 1)).value_or(0);
    }
    pending_ = std::move(v);
  }

  // A view: the base text must outlive the reader, as it does within parseM3U8.
  std::string_view base_;
  hlsMaster master_;
  hlsMedia media_;
  std::optional<hlsVariant> pending_;  // a variant waiting for its address line
  double pendDur_ = 0;
  std::int64_t seq_ = 0;
  std::shared_ptr<const hlsKey> key_;
  int mapIdx_ = -1;
  std::int64_t pendN_ = -1, pendOff_ = 0;
  bool isMaster_ = false;
};

}  // namespace

base::Result<hlsPlaylist> parseM3U8(std::string_view text, std::string_view base) {
  // A UTF-8 byte order mark is not white space to trim, and left in place it would fail the header
  // test.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    text.remove_prefix(3);

  playlistReader reader(base);
  bool header = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    // Measured before trimming, so blanks count toward the limit.
    if (end - pos > kMaxPlaylistLine) return Error::make("a line of the playlist is too long");
    std::string_view line = trim(text.substr(pos, end - pos));
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.empty()) continue;
    if (!header) {
      if (line.rfind("#EXTM3U", 0) != 0) return Error::make("not an HLS playlist");
      header = true;
    } else if (line.front() == '#') {
      // The first colon splits, so further colons inside a value, as in an address, stay in it. A
      // tag without one is passed whole with an empty value.
      std::size_t colon = line.find(':');
      reader.tag(line.substr(0, colon), colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1));
    } else if (Error e = reader.address(line)) {
      return e;
    }
  }
  // Reached with no header when the text is empty or all blank.
  if (!header) return Error::make("not an HLS playlist");
  return std::move(reader).finish();
}

}  // namespace vtl::hls
