#include "internal/source/httpsrc.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <vector>

#include "internal/base/httptext.hpp"
#include "internal/model/checksum.hpp"
#include "internal/model/filename.hpp"
#include "internal/plat/plat_unix.hpp"

namespace vtl::source {

using std::chrono::milliseconds;
namespace httptext = base::httptext;
using base::Error;
using base::Result;
namespace code = model::code;
using model::Checksum;
using model::asSrcErr;
using model::cleanMime;
using model::errAuth;
using model::errBadGzip;
using model::errCompressedRanges;
using model::errEndedEarly;
using model::errForbidden;
using model::errInvalidAddress;
using model::errNotFound;
using model::errOverLimit;
using model::errProxyAuth;
using model::errRefused;
using model::errServer;
using model::errShorter;
using model::errUnexpectedRedirect;
using model::errUnsupportedEncoding;
using model::errWrongRange;
using model::hexLower;
using model::makeSrcErr;
using model::quoteText;
using net::bodyStream;
using net::headerGet;
using net::headerList;
using net::headerValues;
using net::httpRequest;
using net::httpResponse;
using net::parseHTTPDate;
using net::parseURL;
using net::stripUserInfo;

namespace {

using httptext::endsWith;
using httptext::iequals;
using httptext::lower;
using httptext::isTokenChar;
using httptext::trim;

bool hasControlBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Strict decimal: digits only, no sign, fits in int64.
bool parseDec(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

void setHeader(headerList& h, std::string name, std::string value) {
  for (auto& [k, v] : h)
    if (iequals(k, name)) {
      k = std::move(name);
      v = std::move(value);
      return;
    }
  h.emplace_back(std::move(name), std::move(value));
}

// Reads and drops at most 4096 bytes so a short error answer can keep its
// connection, then closes the body.
void drainAndClose(std::unique_ptr<bodyStream>& body) {
  if (!body) return;
  char buf[4096];
  size_t total = 0;
  while (total < sizeof buf) {
    auto n = body->read(buf, sizeof buf - total);
    if (!n || *n == 0) break;
    total += *n;
  }
  body->close();
  body.reset();
}

// ---- decoding ----

// Beyond this much output, decoded bytes may be at most kInflateRatio times
// the compressed bytes read (text compresses some 5 to 20 times; only
// degenerate data comes near DEFLATE's limit of about 1000).
constexpr std::uint64_t kInflateSlack = 16 << 20;
constexpr std::uint64_t kInflateRatio = 200;

// Decodes a gzip or raw DEFLATE body; closing closes the decoder, then the
// raw body, and reports the first error.
class inflateBody final : public bodyStream {
 public:
  inflateBody(std::unique_ptr<bodyStream> raw, bool gzip) : raw_(std::move(raw)), gzip_(gzip) {
    std::memset(&z_, 0, sizeof z_);
    in_.resize(64 * 1024);
  }
  ~inflateBody() override { close(); }

  // Reads the gzip header (or nothing for deflate) before the body is handed
  // out. A failing raw read is returned as rawErr, a bad header as hdrErr.
  void prime(Error& rawErr, Error& hdrErr) {
    if (inflateInit2(&z_, gzip_ ? 15 + 16 : -15) != Z_OK) {
      hdrErr = Error::make("cannot start the decoder");
      return;
    }
    init_ = true;
    if (!gzip_) return;
    size_t have = 0;
    while (have < 10) {
      auto n = raw_->read(in_.data() + have, in_.size() - have);
      if (!n) {
        rawErr = n.error();
        return;
      }
      if (*n == 0) {
        rawEOF_ = true;
        break;
      }
      have += *n;
    }
    if (have == 0) {
      hdrErr = Error::make("EOF");
      return;
    }
    if (have < 10) {
      hdrErr = Error::make("unexpected EOF");
      return;
    }
    auto b = reinterpret_cast<const unsigned char*>(in_.data());
    if (b[0] != 0x1f || b[1] != 0x8b || b[2] != 8) {
      hdrErr = Error::make("gzip: invalid header");
      return;
    }
    z_.next_in = reinterpret_cast<Bytef*>(in_.data());
    z_.avail_in = static_cast<uInt>(have);
    rawTotal_ = have;
  }

  Result<size_t> read(char* buf, size_t len) override {
    if (closed_) return Error::make("read on a closed body");
    if (eof_ || len == 0) return size_t{0};
    for (;;) {
      if (z_.avail_in == 0 && !rawEOF_) {
        auto n = raw_->read(in_.data(), in_.size());
        if (!n) return n.error();
        if (*n == 0) rawEOF_ = true;
        rawTotal_ += *n;
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(*n);
      }
      if (memberEnd_) {
        // gzip allows several members back to back; stop at the end of input.
        if (z_.avail_in == 0 && rawEOF_) {
          eof_ = true;
          return size_t{0};
        }
        if (z_.avail_in == 0) continue;
        inflateReset(&z_);
        memberEnd_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = static_cast<uInt>(std::min<size_t>(len, 1u << 30));
      uInt before = z_.avail_out;
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t produced = before - z_.avail_out;
      if (rc == Z_STREAM_END) {
        if (gzip_) memberEnd_ = true;
        else eof_ = true;
        if (produced > 0 || eof_) return produced;
        continue;
      }
      if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
        std::string why = z_.msg ? z_.msg : "invalid compressed data";
        if (gzip_) return errBadGzip(Error::make(why));
        return makeSrcErr({.Code = code::Proto, .Msg = "bad deflate stream: " + why});
      }
      // A small answer that inflates without end would fill the disk.
      outTotal_ += produced;
      if (outTotal_ > kInflateSlack && outTotal_ - kInflateSlack > kInflateRatio * rawTotal_)
        return makeSrcErr({.Code = code::Proto,
                           .Msg = "the compressed answer inflates to more than " +
                                  std::to_string(kInflateRatio) + " times its size",
                           .Fatal = true});
      if (produced > 0) return produced;
      if (z_.avail_in == 0 && rawEOF_) return errEndedEarly();  // stream cut short
    }
  }

  Error close() override {
    if (closed_) return {};
    closed_ = true;
    if (init_) inflateEnd(&z_);
    return raw_ ? raw_->close() : Error();
  }

 private:
  std::unique_ptr<bodyStream> raw_;
  bool gzip_;
  z_stream z_;
  std::vector<char> in_;
  bool init_ = false, rawEOF_ = false, eof_ = false, memberEnd_ = false, closed_ = false;
  std::uint64_t rawTotal_ = 0, outTotal_ = 0;  // compressed bytes read, decoded bytes given
};

bool isGzipFile(const openMeta& m, std::string_view origURL) {
  if (cleanMime(m.ContentType).find("gzip") != std::string::npos) return true;
  for (std::string_view u : {std::string_view(m.FinalURL), origURL}) {
    auto p = parseURL(u);
    if (!p) continue;
    std::string path = lower(p->Path);
    if (endsWith(path, ".gz") || endsWith(path, ".tgz") || endsWith(path, ".svgz")) return true;
  }
  return false;
}

}  // namespace

// ---- helpers ----

bool isForbiddenRequestHeader(std::string_view name) {
  static const std::array<std::string_view, 14> names = {
      "host", "content-length", "connection", "range", "accept-encoding",
      "transfer-encoding", "upgrade", "te", "trailer", "keep-alive",
      "proxy-authorization", "proxy-connection", "if-range", "expect"};
  std::string l = lower(name);
  return std::find(names.begin(), names.end(), l) != names.end();
}

std::string canonicalHeaderName(std::string_view name) {
  for (unsigned char c : name)
    if (!isTokenChar(c)) return std::string(name);
  std::string r(name);
  bool up = true;
  for (char& c : r) {
    c = up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
           : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return r;
}

contentRange parseContentRange(std::string_view value) {
  contentRange bad;
  std::string_view v = trim(value);
  if (v.size() <= 5 || !iequals(v.substr(0, 5), "bytes")) return bad;
  std::string_view rest = trim(v.substr(5));
  if (!rest.empty() && rest[0] == '=') rest.remove_prefix(1);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return bad;
  std::string_view rng = trim(rest.substr(0, slash));
  std::string_view tot = trim(rest.substr(slash + 1));
  size_t dash = rng.find('-');
  if (dash == std::string_view::npos || dash == 0) return bad;
  contentRange r;
  if (!parseDec(rng.substr(0, dash), r.First) || !parseDec(rng.substr(dash + 1), r.Last)) return bad;
  if (r.First > r.Last) return bad;
  if (tot == "*") {
    r.Total = -1;
  } else if (!parseDec(tot, r.Total) || r.Total <= r.Last) {
    return bad;
  }
  r.OK = true;
  return r;
}

milliseconds parseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  constexpr milliseconds cap{300'000};
  std::string_view v = trim(value);
  if (v.empty()) return milliseconds{0};
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t n = 0;
    if (!parseDec(v, n) || n >= 300) return cap;  // too many digits is "a lot"
    return milliseconds{n * 1000};
  }
  auto t = parseHTTPDate(v);
  if (!t) return milliseconds{0};
  auto d = std::chrono::duration_cast<milliseconds>(*t - now);
  return std::clamp(d, milliseconds{0}, cap);
}

std::optional<std::string> decodeBase64(std::string_view s) {
  // Strict: only the canonical form (no line breaks, zero padding bits).
  auto out = plat::base64Decode(s);
  if (!out || plat::base64Encode(*out) != s) return std::nullopt;
  return out;
}

std::string encodeBase64(std::string_view s) { return plat::base64Encode(s); }

namespace {

int algoRank(std::string_view name, size_t& wantLen) {
  if (name == "md5") return wantLen = 16, 1;
  if (name == "sha1") return wantLen = 20, 2;
  if (name == "sha256") return wantLen = 32, 3;
  if (name == "sha512") return wantLen = 64, 4;
  return 0;
}

// One "name=value" item decoded; rank 0 when it does not count.
int digestItem(std::string_view item, std::string& algo, std::string& bytes) {
  item = trim(item);
  size_t eq = item.find('=');
  if (eq == std::string_view::npos) return 0;
  std::string name;
  for (char c : lower(trim(item.substr(0, eq))))
    if (c != '-') name += c;
  std::string_view val = trim(item.substr(eq + 1));
  while (!val.empty() && val.front() == ':') val.remove_prefix(1);
  while (!val.empty() && val.back() == ':') val.remove_suffix(1);
  size_t want = 0;
  int rank = algoRank(name, want);
  if (!rank) return 0;
  auto dec = decodeBase64(val);
  if (!dec || dec->size() != want) return 0;
  algo = name;
  bytes = *dec;
  return rank;
}

}  // namespace

std::optional<Checksum> digestFromHeaders(const headerList& headers, int status) {
  for (std::string_view hname : {"Repr-Digest", "Digest", "X-Goog-Hash"}) {
    for (const auto& value : headerValues(headers, hname)) {
      int bestRank = 0;
      std::string bestAlgo, bestBytes;
      std::string_view rest = value;
      for (;;) {
        size_t comma = rest.find(',');
        std::string algo, bytes;
        int r = digestItem(rest.substr(0, comma), algo, bytes);
        if (r > bestRank) {
          bestRank = r;
          bestAlgo = algo;
          bestBytes = bytes;
        }
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
      if (bestRank) return Checksum{bestAlgo, hexLower(bestBytes), "", true, false};
    }
  }
  if (status == 200) {
    std::string md5 = std::string(trim(headerGet(headers, "Content-MD5")));
    if (!md5.empty()) {
      std::string algo, bytes;
      if (digestItem("md5=" + md5, algo, bytes)) return Checksum{"md5", hexLower(bytes), "", true, false};
    }
  }
  return std::nullopt;
}

// ---- httpSource ----

httpSource::httpSource(config c) : cfg_(std::move(c)) {}

Result<headerList> httpSource::requestHeaders(std::int64_t from, std::int64_t to, bool withRange) const {
  auto u = parseURL(cfg_.URL);
  if (!u) return errInvalidAddress(u.error().message());
  if (u->Scheme != "http" && u->Scheme != "https")
    return errInvalidAddress("unsupported protocol scheme " + quoteText(u->Scheme));
  headerList h;
  setHeader(h, "User-Agent", cfg_.UA.empty() ? std::string(kDefaultUserAgent) : cfg_.UA);
  setHeader(h, "Accept", "*/*");
  setHeader(h, "Accept-Encoding", "identity");
  if (!cfg_.Referer.empty() && !hasControlBreak(cfg_.Referer)) setHeader(h, "Referer", cfg_.Referer);
  for (const auto& [k, v] : cfg_.Headers) {
    if (k.empty() || isForbiddenRequestHeader(k) || hasControlBreak(k) || hasControlBreak(v)) continue;
    if (!std::all_of(k.begin(), k.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); }))
      continue;  // a name that is not a token could smuggle a header line
    setHeader(h, canonicalHeaderName(k), v);
  }
  // The client offers the login once the server asks for one (Basic or
  // Digest); an Authorization header of the caller's would stand in its way.
  if (!cfg_.User.empty() || u->HasUser)
    std::erase_if(h, [](const auto& kv) { return iequals(kv.first, "authorization"); });
  if (to > 0) {
    setHeader(h, "Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to - 1));
  } else if (from >= 1 || withRange) {
    setHeader(h, "Range", "bytes=" + std::to_string(from) + "-");
  }
  return h;
}

namespace {

// Answers from a redirect's end that say the address no longer serves the
// file (an expired signature, a link taken down): the walk from the
// download's own address is made again.
bool walkAgainAfter(int status) {
  return status == 400 || status == 401 || status == 403 || status == 404 || status == 410;
}

}  // namespace

std::string httpSource::walkedTo() const {
  std::lock_guard lk(walkMu_);
  return walked_ ? walkedTo_ : std::string();
}

// The open that walks the chain; giving the turn back wakes the others.
struct httpSource::walkTurn {
  httpSource& src;
  bool mine = false;
  ~walkTurn() {
    if (!mine) return;
    {
      std::lock_guard lk(src.walkMu_);
      src.walking_ = false;
    }
    src.walkCv_.notify_all();
  }
};

std::string httpSource::pickTarget(const base::Ctx& ctx, walkTurn& turn) {
  std::unique_lock lk(walkMu_);
  if (turn.mine) return {};
  ctx->waitOn(walkCv_, lk, [this] { return !walking_; });
  if (walked_) return walkedTo_;
  if (ctx->done()) return {};  // the request then fails as cancelled
  walking_ = true;
  turn.mine = true;
  return {};
}

void httpSource::forgetWalk(const std::string& end) {
  std::lock_guard lk(walkMu_);
  if (walked_ && walkedTo_ == end) {
    walked_ = false;
    walkedTo_.clear();
  }
}

openResult httpSource::open(const base::Ctx& ctx, std::int64_t from, std::int64_t to) {
  if (from < 0) from = 0;
  bool withRange = !noRange_.load();
  // A redirect chain is walked once per source, not by every connection for
  // every range; its end is left for the address where it stops serving.
  walkTurn turn{*this};
  std::string target = pickTarget(ctx, turn);
  bool walkedAgain = false;
  // At most three rounds: one walk again, one ask without Range.
  for (;;) {
    bool direct = !target.empty();
    auto hdrs = requestHeaders(from, to, withRange);
    if (!hdrs) return {nullptr, {}, hdrs.error()};
    httpRequest req{.URL = direct ? target : cfg_.URL, .Headers = *hdrs};
    if (direct) req.Origin = cfg_.URL;  // the login and cookies stay with the address
    if (!cfg_.User.empty()) {
      req.User = cfg_.User;
      req.Pass = cfg_.Pass;
    } else if (auto u = parseURL(cfg_.URL); u && u->HasUser) {
      req.User = u->User;
      req.Pass = u->Pass;
    }
    auto resp = cfg_.Client->get(ctx, req);
    if (!resp) return {nullptr, {}, asSrcErr(resp.error())};
    if (direct && !walkedAgain && walkAgainAfter(resp->Status)) {
      drainAndClose(resp->Body);
      forgetWalk(target);
      walkedAgain = true;
      target = pickTarget(ctx, turn);
      continue;
    }
    bool sentRange0 = from == 0 && (to > 0 || withRange);
    if (resp->Status == 416 && sentRange0 && !noRange_.load()) {
      // Some servers refuse a range from byte 0 (of an empty file, say): ask
      // for the whole file instead, and keep doing so for this source.
      drainAndClose(resp->Body);
      noRange_.store(true);
      withRange = false;
      to = -1;
      continue;
    }
    if (turn.mine && (resp->Status == 200 || resp->Status == 206)) {
      std::lock_guard lk(walkMu_);
      walked_ = true;
      walkedTo_ = resp->FinalURL != stripUserInfo(cfg_.URL) ? resp->FinalURL : std::string();
    }
    return handle(std::move(*resp), from, to);
  }
}

openResult httpSource::handle(httpResponse resp, std::int64_t from, std::int64_t to) {
  openResult out;
  openMeta& m = out.Meta;
  int st = resp.Status;
  m.Status = st;
  m.Total = -1;
  m.ContentType = resp.header("Content-Type");
  m.Disposition = resp.header("Content-Disposition");
  m.LastMod = resp.header("Last-Modified");
  m.AcceptRange = lower(resp.header("Accept-Ranges")).find("bytes") != std::string::npos;
  m.FinalURL = resp.FinalURL;
  std::string etag = resp.header("ETag");
  if (etag.rfind("W/", 0) != 0) m.ETag = etag;

  Error err;
  if (st == 200) {
    m.Total = resp.ContentLength;
  } else if (st == 206) {
    std::string raw = resp.header("Content-Range");
    contentRange cr = parseContentRange(raw);
    if (!cr.OK || cr.First != from) {
      err = errWrongRange(raw);
    } else {
      m.RangeOK = true;
      m.Total = cr.Total;
      // "bytes a-b/*": only an answer that runs to the end of the file tells
      // its size. The end of a bounded range is just where the range stops.
      if (m.Total < 0 && to <= 0 && resp.ContentLength >= 0) m.Total = from + resp.ContentLength;
    }
  } else if (st == 401) {
    err = errAuth(st);
  } else if (st == 407) {
    err = errProxyAuth(st);
  } else if (st == 403) {
    err = errForbidden();
  } else if (st == 404 || st == 410) {
    err = errNotFound(st);
  } else if (st == 416) {
    err = errShorter();
  } else if (st == 429 || st == 503 || st == 509) {
    err = errOverLimit(st, parseRetryAfter(resp.header("Retry-After")));
  } else if (st >= 300 && st <= 399) {
    err = errUnexpectedRedirect(st);
  } else if (st == 408 || st == 425 || st >= 500) {
    err = errServer(st);
  } else {
    err = errRefused(st);
  }
  if (err) {
    drainAndClose(resp.Body);
    out.Err = err;
    return out;
  }

  m.Digest = digestFromHeaders(resp.Headers, st);

  std::string enc = lower(trim(resp.header("Content-Encoding")));
  if (enc.empty() || enc == "identity") {
    out.Body = std::move(resp.Body);
    return out;
  }
  bool gzip = enc == "gzip" || enc == "x-gzip";
  if (gzip && isGzipFile(m, cfg_.URL)) {
    out.Body = std::move(resp.Body);  // the file itself is compressed: keep its bytes
    return out;
  }
  if (!gzip && enc != "deflate") {
    drainAndClose(resp.Body);
    out.Err = errUnsupportedEncoding(resp.header("Content-Encoding"));
    return out;
  }
  if (st == 206 && from > 0) {
    drainAndClose(resp.Body);
    out.Err = errCompressedRanges();
    return out;
  }
  auto dec = std::make_unique<inflateBody>(std::move(resp.Body), gzip);
  Error rawErr, hdrErr;
  dec->prime(rawErr, hdrErr);
  if (rawErr || hdrErr) {
    dec->close();
    out.Err = rawErr ? asSrcErr(rawErr) : errBadGzip(hdrErr);
    return out;
  }
  m.Encoded = true;
  m.Total = -1;
  m.RangeOK = false;
  m.AcceptRange = false;
  m.Digest.reset();
  out.Body = std::move(dec);
  return out;
}

}  // namespace vtl::source
