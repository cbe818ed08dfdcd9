#include "internal/hls/hls_probe.hpp"

#include "internal/hls/hls_fetch.hpp"
#include "internal/hls/hls_runner.hpp"
#include "internal/net/net.hpp"

namespace vtl::hls {

using base::Error;
using model::MediaAudio;
using model::MediaVariant;
using model::ProbeRequest;
using model::ProbeResult;
using source::httpSource;

namespace {

httpSource::config sourceOf(const probeEnv& env, const ProbeRequest& req) {
  httpSource::config c;
  c.Client = env.net->newClient();
  c.URL = req.URL;
  c.Referer = req.Referer;
  c.UA = req.UserAgent;
  if (c.UA.empty() && env.settings) c.UA = env.settings->UserAgent;
  if (!req.Cookie.empty()) c.Headers["Cookie"] = req.Cookie;
  return c;
}

std::vector<MediaAudio> audiosOf(const hlsMaster& m) {
  std::vector<MediaAudio> out;
  for (const auto& a : m.audios) {
    if (a.uri.empty()) continue;
    MediaAudio x;
    x.URL = a.uri;
    x.Lang = a.lang;
    x.Label = !a.name.empty() ? a.name : !a.lang.empty() ? a.lang : "sound";
    if (!a.lang.empty() && x.Label != a.lang) x.Label += " (" + a.lang + ")";
    out.push_back(std::move(x));
  }
  return out;
}

}  // namespace

base::Result<ProbeResult> probeHLS(const probeEnv& env, const base::Ctx& ctx, const ProbeRequest& req) {
  httpSource::config c = sourceOf(env, req);
  fetchedPlaylist p = fetchPlaylist(ctx, c, req.URL);
  if (p.err) return p.err;
  ProbeResult r;
  r.Kind = "hls";
  if (p.list.master) {
    r.Variants = p.list.master->toVariants();
    r.Audios = audiosOf(*p.list.master);
  } else {
    const hlsMedia& media = *p.list.media;
    r.Live = !media.endList;
    r.Duration = media.total;
    MediaVariant v;
    v.URL = p.finalURL;
    v.Label = "stream";
    r.Variants.push_back(std::move(v));
  }
  return r;
}

base::Result<ProbeResult> probeDASH(const probeEnv& env, const base::Ctx& ctx, const ProbeRequest& req) {
  fetchedManifest got = fetchManifest(ctx, sourceOf(env, req), req.URL);
  if (got.err) return got.err;
  const dashManifest& m = got.manifest;
  ProbeResult r;
  r.Kind = "dash";
  if (m.dynamic) {
    r.Live = true;
    return r;
  }
  if (m.drm) return errProtected();
  r.Duration = m.duration;
  hlsMaster master = m.master(got.finalURL);
  r.Variants = master.toVariants();
  r.Audios = audiosOf(master);
  return r;
}

}  // namespace vtl::hls
