// Probing an address for the add dialog: what can be downloaded there.
#include "internal/hls/hls_probe.hpp"
#include "internal/manager/kinds.hpp"
#include "internal/manager/manager.hpp"
#include "internal/net/net.hpp"
#include "internal/plat/plat.hpp"
#include "internal/tools/tools_install.hpp"

namespace vtl::manager {

using model::ProbeRequest;
using model::ProbeResult;
using net::parseURL;
using hls::probeEnv;

probeEnv Manager::probeEnvNow() {
  probeEnv env;
  env.settings = settings();
  env.net = net_;
  env.toolPath = [tools = tools_](std::string_view name) { return tools->path(name); };
  // The captured shared pointer keeps the manager alive while a copy of this callback exists, so
  // the manager must already be owned by a shared_ptr. The "%s" keeps percent signs in a line from
  // being read as a format.
  env.log = [self = shared_from_this()](const std::string& line) { self->logf("%s", line.c_str()); };
  return env;
}

base::Result<ProbeResult> Manager::Probe(const base::Ctx& ctx, const ProbeRequest& req) {
  // Works on a copy so that the kind's probe gets the trimmed address.
  ProbeRequest r = req;
  r.URL = plat::trimSpace(req.URL);
  auto u = parseURL(r.URL);
  if (!u || u->Host.empty() || (u->Scheme != "http" && u->Scheme != "https"))
    return base::Error::make("the address is not valid");
  const kindEntry* k = kindForProbe(r.Kind);
  // A kind that has an entry but no probe function gets the same error as one not found.
  if (!k || !k->probe) return base::Error::make("unknown kind");
  return k->probe(probeEnvNow(), ctx, r);
}

}  // namespace vtl::manager
