// The probe of stream addresses: kind "hls" is answered from the playlist
// (its variants, or the one stream with its duration and whether it is
// live), kind "dash" from the manifest.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"
#include "internal/hls/hls_playlist.hpp"
#include "internal/model/config.hpp"
#include "internal/model/probe.hpp"

namespace vtl::net {
class netState;
}  // namespace vtl::net

namespace vtl::hls {


// What a probe needs from its owner.
struct probeEnv {
  std::shared_ptr<const model::Settings> settings;  // the user agent, the tools' paths
  std::shared_ptr<net::netState> net;
  // The path of a helper tool ("" when there is none).
  std::function<std::string(std::string_view)> toolPath;
  std::function<void(const std::string&)> log;
};

// The caller checks the address and bounds ctx in time.
base::Result<model::ProbeResult> probeHLS(const probeEnv& env, const base::Ctx& ctx, const model::ProbeRequest& req);
// The same for a DASH manifest (kind "dash"): its picture representations as
// variants and its sound adaptation sets with their languages; a live one is
// told as live, a protected one refused.
base::Result<model::ProbeResult> probeDASH(const probeEnv& env, const base::Ctx& ctx, const model::ProbeRequest& req);

}  // namespace vtl::hls
