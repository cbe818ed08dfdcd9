// Text fetches for playlists and keys.
#include "internal/hls/hls_fetch.hpp"

#include <algorithm>

#include "internal/model/srcerror.hpp"
#include "internal/net/net.hpp"

namespace vtl::hls {

using namespace std::chrono_literals;
namespace code = model::code;
using model::asSrcErr;
using model::errCanceled;
using model::errEndedEarly;
using model::makeSrcErr;
using net::parseURL;
using source::httpSource;
using source::openResult;

httpSource::config sourceFor(const httpSource::config& src, const std::string& url) {
  httpSource::config c = src;
  c.URL = url;
  // The login is kept only when scheme, host and port all match the original address, so a
  // playlist pointing to another server does not receive it. An address that does not parse also
  // loses it.
  if (!c.User.empty()) {
    auto a = parseURL(src.URL), b = parseURL(url);
    if (!a || !b || a->Host != b->Host || a->Port != b->Port || a->Scheme != b->Scheme) {
      c.User.clear();
      c.Pass.clear();
    }
  }
  return c;
}

fetchedText fetchText(const base::Ctx& ctx, const httpSource::config& src, const std::string& url,
                      std::size_t limit) {
  fetchedText out;
  httpSource s(sourceFor(src, url));
  base::Ctx limited = base::Context::withTimeout(ctx, 40s);
  // Only the caller's own cancel is a stop; the time limit is a time-out.
  auto failed = [&](const base::Error& e) {
    return ctx->done() ? errCanceled() : asSrcErr(e);
  };
  openResult r = s.open(limited, 0, 0);
  if (r.Err || !r.Body) {
    if (r.Body) r.Body->close();
    out.err = failed(r.Err ? r.Err : errEndedEarly());
    return out;
  }
  char buf[64 << 10];
  for (;;) {
    auto n = r.Body->read(buf, sizeof buf);
    if (!n) {
      out.err = failed(n.error());
      break;
    }
    if (*n == 0) break;
    out.body.append(buf, *n);
    // Checked after each read, so the body can pass the limit by at most one 64 KiB buffer before
    // the fetch stops.
    if (out.body.size() > limit) {
      out.err = makeSrcErr({.Code = code::Proto, .Msg = "the playlist is unreasonably large", .Fatal = true});
      break;
    }
  }
  r.Body->close();
  if (out.err) {
    // A body cut short is never handed out beside an error, so no caller can parse half a
    // playlist.
    out.body.clear();
    return out;
  }
  // After a redirect this is the address that really answered, which relative piece addresses have
  // to be resolved against.
  out.finalURL = r.Meta.FinalURL.empty() ? url : r.Meta.FinalURL;
  return out;
}

namespace {

// A list of a stream's pieces (a playlist or a manifest) fetched from url
// and read by `read` against the address it came from (for relative piece
// addresses) into `field` of the answer.
template <class Out, class Value, class Read>
Out fetchList(const base::Ctx& ctx, const httpSource::config& src, const std::string& url, Value Out::*field,
              Read read) {
  // Out must have err and finalURL besides the member that `field` points to, which lets playlists
  // and manifests share these steps.
  Out out;
  fetchedText t = fetchText(ctx, src, url, kMaxPlaylistBytes);
  if (t.err) {
    out.err = t.err;
    return out;
  }
  out.finalURL = t.finalURL;
  // Checked before parsing, because `read` needs a usable base address.
  if (!parseURL(t.finalURL)) {
    out.err = makeSrcErr({.Code = code::URL, .Msg = "invalid address", .Fatal = true});
    return out;
  }
  auto parsed = read(t.body, t.finalURL);
  if (!parsed) {
    // Marked fatal, unlike a failed fetch, whose error is passed on as fetchText made it.
    out.err = makeSrcErr({.Code = code::Proto, .Msg = parsed.error().message(), .Fatal = true});
    return out;
  }
  out.*field = std::move(*parsed);
  return out;
}

}  // namespace

fetchedPlaylist fetchPlaylist(const base::Ctx& ctx, const httpSource::config& src, const std::string& url) {
  return fetchList(ctx, src, url, &fetchedPlaylist::list, parseM3U8);
}

fetchedText fetchRange(const base::Ctx& ctx, const httpSource::config& src, const std::string& url, std::int64_t off,
                       std::int64_t n) {
  fetchedText out;
  httpSource s(sourceFor(src, url));
  base::Ctx limited = base::Context::withTimeout(ctx, 40s);
  auto failed = [&](const base::Error& e) { return ctx->done() ? errCanceled() : asSrcErr(e); };
  // The end is not included: off 100 and n 50 ask for bytes 100 to 149.
  openResult r = s.open(limited, off, off + n);
  if (r.Err || !r.Body) {
    if (r.Body) r.Body->close();
    out.err = failed(r.Err ? r.Err : errEndedEarly());
    return out;
  }
  // A server that ignores the range sends the resource from its start. At offset 0 that is still
  // the wanted data, and the loop below stops after n bytes; at any other offset the bytes would
  // be the wrong ones.
  if (off > 0 && !r.Meta.RangeOK) {
    r.Body->close();
    out.err = makeSrcErr(
        {.Code = code::Proto, .Msg = "the server ignores the byte ranges this stream needs", .Fatal = true});
    return out;
  }
  char buf[64 << 10];
  while (static_cast<std::int64_t>(out.body.size()) < n) {
    auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(sizeof buf), n - static_cast<std::int64_t>(out.body.size())));
    auto got = r.Body->read(buf, want);
    if (!got) {
      out.err = failed(got.error());
      break;
    }
    if (*got == 0) break;
    out.body.append(buf, *got);
  }
  r.Body->close();
  // Here the length is known in advance, so an early end is an error, while fetchText has to take
  // it as the end of the text.
  if (!out.err && static_cast<std::int64_t>(out.body.size()) < n) out.err = errEndedEarly();
  if (out.err) out.body.clear();
  out.finalURL = r.Meta.FinalURL.empty() ? url : r.Meta.FinalURL;
  return out;
}

fetchedManifest fetchManifest(const base::Ctx& ctx, const httpSource::config& src, const std::string& url) {
  return fetchList(ctx, src, url, &fetchedManifest::manifest, parseMPD);
}

// Completes rep in place, and does nothing if its pieces are already known without an index.
base::Error fetchSegmentIndex(const base::Ctx& ctx, const httpSource::config& src, dashRep& rep) {
  if (!rep.needsIndex()) return {};
  // Both ends belong to the index, hence the + 1: 800 to 1023 is 224 bytes. A reversed range gives
  // zero or less and is refused by the check below, before anything is fetched.
  std::int64_t n = rep.indexEnd - rep.indexStart + 1;
  if (n < 8 || n > kMaxIndexBytes)
    return makeSrcErr({.Code = code::Proto, .Msg = "the stream's piece index does not read", .Fatal = true});
  fetchedText t = fetchRange(ctx, src, rep.indexURL, rep.indexStart, n);
  // Fetch errors go back unchanged, so the caller can still tell a network failure from an index
  // that does not parse, which is fatal.
  if (t.err) return t.err;
  if (base::Error e = applySegmentIndex(rep, t.body))
    return makeSrcErr({.Code = code::Proto, .Msg = e.message(), .Fatal = true});
  return {};
}

}  // namespace vtl::hls
