// hlsRunner on a DASH manifest: the representations chosen become the
// tracks the same workers fetch; the rest of the run is the same.
#include "internal/hls/dash_mpd.hpp"
#include "internal/hls/hls_fetch.hpp"
#include "internal/hls/hls_runner.hpp"
#include "internal/model/srcerror.hpp"

namespace vtl::hls {

using base::Error;
using base::Result;
namespace code = model::code;
using model::Download;
using model::HLSInfo;
using model::MediaVariant;
using model::errCanceled;
using model::makeSrcErr;
using model::retryAfterOf;
using model::worthRetry;

namespace {

Error noStreams(std::string msg) { return makeSrcErr({.Code = code::Proto, .Msg = std::move(msg), .Fatal = true}); }

}  // namespace

Result<hlsRunner::streamChoice> hlsRunner::chooseDash(const Download& rec, bool haveFFmpeg) {
  HLSInfo info = rec.HLS.value_or(HLSInfo{});
  fetchedManifest got;
  for (int attempt = 1;; ++attempt) {
    got = fetchManifest(ctx_, src_, rec.URL);
    if (!got.err) break;
    if (ctx_->done()) return errCanceled();
    if (!worthRetry(got.err) || attempt > cfg_.MaxRetries) return got.err;
    host_->noteRetry(got.err);
    if (!ctx_->sleepFor(retryDelay(attempt, retryAfterOf(got.err)))) return errCanceled();
  }
  dashManifest& m = got.manifest;
  if (m.dynamic) return errLive();
  if (m.drm) return errProtected();

  // The representation an earlier run chose, found by address or else by
  // label; the best one for a new download.
  hlsMaster master = m.master(got.finalURL);
  auto choices = master.toVariants();
  if (choices.empty()) return noStreams("the manifest lists no streams");
  const MediaVariant* pick = nullptr;
  for (const auto& v : choices)
    if (v.URL == info.Variant) pick = &v;
  if (!pick && !info.Variant.empty())
    for (const auto& v : choices)
      if (v.Label == info.Label && !pick) pick = &v;
  if (!pick) pick = &choices.front();
  // The sound the user chose, when the manifest still has it.
  std::string audioURL = pick->AudioURL;
  if (!info.AudioURL.empty() && m.byURL(info.AudioURL)) audioURL = info.AudioURL;

  dashRep* video = m.byURL(pick->URL);
  dashRep* sound = audioURL.empty() ? nullptr : m.byURL(audioURL);
  if (!video) return noStreams("the manifest lists no streams");
  if (sound == video) sound = nullptr;
  if (sound && !haveFFmpeg) return errNeedJoiner();
  for (dashRep* r : {video, sound}) {
    if (!r) continue;
    for (int attempt = 1;; ++attempt) {
      Error e = fetchSegmentIndex(ctx_, src_, *r);
      if (!e) break;
      if (ctx_->done()) return errCanceled();
      if (!worthRetry(e) || attempt > cfg_.MaxRetries) return e;
      host_->noteRetry(e);
      if (!ctx_->sleepFor(retryDelay(attempt, retryAfterOf(e)))) return errCanceled();
    }
    if (r->media.segs.empty()) return noStreams("the manifest lists no pieces of this stream");
  }
  streamChoice c;
  c.video = std::move(video->media);
  if (sound) c.sound = std::move(sound->media);
  c.variant = pick->URL;
  c.audioURL = sound ? audioURL : std::string();
  c.label = pick->Label;
  return c;
}

}  // namespace vtl::hls
