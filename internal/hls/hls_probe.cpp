#include "internal/hls/hls_probe.hpp"

#include "internal/hls/hls_fetch.hpp"
#include "internal/net/net.hpp"

namespace vtl::hls {

using base::Error;
using model::MediaVariant;
using model::ProbeRequest;
using model::ProbeResult;
using source::httpSource;

base::Result<ProbeResult> probeHLS(const probeEnv& env, const base::Ctx& ctx, const ProbeRequest& req) {
  httpSource::config c;
  c.Client = env.net->newClient();
  c.URL = req.URL;
  c.Referer = req.Referer;
  c.UA = req.UserAgent;
  if (c.UA.empty() && env.settings) c.UA = env.settings->UserAgent;
  if (!req.Cookie.empty()) c.Headers["Cookie"] = req.Cookie;
  fetchedPlaylist p = fetchPlaylist(ctx, c, req.URL);
  if (p.err) return p.err;
  ProbeResult r;
  r.Kind = "hls";
  if (p.list.master) {
    r.Variants = p.list.master->toVariants();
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


}  // namespace vtl::hls
