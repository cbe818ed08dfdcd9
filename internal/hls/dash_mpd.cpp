/*
 * Turns a DASH manifest (MPD, XML) into the playlist structures used for HLS, so that one set of
 * types describes both. parseMPD walks periods, adaptation sets and representations, and for each
 * representation in a period a pieceMaker appends the pieces to that dashRep. A representation
 * with an indexRange ends parsing with indexURL, indexStart and indexEnd set and no pieces;
 * applySegmentIndex fills them in once the index bytes are at hand. master presents the
 * representations as variants and sound choices under addresses made by dashRepURL, and byURL
 * finds the representation again from such an address. Failures come back as Error with a readable
 * message.
 */
#include "internal/hls/dash_mpd.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "internal/base/httptext.hpp"

namespace vtl::hls {

using base::Error;
using base::Result;
using base::httptext::lower;

namespace {

using node = pugi::xml_node;

// Element names compare without a namespace prefix ("mpd:Period").
std::string_view localName(const char* name) {
  const char* colon = std::strchr(name, ':');
  return colon ? std::string_view(colon + 1) : std::string_view(name);
}

// A null node in gives a null node out, so lookups can be chained, as in textOf(child(level,
// "BaseURL")), without testing each step.
node child(node n, std::string_view name) {
  if (!n) return {};
  for (node c : n.children())
    if (c.type() == pugi::node_element && localName(c.name()) == name) return c;
  return {};
}

std::vector<node> children(node n, std::string_view name) {
  std::vector<node> out;
  if (!n) return out;
  for (node c : n.children())
    if (c.type() == pugi::node_element && localName(c.name()) == name) out.push_back(c);
  return out;
}

// A missing attribute and an empty one both read as ""; use hasAttr where the difference matters.
std::string attr(node n, const char* name) {
  if (!n) return "";
  pugi::xml_attribute a = n.attribute(name);
  return a ? std::string(a.value()) : std::string();
}

bool hasAttr(node n, const char* name) { return n && n.attribute(name); }

// The whole text must be a number: "12ab" and "+5" fail. On failure out may already have been
// written (12 for "12ab"), so callers must look at the result first.
bool toInt(std::string_view s, std::int64_t& out) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::int64_t intOr(const std::string& s, std::int64_t fallback) {
  std::int64_t v = 0;
  return toInt(s, v) ? v : fallback;
}

// "a-b" (inclusive) as offset and length.
bool byteRangeOf(std::string_view s, std::int64_t& off, std::int64_t& n) {
  // "100-199" gives off 100 and n 100, since both ends count. off and n are written only on
  // success, so callers can preset them to 0 and -1 (no range) and keep those values.
  auto dash = s.find('-');
  std::int64_t a = 0, b = 0;
  if (dash == std::string_view::npos || !toInt(s.substr(0, dash), a) || !toInt(s.substr(dash + 1), b) || a < 0 ||
      b < a)
    return false;
  off = a;
  n = b - a + 1;
  return true;
}

// Trims the white space that indented XML leaves around a value; text of nothing but white space
// counts as empty.
std::string textOf(node n) {
  if (!n) return "";
  std::string t = n.text().get();
  auto first = t.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return t.substr(first, t.find_last_not_of(" \t\r\n") - first + 1);
}

// A segment description (SegmentTemplate, SegmentList, SegmentBase) may be
// spread over the period, the adaptation set and the representation: each
// attribute comes from the nearest level that has it.
struct inherited {
  std::vector<node> nodes;  // nearest first
  bool any() const { return !nodes.empty(); }
  // Stops at the nearest level that has the attribute, even if its value is empty there: an empty
  // value hides one further out.
  std::string get(const char* name) const {
    for (node n : nodes)
      if (hasAttr(n, name)) return attr(n, name);
    return "";
  }
  node childOf(std::string_view name) const {
    for (node n : nodes)
      if (node c = child(n, name)) return c;
    return {};
  }
  // The nearest level that lists elements of this name.
  std::vector<node> listOf(std::string_view name) const {
    // Lists are not merged across levels. The nearest non-empty one replaces those further out as
    // a whole.
    for (node n : nodes) {
      auto v = children(n, name);
      if (!v.empty()) return v;
    }
    return {};
  }
};

inherited inheritedOf(node period, node set, node rep, std::string_view name) {
  inherited in;
  // This order is what makes nodes "nearest first", and get, childOf and listOf depend on it.
  for (node level : {rep, set, period})
    if (node c = child(level, name)) in.nodes.push_back(c);
  return in;
}

bool webAddress(const std::string& url) {
  std::string l = lower(url.substr(0, 8));
  return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0;
}

// Checks the scheme after resolving, because ref may itself be absolute and replace the scheme of
// base. A result such as a file: address is an error instead of a piece.
Result<std::string> address(std::string_view base, std::string_view ref) {
  std::string u = resolveRef(base, ref);
  if (u.empty() || !webAddress(u)) return Error::make("the manifest names a piece that is not a web address");
  return u;
}

// BaseURL of a level resolved against the one above (the first one listed).
std::string baseOf(node level, const std::string& above) {
  // A level without a BaseURL, or with one that does not resolve, keeps the address from above, so
  // the chain of manifest, period, set and representation does not break at one level.
  std::string b = textOf(child(level, "BaseURL"));
  if (b.empty()) return above;
  std::string u = resolveRef(above, b);
  return u.empty() ? above : u;
}

// $Name$ and $Name%0Nd$ of a template; "$$" is a dollar sign.
Result<std::string> expand(std::string_view tmpl, const std::string& repID, std::int64_t number, std::int64_t time,
                           std::int64_t bandwidth) {
  // Example: "v_$Number%05d$.m4s" with number 42 becomes "v_00042.m4s". Text outside the $ pairs
  // is copied unchanged.
  std::string out;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '$') {
      out += tmpl[i];
      continue;
    }
    auto j = tmpl.find('$', i + 1);
    if (j == std::string_view::npos) return Error::make("the manifest's template has a $ without its end");
    std::string_view name = tmpl.substr(i + 1, j - i - 1);
    // Moves to the closing $; the loop's ++i then steps past it. This must happen before the
    // continue statements below, or the closing $ would be taken for a new opening one.
    i = j;
    if (name.empty()) {
      out += '$';
      continue;
    }
    std::string_view fmt;
    if (auto pct = name.find('%'); pct != std::string_view::npos) {
      fmt = name.substr(pct + 1);
      name = name.substr(0, pct);
    }
    // Handled before the numeric names because it is text: any width format after it is ignored.
    if (name == "RepresentationID") {
      out += repID;
      continue;
    }
    std::int64_t v;
    if (name == "Number") v = number;
    else if (name == "Time") v = time;
    else if (name == "Bandwidth") v = bandwidth;
    else return Error::make("the manifest's template holds an unknown name $" + std::string(name) + "$");
    int width = 0;
    if (!fmt.empty()) {
      // "0Nd" (or "Nd"): the number at least N digits wide.
      if (fmt.back() != 'd') return Error::make("the manifest's template has a format this program cannot read");
      std::string_view digits = fmt.substr(0, fmt.size() - 1);
      if (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
      std::int64_t w = 0;
      // The limit of 32 keeps the padded number within buf below. Without digits, as in "%d", the
      // width stays 0 and nothing is padded.
      if (!digits.empty() && (!toInt(digits, w) || w > 32))
        return Error::make("the manifest's template has a format this program cannot read");
      width = static_cast<int>(w);
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
    out += buf;
  }
  return out;
}

// One Period with its times worked out. n is only a handle into the parsed document, so a period
// must not outlive the pugi document in parseMPD.
struct period {
  node n;
  double start = 0;
  double dur = -1;  // seconds, -1 unknown
  std::string base;
};

// The pieces of one representation in one period are added to rep.
class pieceMaker {
 public:
  // Made afresh for each representation in each period. rep and p are held by reference and must
  // outlive it; base is the BaseURL already resolved down to the representation.
  pieceMaker(dashRep& rep, const period& p, node set, node repNode, const std::string& base, bool onlyPeriod)
      : rep_(rep), p_(p), set_(set), node_(repNode), base_(base), onlyPeriod_(onlyPeriod) {}

  // Picks one way of describing pieces, first match wins: template, list, base, then the bare
  // BaseURL. A template on the period therefore beats a list on the representation.
  Error make() {
    inherited tmpl = inheritedOf(p_.n, set_, node_, "SegmentTemplate");
    inherited list = inheritedOf(p_.n, set_, node_, "SegmentList");
    inherited segBase = inheritedOf(p_.n, set_, node_, "SegmentBase");
    if (tmpl.any()) return fromTemplate(tmpl);
    if (list.any()) return fromList(list);
    if (segBase.any()) return fromBase(segBase);
    // Only a BaseURL: the whole resource is the one piece.
    return addPiece(base_, 0, -1, p_.dur > 0 ? p_.dur : 0);
  }

 private:
  Error addPiece(const std::string& url, std::int64_t off, std::int64_t n, double dur) {
    // rep_ gathers the pieces of all periods, so this bounds the representation's total, where the
    // checks in the callers bound a single step.
    if (rep_.media.segs.size() >= kMaxPlaylistSegments) return Error::make("the manifest lists too many pieces");
    hlsSeg s;
    s.url = url;
    s.off = off;
    s.n = n;
    s.dur = dur;
    // Numbering by the current size makes seq run on from one period to the next, whatever number
    // the manifest gives its pieces.
    s.seq = static_cast<std::int64_t>(rep_.media.segs.size());
    s.mapIdx = map_;
    rep_.media.segs.push_back(std::move(s));
    rep_.media.total += dur;
    return {};
  }

  // Chooses the initialization that later addPiece calls refer to, so it must run before them. An
  // equal entry from an earlier period is reused, which keeps maps free of duplicates.
  void setMap(const std::string& url, std::int64_t off, std::int64_t n) {
    auto& maps = rep_.media.maps;
    for (std::size_t i = 0; i < maps.size(); ++i)
      if (maps[i].url == url && maps[i].off == off && maps[i].n == n) {
        map_ = static_cast<int>(i);
        return;
      }
    maps.push_back(hlsMap{url, off, n});
    map_ = static_cast<int>(maps.size()) - 1;
  }

  // Initialization of a list or base: its own address or the BaseURL, with
  // an optional byte range.
  Error initOf(node init) {
    // No Initialization is not an error: map_ keeps its -1 and the pieces carry no map.
    if (!init) return {};
    std::string url = base_;
    if (std::string src = attr(init, "sourceURL"); !src.empty()) {
      auto u = address(base_, src);
      if (!u) return u.error();
      url = *u;
    }
    // n of -1 stands for the whole resource, and stays so when no range is given.
    std::int64_t off = 0, n = -1;
    if (std::string r = attr(init, "range"); !r.empty() && !byteRangeOf(r, off, n))
      return Error::make("the manifest gives a byte range that does not read");
    setMap(url, off, n);
    return {};
  }

  // Ticks per second. Anything missing, unreadable or below 1 becomes 1, so the divisions by it
  // below cannot divide by zero.
  std::int64_t timescaleOf(const inherited& in) {
    std::int64_t ts = intOr(in.get("timescale"), 1);
    return ts >= 1 ? ts : 1;
  }

  Error fromTemplate(const inherited& t) {
    const std::int64_t ts = timescaleOf(t);
    std::string media = t.get("media"), init = t.get("initialization");
    const std::int64_t startNumber = intOr(t.get("startNumber"), 1);
    const std::int64_t pto = intOr(t.get("presentationTimeOffset"), 0);
    if (media.empty()) return Error::make("the manifest's template names no piece address");
    if (!init.empty()) {
      // Expanded with the start number and time 0, as it belongs to no single piece.
      auto name = expand(init, rep_.id, startNumber, 0, rep_.bandwidth);
      if (!name) return name.error();
      auto u = address(base_, *name);
      if (!u) return u.error();
      setMap(*u, 0, -1);
    }
    auto piece = [&](std::int64_t number, std::int64_t time, double dur) -> Error {
      auto name = expand(media, rep_.id, number, time, rep_.bandwidth);
      if (!name) return name.error();
      auto u = address(base_, *name);
      if (!u) return u.error();
      return addPiece(*u, 0, -1, dur);
    };
    // The period's end on the media's own clock, which reads pto where the period begins. With pto
    // 9000, 10 seconds and a timescale of 900, it is 9000 + 9000 = 18000. -1 means the end is not
    // known.
    const std::int64_t endTicks = p_.dur >= 0 ? pto + static_cast<std::int64_t>(std::llround(p_.dur * ts)) : -1;
    if (node timeline = t.childOf("SegmentTimeline")) {
      auto ss = children(timeline, "S");
      std::int64_t time = pto, number = startNumber;
      for (std::size_t k = 0; k < ss.size(); ++k) {
        // Without a "t" the entry begins where the one before ended, which is why time and number
        // live outside the loop.
        if (hasAttr(ss[k], "t")) time = intOr(attr(ss[k], "t"), time);
        std::int64_t d = intOr(attr(ss[k], "d"), 0);
        if (d <= 0) return Error::make("the manifest's timeline has a piece without a duration");
        // r counts repeats after the first piece, so r="2" makes three pieces.
        std::int64_t r = intOr(attr(ss[k], "r"), 0);
        std::int64_t count = r + 1;
        // A negative r repeats up to the next entry's "t", or for lack of one up to the end of the
        // period. The division rounds up: from time 0 to 1000 with d 180 gives 1179 / 180 = 6
        // pieces, the last reaching past the end.
        if (r < 0) {
          std::int64_t until = endTicks;
          if (k + 1 < ss.size() && hasAttr(ss[k + 1], "t")) until = intOr(attr(ss[k + 1], "t"), -1);
          if (until < 0) return Error::make("the manifest's template has no end (a timeline repeated for ever)");
          count = (until - time + d - 1) / d;
        }
        // Tested before the loop so that a huge repeat count is refused without building any
        // address.
        if (count < 0 || static_cast<std::size_t>(count) > kMaxPlaylistSegments)
          return Error::make("the manifest lists too many pieces");
        for (std::int64_t c = 0; c < count; ++c) {
          if (Error e = piece(number, time, static_cast<double>(d) / static_cast<double>(ts))) return e;
          time += d;
          number++;
        }
      }
      return {};
    }
    const std::int64_t d = intOr(t.get("duration"), 0);
    if (d <= 0) return Error::make("the manifest's template gives neither a duration nor a timeline");
    if (p_.dur < 0) return Error::make("the manifest's template has no end (no duration is given)");
    double pieceSecs = static_cast<double>(d) / static_cast<double>(ts);
    // Rounds up so that a shorter last piece is counted: 10 seconds in pieces of 4 gives 3. The
    // small subtraction absorbs rounding: 30.000001 seconds in pieces of 2 would otherwise give 16
    // instead of 15.
    double count = std::ceil(p_.dur / pieceSecs - 1e-6);
    if (count > static_cast<double>(kMaxPlaylistSegments)) return Error::make("the manifest lists too many pieces");
    auto n = static_cast<std::int64_t>(count);
    for (std::int64_t k = 0; k < n; ++k) {
      // The last piece gets what is left of the period, 10 - 4 * 2 = 2 seconds in that example, so
      // that the durations add up to the period's.
      double dur = k + 1 < n ? pieceSecs : std::max(0.0, p_.dur - pieceSecs * static_cast<double>(k));
      if (Error e = piece(startNumber + k, pto + k * d, dur)) return e;
    }
    return {};
  }

  Error fromList(const inherited& l) {
    const std::int64_t ts = timescaleOf(l);
    if (Error e = initOf(l.childOf("Initialization"))) return e;
    auto urls = l.listOf("SegmentURL");
    if (urls.empty()) return Error::make("the manifest's segment list lists no piece");
    if (urls.size() > kMaxPlaylistSegments) return Error::make("the manifest lists too many pieces");
    // Durations: from a timeline, else the list's duration, else shared out.
    std::vector<double> durs;
    if (node timeline = l.childOf("SegmentTimeline")) {
      for (node s : children(timeline, "S")) {
        std::int64_t d = intOr(attr(s, "d"), 0), r = std::max<std::int64_t>(0, intOr(attr(s, "r"), 0));
        // Stops at the number of addresses, so a large repeat count cannot make durs grow beyond
        // what is used.
        for (std::int64_t c = 0; c <= r && durs.size() < urls.size(); ++c)
          durs.push_back(static_cast<double>(d) / static_cast<double>(ts));
      }
    }
    const std::int64_t d = intOr(l.get("duration"), 0);
    for (std::size_t k = 0; k < urls.size(); ++k) {
      // An entry without "media" is a part of the BaseURL resource, normally told apart by its
      // mediaRange.
      std::string url = base_;
      if (std::string m = attr(urls[k], "media"); !m.empty()) {
        auto u = address(base_, m);
        if (!u) return u.error();
        url = *u;
      }
      std::int64_t off = 0, n = -1;
      if (std::string r = attr(urls[k], "mediaRange"); !r.empty() && !byteRangeOf(r, off, n))
        return Error::make("the manifest gives a byte range that does not read");
      // Tried in order for each piece, so entries beyond a short timeline fall through to the next
      // source. With neither timeline nor duration, a 30 second period with 3 addresses gives 10
      // seconds each.
      double dur = k < durs.size()                 ? durs[k]
                   : d > 0                         ? static_cast<double>(d) / static_cast<double>(ts)
                   : p_.dur > 0                    ? p_.dur / static_cast<double>(urls.size())
                                                   : 0;
      // With a fixed duration the last piece takes the rest: 3 pieces of 10 seconds in a period of
      // 25 end with 25 - 20 = 5. Timeline durations are left as given.
      if (d > 0 && k + 1 == urls.size() && p_.dur > 0 && durs.empty())
        dur = std::max(0.0, p_.dur - static_cast<double>(d) / static_cast<double>(ts) * static_cast<double>(k));
      if (Error e = addPiece(url, off, n, dur)) return e;
    }
    return {};
  }

  Error fromBase(const inherited& b) {
    if (Error e = initOf(b.childOf("Initialization"))) return e;
    std::string index = b.get("indexRange");
    if (index.empty()) return addPiece(base_, 0, -1, p_.dur > 0 ? p_.dur : 0);
    // applySegmentIndex replaces the whole piece list of a representation, and a dashRep has room
    // for one index only, so pieces of other periods could not be kept beside it.
    if (!onlyPeriod_) return Error::make("indexed pieces in a manifest of several periods are not supported");
    std::int64_t off = 0, n = 0;
    if (!byteRangeOf(index, off, n)) return Error::make("the manifest gives a byte range that does not read");
    rep_.indexURL = base_;
    rep_.indexStart = off;
    // Back to an inclusive end: "800-1199" is offset 800 and length 400, so indexEnd is 1199.
    rep_.indexEnd = off + n - 1;
    rep_.media.segs.clear();
    return {};
  }

  dashRep& rep_;
  const period& p_;
  node set_, node_;
  std::string base_;
  bool onlyPeriod_;
  // Index into rep_.media.maps for the pieces being added. It starts at -1 in each period, so an
  // initialization does not carry over from the period before.
  int map_ = -1;
};

bool isAudio(node set, node rep) {
  std::string type = lower(attr(set, "contentType"));
  // The representation's own mimeType wins over the one on its set.
  std::string mime = lower(!attr(rep, "mimeType").empty() ? attr(rep, "mimeType") : attr(set, "mimeType"));
  return type == "audio" || mime.rfind("audio/", 0) == 0;
}

bool isVideo(node set, node rep) {
  std::string type = lower(attr(set, "contentType"));
  std::string mime = lower(!attr(rep, "mimeType").empty() ? attr(rep, "mimeType") : attr(set, "mimeType"));
  if (type == "video" || mime.rfind("video/", 0) == 0) return true;
  // No type given: picture when it has a size.
  return type.empty() && mime.empty() && (hasAttr(rep, "height") || hasAttr(set, "height"));
}

// Reads n bytes, most significant first. It does not check bounds: callers make sure that at + n
// lies within b.
std::uint64_t be(std::string_view b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

// Seconds of an ISO 8601 duration, or -1 if it does not read: "PT1H2M3.5S" is 3600 + 120 + 3.5 =
// 3723.5. Years count as 365 days and months as 30.
double isoDuration(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.empty() || s.front() != 'P') return -1;
  s.remove_prefix(1);
  double total = 0;
  bool time = false, any = false;
  while (!s.empty()) {
    // After the T an "M" means minutes, before it months.
    if (s.front() == 'T') {
      time = true;
      s.remove_prefix(1);
      continue;
    }
    std::size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) i++;
    if (i == 0 || i == s.size()) return -1;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + i, v);
    if (ec != std::errc() || end != s.data() + i) return -1;
    char unit = s[i];
    s.remove_prefix(i + 1);
    any = true;
    if (!time && unit == 'Y') total += v * 365 * 86400;
    else if (!time && unit == 'M') total += v * 30 * 86400;
    else if (!time && unit == 'W') total += v * 7 * 86400;
    else if (!time && unit == 'D') total += v * 86400;
    else if (time && unit == 'H') total += v * 3600;
    else if (time && unit == 'M') total += v * 60;
    else if (time && unit == 'S') total += v;
    else return -1;
  }
  // "P" and "PT" name no amount, so they are unreadable and not zero.
  return any ? total : -1;
}

// The fragment names the representation within the manifest. A fragment already on manifestURL is
// cut off first. Other bytes of the key are percent-encoded, so a space becomes %20 and a '#' in
// an id cannot be mistaken for the start of the fragment.
std::string dashRepURL(std::string_view manifestURL, const dashRep& r) {
  std::string base(manifestURL.substr(0, manifestURL.find('#')));
  std::string key;
  for (unsigned char c : r.key) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      key += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      key += buf;
    }
  }
  return base + (r.audio ? "#audio=" : "#video=") + key;
}

const dashRep* dashManifest::byURL(std::string_view url) const {
  auto hash = url.find('#');
  if (hash == std::string_view::npos) return nullptr;
  std::string base(url.substr(0, hash));
  // Builds each address again and compares, so the encoding needs no decoder. The pointer leads
  // into reps and is good only while that vector is unchanged.
  for (const auto& r : reps)
    if (dashRepURL(base, r) == url) return &r;
  return nullptr;
}

hlsMaster dashManifest::master(std::string_view manifestURL) const {
  hlsMaster m;
  // One sound choice per adaptation set: its best representation.
  std::map<std::string, const dashRep*> bestSound;
  // The map sorts by key, so the order of the manifest is kept here; the first set becomes the
  // default sound.
  std::vector<std::string> setOrder;
  for (const auto& r : reps) {
    if (!r.audio) continue;
    std::string set = r.key.substr(0, r.key.find('.'));
    auto f = bestSound.find(set);
    if (f == bestSound.end()) {
      setOrder.push_back(set);
      bestSound[set] = &r;
    } else if (r.bandwidth > f->second->bandwidth) {
      f->second = &r;
    }
  }
  bool anyVideo = std::any_of(reps.begin(), reps.end(), [](const dashRep& r) { return !r.audio; });
  for (std::size_t i = 0; i < setOrder.size(); ++i) {
    const dashRep& r = *bestSound[setOrder[i]];
    hlsAudio a;
    a.group = "a";
    a.lang = r.lang;
    a.name = !r.name.empty() ? r.name : r.lang;
    a.uri = dashRepURL(manifestURL, r);
    a.def = i == 0;
    m.audios.push_back(std::move(a));
  }
  for (const auto& r : reps) {
    // Beside pictures, sound is offered only through the audio group. Without any video the sound
    // representations become the variants themselves.
    if (r.audio && anyVideo) continue;
    hlsVariant v;
    v.url = dashRepURL(manifestURL, r);
    v.bandwidth = r.bandwidth;
    v.width = r.width;
    v.height = r.height;
    v.codecs = r.codecs.empty() && r.audio ? "mp4a" : r.codecs;
    if (!r.audio && !m.audios.empty()) v.audio = "a";
    m.variants.push_back(std::move(v));
  }
  return m;
}

base::Result<dashManifest> parseMPD(std::string_view text, std::string_view baseURL) {
  pugi::xml_document doc;
  pugi::xml_parse_result ok = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
  if (!ok) return Error::make("not a DASH manifest (the XML does not read: " + std::string(ok.description()) + ")");
  node mpd = doc.document_element();
  if (!mpd || localName(mpd.name()) != "MPD") return Error::make("not a DASH manifest");
  // Receives copies of the strings it needs, as the nodes die with doc on return.
  dashManifest m;
  m.dynamic = lower(attr(mpd, "type")) == "dynamic";
  // An absent or unreadable duration gives -1 and is stored as 0, so 0 means unknown below.
  m.duration = std::max(0.0, isoDuration(attr(mpd, "mediaPresentationDuration")));
  if (m.dynamic) return m;  // the caller refuses it, as a live playlist

  std::string top = baseOf(mpd, std::string(baseURL));
  auto periodNodes = children(mpd, "Period");
  if (periodNodes.empty()) return Error::make("the manifest lists no streams");
  std::vector<period> periods;
  double at = 0;
  for (std::size_t i = 0; i < periodNodes.size(); ++i) {
    period p;
    p.n = periodNodes[i];
    double start = isoDuration(attr(p.n, "start"));
    // Without a start the period follows the one before: after a period from 0 to 60 seconds, it
    // starts at 60.
    p.start = start >= 0 ? start : at;
    double dur = isoDuration(attr(p.n, "duration"));
    // Without its own duration a period lasts until the next one's start, and the last one until
    // the end of the presentation. If neither is known dur stays -1, and a template that needs an
    // end then fails.
    if (dur < 0) {
      double nextStart = i + 1 < periodNodes.size() ? isoDuration(attr(periodNodes[i + 1], "start")) : -1;
      if (nextStart >= 0) dur = nextStart - p.start;
      else if (i + 1 == periodNodes.size() && m.duration > 0) dur = m.duration - p.start;
    }
    p.dur = dur;
    p.base = baseOf(p.n, top);
    at = p.start + std::max(0.0, dur);
    periods.push_back(std::move(p));
  }

  // Representations by their key, their pieces following period after period.
  std::map<std::string, std::size_t> byKey;
  const bool onlyPeriod = periods.size() == 1;
  for (const period& p : periods) {
    auto sets = children(p.n, "AdaptationSet");
    for (std::size_t si = 0; si < sets.size(); ++si) {
      node set = sets[si];
      // Only noted; parsing goes on, and it is for the caller to act on drm.
      if (child(set, "ContentProtection")) m.drm = true;
      // Falls back to the position within the period, so sets without ids are matched across
      // periods by their order.
      std::string setKey = hasAttr(set, "id") ? attr(set, "id") : std::to_string(si);
      std::string setBase = baseOf(set, p.base);
      auto repNodes = children(set, "Representation");
      for (std::size_t ri = 0; ri < repNodes.size(); ++ri) {
        node rn = repNodes[ri];
        bool audio = isAudio(set, rn);
        if (!audio && !isVideo(set, rn)) continue;  // subtitles, thumbnails
        if (child(rn, "ContentProtection")) m.drm = true;
        std::string id = hasAttr(rn, "id") ? attr(rn, "id") : std::to_string(ri);
        std::string key = setKey + "." + id;
        auto f = byKey.find(key);
        // Sizes, codecs, language and name come from the first period that has the key; later
        // periods only add pieces.
        if (f == byKey.end()) {
          dashRep r;
          r.key = key;
          r.id = id;
          r.audio = audio;
          r.bandwidth = intOr(attr(rn, "bandwidth"), 0);
          r.width = static_cast<int>(intOr(!attr(rn, "width").empty() ? attr(rn, "width") : attr(set, "width"), 0));
          r.height =
              static_cast<int>(intOr(!attr(rn, "height").empty() ? attr(rn, "height") : attr(set, "height"), 0));
          r.codecs = !attr(rn, "codecs").empty() ? attr(rn, "codecs") : attr(set, "codecs");
          r.lang = attr(set, "lang");
          r.name = textOf(child(set, "Label"));
          r.media.endList = true;
          m.reps.push_back(std::move(r));
          f = byKey.emplace(key, m.reps.size() - 1).first;
        }
        dashRep& r = m.reps[f->second];
        pieceMaker pm(r, p, set, rn, baseOf(rn, setBase), onlyPeriod);
        if (Error e = pm.make()) return e;
      }
    }
  }
  if (m.reps.empty()) return Error::make("the manifest lists no streams");
  return m;
}

// Expects b to begin with the sidx box found at indexStart, normally the bytes indexStart to
// indexEnd of indexURL. Call it once: it resets both to -1 at the end, and the offsets are worked
// out from indexStart.
base::Error applySegmentIndex(dashRep& rep, std::string_view b) {
  auto bad = [] { return Error::make("the stream's piece index does not read"); };
  if (b.size() < 8) return bad();
  std::uint64_t size = be(b, 0, 4);
  std::size_t at = 8;
  if (b.substr(4, 4) != "sidx") return bad();
  // A 32-bit size of 1 means that the real size follows in 64 bits, which makes the header 16
  // bytes long instead of 8.
  if (size == 1) {
    if (b.size() < 16) return bad();
    size = be(b, 8, 8);
    at = 16;
  }
  // Makes sure of the 12 bytes read next, and that the box lies wholly within b; the later checks
  // compare with size and rely on this.
  if (size < at + 12 || size > b.size()) return bad();
  int version = static_cast<unsigned char>(b[at]);
  at += 4 + 4;  // version and flags, reference_ID
  std::uint64_t timescale = be(b, at, 4);
  at += 4;
  std::uint64_t firstOffset;
  if (version == 0) {
    // The 8 bytes are the earliest presentation time, which is skipped, and the first offset; the
    // 4 are the reserved field and the count. Later versions use 8 bytes for each of the first
    // two.
    if (size < at + 8 + 4) return bad();
    firstOffset = be(b, at + 4, 4);
    at += 8;
  } else {
    if (size < at + 16 + 4) return bad();
    firstOffset = be(b, at + 8, 8);
    at += 16;
  }
  at += 2;  // reserved
  std::uint64_t count = be(b, at, 2);
  at += 2;
  if (timescale == 0 || size < at + count * 12) return bad();
  if (count > kMaxPlaylistSegments) return Error::make("the manifest lists too many pieces");
  // Offsets count from the first byte after the index box.
  std::int64_t off = rep.indexStart + static_cast<std::int64_t>(size) + static_cast<std::int64_t>(firstOffset);
  rep.media.segs.clear();
  rep.media.total = 0;
  // The initialization that fromBase recorded, if there was one, serves all the pieces.
  int map = rep.media.maps.empty() ? -1 : 0;
  for (std::uint64_t i = 0; i < count; ++i, at += 12) {
    std::uint64_t ref = be(b, at, 4);
    // The top bit marks a reference to another index instead of media; the other 31 bits are the
    // size in bytes. The last 4 of an entry's 12 bytes are not read.
    if (ref >> 31) return Error::make("nested piece indexes of a stream are not supported");
    std::int64_t n = static_cast<std::int64_t>(ref & 0x7fffffff);
    double dur = static_cast<double>(be(b, at + 4, 4)) / static_cast<double>(timescale);
    hlsSeg s;
    s.url = rep.indexURL;
    s.off = off;
    s.n = n;
    s.dur = dur;
    s.seq = static_cast<std::int64_t>(i);
    s.mapIdx = map;
    rep.media.segs.push_back(std::move(s));
    rep.media.total += dur;
    off += n;
  }
  rep.indexStart = rep.indexEnd = -1;
  if (rep.media.segs.empty()) return Error::make("the stream's piece index lists no piece");
  return {};
}

}  // namespace vtl::hls
