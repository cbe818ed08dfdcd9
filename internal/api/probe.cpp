// The probe endpoint: what can be downloaded at an address (stream variants
// for the quality list, video choices).
#include <algorithm>

#include "internal/api/routes.hpp"
#include "internal/hls/hls_probe.hpp"
#include "internal/manager/manager.hpp"

namespace vtl::api {

using namespace std::chrono_literals;

Reply handlers::hProbe(Call& c) {
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  model::ProbeRequest req;
  base::readField(body, "url", req.URL);
  base::readField(body, "kind", req.Kind);
  base::readField(body, "referer", req.Referer);
  base::readField(body, "userAgent", req.UserAgent);
  base::readField(body, "cookie", req.Cookie);
  // A dialog's window probes the addresses it was opened for only.
  if (c.scope) {
    const auto& urls = c.scope->urls;
    if (std::find(urls.begin(), urls.end(), req.URL) == urls.end()) return notInThisWindow();
  }
  // Ends with the request's connection, or after 90 s.
  auto ctx = base::Context::withTimeout(c.ctx, 90s);
  auto r = c.s.m_->Probe(ctx, req);
  if (!r) return r.error();
  return base::parseJson(model::probeResultToJson(*r));
}

}  // namespace vtl::api
