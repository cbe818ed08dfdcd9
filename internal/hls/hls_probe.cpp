// Probing of stream addresses.
#include "internal/hls/hls_probe.hpp"

#include "internal/base/json.hpp"
#include "internal/hls/hls_fetch.hpp"
#include "internal/manager/manager.hpp"
#include "internal/net/net.hpp"
#include "internal/ytdlp/ytdlp.hpp"
#include "internal/plat/plat.hpp"

namespace vtl::core {

using base::Error;
using base::Json;

std::string probeResultToJson(const ProbeResult& r) {
  Json j{{"kind", r.Kind}};
  if (!r.Title.empty()) j["title"] = r.Title;
  if (r.Duration != 0) j["duration"] = r.Duration;
  if (!r.Thumbnail.empty()) j["thumbnail"] = r.Thumbnail;
  if (!r.Variants.empty()) {
    Json vs = Json::array();
    for (const auto& v : r.Variants) {
      Json x{{"url", v.URL}, {"label", v.Label}};
      if (v.Width) x["width"] = v.Width;
      if (v.Height) x["height"] = v.Height;
      if (v.Bandwidth) x["bandwidth"] = v.Bandwidth;
      if (!v.AudioURL.empty()) x["audioUrl"] = v.AudioURL;
      vs.push_back(std::move(x));
    }
    j["variants"] = std::move(vs);
  }
  if (!r.Formats.empty()) {
    Json fs = Json::array();
    for (const auto& f : r.Formats) {
      Json x{{"selector", f.Selector}, {"label", f.Label}, {"ext", f.Ext}};
      if (f.Height) x["height"] = f.Height;
      if (f.Size) x["size"] = f.Size;
      if (f.Audio) x["audio"] = true;
      fs.push_back(std::move(x));
    }
    j["formats"] = std::move(fs);
  }
  if (r.Live) j["live"] = true;
  if (r.NeedFFmpeg) j["needFfmpeg"] = true;
  if (r.BestHeight) j["bestHeight"] = r.BestHeight;
  if (r.ListCount) j["listCount"] = r.ListCount;
  if (!r.FileName.empty()) j["fileName"] = r.FileName;
  return base::dumpJson(j);
}

base::Result<ProbeResult> probeHLS(Manager& m, const base::Ctx& ctx, const ProbeRequest& req) {
  httpSource::config c;
  c.Client = m.net()->newClient();
  c.URL = req.URL;
  c.Referer = req.Referer;
  c.UA = req.UserAgent;
  if (c.UA.empty())
    if (auto s = m.settings()) c.UA = s->UserAgent;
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

base::Result<ProbeResult> Probe(Manager& m, const base::Ctx& ctx, const ProbeRequest& req) {
  ProbeRequest r = req;
  r.URL = plat::trimSpace(req.URL);
  auto u = parseURL(r.URL);
  if (!u || u->Host.empty() || (u->Scheme != "http" && u->Scheme != "https"))
    return Error::make("the address is not valid");
  if (r.Kind == "hls") return probeHLS(m, ctx, r);
  if (r.Kind == "video") return probeVideo(m, ctx, r);
  return Error::make("unknown kind");
}

}  // namespace vtl::core
