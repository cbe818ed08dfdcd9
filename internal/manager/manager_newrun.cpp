// Starting a run: which statuses a reason may start, and the runner for the
// download's kind over its source.
#include <system_error>

#include "internal/engine/segrun.hpp"
#include "internal/hls/hls_runner.hpp"
#include "internal/manager/manager.hpp"
#include "internal/manager/run_host.hpp"
#include "internal/model/srcerror.hpp"
#include "internal/net/net.hpp"
#include "internal/source/ftp.hpp"
#include "internal/source/httpsrc.hpp"
#include "internal/ytdlp/ytdlp_runner.hpp"

namespace vtl::manager {

using base::Error;
namespace code = model::code;
namespace kind = model::kind;
namespace status = model::status;
using model::Download;
using model::Settings;
using model::loginFor;
using model::makeSrcErr;
using net::parseURL;
using source::ftpSource;
using source::ftpSourceConfig;
using source::httpSource;
using engine::runTimes;
using engine::runner;
using engine::segRunner;
using hls::hlsRunner;
using ytdlp::ytRunner;

namespace {

std::unique_ptr<httpSource> httpSourceForLocked(Manager& m, const item& it, const Settings& s) {
  const Download& d = it.d;
  httpSource::config c;
  c.Client = m.net()->newClient();
  c.URL = d.URL;
  c.Referer = d.Referer;
  c.UA = !d.UserAgent.empty() ? d.UserAgent : s.UserAgent;
  if (d.Headers) c.Headers = *d.Headers;
  if (!d.User.empty()) {
    c.User = d.User;
    c.Pass = it.pass;
  } else if (auto u = parseURL(d.URL)) {
    auto login = loginFor(s, u->Host);
    if (login.found) {
      c.User = login.user;
      c.Pass = login.pass;
    }
  }
  return std::make_unique<httpSource>(std::move(c));
}

base::Result<std::unique_ptr<source::source>> ftpSourceForLocked(Manager& m, const item& it, std::shared_ptr<const Settings> s) {
  ftpSourceConfig c;
  c.URL = it.d.URL;
  c.User = it.d.User;
  c.Pass = it.pass;
  c.SiteLogin = [s](std::string_view host) { return loginFor(*s, host); };
  // The same proxy decision as for HTTP: FTP never goes around a proxy.
  c.Options.Proxy = [net = m.net()](const std::string& url) { return net->proxyFor(url); };
  auto src = ftpSource::make(std::move(c));
  if (!src) return src.error();
  return std::unique_ptr<source::source>(std::move(*src));
}

}  // namespace

runTimes Manager::runTimesOf() const {
  return runTimes{opts_.RetryBase, opts_.ConnectTimeout, opts_.IdleTimeout, opts_.ToolSilence};
}

base::Result<std::shared_ptr<runner>> Manager::newRunnerLocked(const itemPtr& it) {
  auto snap = settings();
  const Download& d = it->d;
  auto host = std::make_shared<itemHost>(shared_from_this(), it);
  std::shared_ptr<runner> made;
  std::unique_ptr<source::source> src;
  if (d.Kind == kind::HTTP) {
    src = httpSourceForLocked(*this, *it, *snap);
  } else if (d.Kind == kind::HLS) {
    auto http = httpSourceForLocked(*this, *it, *snap);
    made = std::make_shared<hlsRunner>(host, http->cfg(), hlsRunner::configFor(snap.get(), runTimesOf(), d));
  } else if (d.Kind == kind::YtDlp) {
    made = std::make_shared<ytRunner>(host, runTimesOf());
  } else if (d.Kind == kind::FTP) {
    auto f = ftpSourceForLocked(*this, *it, snap);
    if (!f) return f.error();
    src = std::move(*f);
  } else {
    return Error::make("unknown download type");
  }
  if (!made) {
    auto cfg = segRunner::configFor(snap.get(), runTimesOf(), d);
    cfg.Budget = budget();
    made = std::make_shared<segRunner>(host, std::move(src), std::move(cfg));
  }
  host->bind(made.get());
  return made;
}

Error Manager::startItem(const itemPtr& it, std::string_view reason) {
  std::shared_ptr<runner> r;
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrShuttingDown;
    auto f = items_.find(it->d.ID);
    if (f == items_.end() || f->second != it) return ErrNotFound;
    if (it->run) return {};
    Download& d = it->d;
    if (reason == "user") {
      if (d.Status == status::Completed) return Error::make("this download is already complete");
    } else if (reason == "queue") {
      if (d.Status != status::Queued) return {};
    } else if (reason == "retry") {
      if (d.Status != status::Error || d.RetryAt == 0) return {};
    } else if (reason == "resume") {
      if (d.Status != status::Paused || !d.WasActive) return {};
    }
    auto made = newRunnerLocked(it);
    if (!made) {
      d.Status = std::string(status::Error);
      setErrorFields(d, made.error());
      d.RetryAt = 0;
      bumpLocked(*it);
      // Outside the lock below.
    } else {
      r = *made;
      it->run = r;
      it->stopIntent.clear();
      d.Status = std::string(status::Connecting);
      d.Err.clear();
      d.ErrCode.clear();
      d.LastTry = nowMs();
      d.RetryAt = d.NotBefore = 0;
      d.WasActive = false;
      if (reason == "user") {
        d.Retries = 0;
        d.QueueSkip = false;
      }
      it->runStart = std::chrono::steady_clock::now();
      it->meter.Reset();
      it->speed = 0;
      it->conns = 0;
      it->lastDone = d.Done;
      bumpLocked(*it);
    }
    if (!made) {
      Error e = made.error();
      dirty();
      return e;
    }
  }
  // The run owns a reference to itself and to the manager for as long as it
  // works, so a run left behind at close never touches freed memory.
  try {
    r->launch(r);
  } catch (const std::system_error& e) {
    // No thread to be had: a passing shortage, retried like a failed run.
    finishRun(it, r.get(), false,
              makeSrcErr(code::Internal, std::string("cannot start the download: ") + e.what(), false), false,
              "");
    r->doneChan().signal();
  }
  dirty();
  return {};
}

}  // namespace vtl::manager
