// The browser extension's endpoints: pairing (at once for the program's own
// extension, else by the user's consent in the interface), the configuration
// with the version report, taking over browser downloads, and the calls that
// open the program's dialogs in the browser.
//
// Locking: the server lock guards pairing_, denied_, extOld_, extOldTold_
// and pairShown_ only; manager calls, window opening and the watch of a
// captured download happen with it released.
#include <set>

#include "internal/api/routes.hpp"
#include "internal/base/version.hpp"
#include "internal/hls/hls_probe.hpp"
#include "internal/manager/manager.hpp"
#include "internal/model/batch.hpp"
#include "internal/model/config.hpp"
#include "internal/plat/plat.hpp"
#include "internal/plat/plat_unix.hpp"
#include "internal/tools/tools_install.hpp"
#include "extension/embed.hpp"

namespace vtl::api {

using base::Error;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxPairText = 80;
constexpr std::size_t kMaxSecretText = 128;
constexpr std::size_t kMaxWaiting = 5;
constexpr std::size_t kMaxOldOrigins = 32;
constexpr std::size_t kMaxVersionText = 32;
constexpr std::size_t kMaxMediaItems = 40;
constexpr std::size_t kMaxPageURL = 4096;
constexpr auto kDeniedFor = 600s;
constexpr auto kOldGrace = 120s;  // time a self-updating extension gets to reload itself
constexpr auto kOldTTL = 150s;    // an outdated report is forgotten after this
constexpr auto kOldTellEvery = 60s;
constexpr auto kPairShowEvery = 15s;  // a window being opened polls only after a moment
constexpr auto kCaptureWatch = 12s;
constexpr auto kCaptureEvery = 40ms;
constexpr auto kMediaProbeLimit = 12s;

std::int64_t unixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool webAddress(const std::string& u) {
  std::string l = lower(u);
  return startsWith(l, "http://") || startsWith(l, "https://");
}

// URL-safe base64 without padding.
std::string base64URL(std::string_view bytes) {
  std::string s = plat::base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (auto& ch : s) {
    if (ch == '+') ch = '-';
    else if (ch == '/') ch = '_';
  }
  return s;
}

// The extension IDs that pair without asking: the one the browsers derive
// from the key in the built-in extension's manifest.
bool knownExtensionID(const std::string& id) {
  const std::string& own = extension::BuiltInID();
  return !own.empty() && id == own;
}

// The request of an extension download as the manager takes it.
manager::AddRequest extAddRequest(const Json& b) {
  manager::AddRequest r;
  base::readField(b, "url", r.URL);
  // The name a link asked for with its download attribute (the browser's
  // "filename" is only a hint otherwise).
  base::readField(b, "fileName", r.FileName);
  base::readField(b, "referrer", r.Referer);
  base::readField(b, "userAgent", r.UserAgent);
  base::readField(b, "cookie", r.Cookie);
  base::readField(b, "pageTitle", r.Title);
  base::readField(b, "pageUrl", r.PageURL);
  base::readField(b, "size", r.SizeHint);
  base::readField(b, "mime", r.MimeHint);
  base::readField(b, "variant", r.Variant);
  base::readField(b, "audioUrl", r.AudioURL);
  base::readField(b, "label", r.Label);
  base::readField(b, "format", r.Format);
  base::readField(b, "audioOnly", r.AudioOnly);
  r.Pending = true;
  r.Start = false;
  return r;
}

// Stream qualities of one media item (an HLS playlist or a DASH manifest):
// its variants, its sound tracks and whether it is live, or the probe's error.
void probeMediaItem(manager::Manager& m, const base::Ctx& ctx, Json& item, const std::string& kind,
                    const std::string& referrer, const std::string& ua, const std::string& cookie) {
  model::ProbeRequest req;
  base::readField(item, "url", req.URL);
  req.Kind = kind;
  req.Referer = referrer;
  req.UserAgent = ua;
  req.Cookie = cookie;
  auto r = m.Probe(ctx, req);
  if (!r) {
    item["error"] = r.error().message();
    return;
  }
  Json j = base::parseJson(model::probeResultToJson(*r));
  item["variants"] = j.value("variants", Json::array());
  if (j.contains("audios")) item["audios"] = j["audios"];
  item["live"] = r->Live;
}

// The helper tools as the extension learns them (whether yt-dlp is there).
Json toolsJson(manager::Manager& m) { return base::parseJson(tools::toolsToJson(m.toolbox()->list())); }

}  // namespace

// ---------------------------------------------------------------- shared helpers (tested on their own)

std::string extensionID(std::string_view origin) {
  auto at = origin.find("://");
  if (at == std::string_view::npos) return "";
  std::string_view rest = origin.substr(at + 3);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return std::string(rest);
}

bool isHTML(std::string_view contentType) {
  std::string t = lower(std::string(contentType));
  return startsWith(t, "text/html") || startsWith(t, "application/xhtml");
}

// ---------------------------------------------------------------- state answer parts

bool handlers::extOutdated(Server& s) {
  auto t = s.now();
  bool any = false;
  std::lock_guard lk(s.mu_);
  for (auto it = s.extOld_.begin(); it != s.extOld_.end();) {
    if (t - it->second.last > kOldTTL) {
      it = s.extOld_.erase(it);
      continue;
    }
    // A self-updating extension first gets the time to reload itself.
    if (!it->second.selfUpdates || t - it->second.first > kOldGrace) any = true;
    ++it;
  }
  return any;
}

Json handlers::pairingJson(Server& s) {
  Json out = Json::array();
  std::lock_guard lk(s.mu_);
  for (const auto& [origin, p] : s.pairing_)
    out.push_back(Json{{"origin", p.origin}, {"name", p.name}, {"browser", p.browser}, {"since", p.since}});
  return out;
}

// ---------------------------------------------------------------- pairing

namespace {

// The key of a hello that asks for the user's consent: 64 lower-case
// hexadecimal characters the extension drew at random.
bool pairingKey(const std::string& k) {
  if (k.size() != 64) return false;
  for (char ch : k)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

}  // namespace

Reply handlers::hExtHello(Call& c) {
  const std::string origin = c.req.header("Origin");
  // A second line only: on an address every user of the machine shares,
  // anyone can send any Origin. The secret or the user's consent decides.
  if (!isExtensionOrigin(origin)) return newHTTPError(403, "only browser extensions can pair");
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  std::string name, browser, secret, key;
  base::readField(body, "name", name);
  base::readField(body, "browser", browser);
  base::readField(body, "secret", secret);
  base::readField(body, "key", key);
  if (name.size() > kMaxPairText || browser.size() > kMaxPairText || secret.size() > kMaxSecretText ||
      key.size() > kMaxSecretText)
    return newHTTPError(400, "invalid request");
  manager::Manager& m = *c.s.m_;
  auto ok = [](const std::string& token) { return Json{{"status", "ok"}, {"token", token}, {"version", kVersion}}; };

  if (!secret.empty()) {
    if (c.s.pairTag_.empty() || !tokenEqual(secret, c.s.opts_.PairSecret)) {
      c.s.logf("pairing: %s presented a pairing secret that does not match", origin.c_str());
      return newHTTPError(401, "the pairing secret does not match: load the extension from the folder this VTL wrote");
    }
    model::ExtToken proof;
    proof.Name = name;
    proof.Browser = browser;
    proof.Via = model::kViaSecret;
    proof.SecretTag = c.s.pairTag_;
    return ok(m.ExtTokenFor(origin, proof));
  }
  // The program's own extension always finds the secret in its folder; one
  // without it is a copy that lost the file or someone posing as it, and is
  // never put to the user as the program's own.
  if (startsWith(origin, "chrome-extension://") && knownExtensionID(extensionID(origin)))
    return newHTTPError(401, "the extension must present the pairing secret of its folder");
  if (!pairingKey(key))
    return newHTTPError(401, "pairing needs the secret of the extension folder, or a key for the user to allow");
  const std::string keyHash = sha256Hex(key);
  // Allowed before: only the hello with the same key gets the token back.
  if (std::string token = m.ExtTokenByKey(origin, keyHash); !token.empty()) return ok(token);

  auto t = c.s.now();
  bool showWindow = false;
  {
    std::lock_guard lk(c.s.mu_);
    for (auto it = c.s.denied_.begin(); it != c.s.denied_.end();) {
      if (t - it->second >= kDeniedFor) it = c.s.denied_.erase(it);
      else ++it;
    }
    if (c.s.denied_.count(origin)) return Json{{"status", "denied"}};
    // A request already waiting stays the one of its first key: a second
    // caller claiming the same origin cannot take over the user's answer.
    if (!c.s.pairing_.count(origin)) {
      if (c.s.pairing_.size() >= kMaxWaiting) return Json{{"status", "busy"}};
      c.s.pairing_[origin] = pairReq{origin, name, browser, unixMs(t), keyHash};
    }
    if (!c.s.pairShown_ || t - *c.s.pairShown_ >= kPairShowEvery || t < *c.s.pairShown_) {
      c.s.pairShown_ = t;
      showWindow = true;
    }
  }
  // The user must see the question: without a main window, one is opened.
  if (showWindow && !c.s.uiAlive()) c.s.ShowMain();
  return Json{{"status", "pending"}};
}

Reply handlers::hPairDecide(Call& c) {
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  std::string origin;
  bool allow = false;
  base::readField(body, "origin", origin);
  base::readField(body, "allow", allow);
  std::optional<pairReq> waiting;
  {
    std::lock_guard lk(c.s.mu_);
    if (auto it = c.s.pairing_.find(origin); it != c.s.pairing_.end()) {
      waiting = it->second;
      c.s.pairing_.erase(it);
      if (!allow) c.s.denied_[origin] = c.s.now();
    }
  }
  // Answered in another window already: that answer stands, and this one
  // records nothing (a stray Deny must not block the extension later).
  if (!waiting) return newHTTPError(409, "this pairing question was already answered", "pairdone");
  if (allow) {
    model::ExtToken proof;
    proof.Name = waiting->name;
    proof.Browser = waiting->browser;
    proof.Via = model::kViaConsent;
    proof.KeyHash = waiting->keyHash;
    c.s.m_->ExtTokenFor(origin, proof);
  }
  return Json();
}

Reply handlers::hPairRevoke(Call& c) {
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  std::string origin;
  base::readField(body, "origin", origin);
  if (auto err = c.s.m_->ExtRevoke(origin)) return err;
  return Json();
}

// ---------------------------------------------------------------- configuration and version report

bool handlers::noteExtVersion(Server& s, const std::string& origin, const std::string& v, const std::string& was) {
  if (origin.empty() || v.size() > kMaxVersionText) return false;
  auto t = s.now();
  std::lock_guard lk(s.mu_);
  if (!v.empty() && !base::olderVersion(v, kVersion)) {
    if (!was.empty()) s.extOld_.erase(origin);
    return false;
  }
  // Outdated; an empty version is an extension too old to report one.
  auto it = s.extOld_.find(origin);
  if (it == s.extOld_.end() || t - it->second.last > kOldTTL) {
    if (it == s.extOld_.end() && s.extOld_.size() >= kMaxOldOrigins) return false;
    oldExt fresh;
    fresh.first = t;
    it = s.extOld_.insert_or_assign(origin, fresh).first;
  }
  it->second.last = t;
  it->second.selfUpdates = !v.empty();
  if (!s.opts_.OldExtension || (s.extOldTold_ && t - *s.extOldTold_ <= kOldTellEvery)) return false;
  s.extOldTold_ = t;
  return true;
}

Reply handlers::hExtConfig(Call& c) {
  const std::string token = c.req.header("X-VTL-Token");
  // A call with the interface token comes from no extension and reports nothing.
  std::string origin =
      tokenEqual(token, c.s.m_->UIToken()) ? std::string() : c.s.m_->ExtTokenOrigin(token, c.s.pairTag_);
  // Rewriting the extension folder must not hold up the answer.
  if (noteExtVersion(c.s, origin, c.req.param("v"), c.req.param("was"))) c.s.later(0ms, c.s.opts_.OldExtension);

  auto st = c.s.m_->settings();
  const model::CaptureCfg& cap = st->Capture;
  return Json{{"version", kVersion},
              {"enabled", cap.Enabled},
              {"exts", cap.Exts.value_or(model::defaultCaptureExts())},
              {"minKB", cap.MinKB},
              {"media", cap.Media},
              {"dialog", cap.Dialog},
              {"skipHosts", cap.SkipHosts},
              {"language", c.s.language()}};
}

// ---------------------------------------------------------------- downloads

// The answer to an added download: confirmed at once with the manager's
// defaults, or left pending for the add dialog that the extension opens.
Reply handlers::afterExtAdd(Call& c, const std::string& id, bool noDialog) {
  if (noDialog) {
    if (auto err = c.s.m_->Confirm(id, manager::ConfirmRequest{}))
      c.s.logf("confirm %s: %s", id.c_str(), err.message().c_str());
    return Json{{"ok", true}, {"id", id}, {"dialog", false}};
  }
  auto scope = std::make_shared<windowScope>();
  scope->kind = "add";
  scope->ids.insert(id);
  if (auto v = c.s.m_->ViewOf(id)) scope->urls.push_back(v->d.URL);
  return Json{{"ok", true}, {"id", id}, {"dialog", true}, {"dialogUrl", c.s.DialogURL("dlg/add/" + id, scope)}};
}

namespace {

Json refused(const std::string& reason) { return Json{{"ok", false}, {"reason", reason}}; }

}  // namespace

Reply handlers::hExtCapture(Call& c) {
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  manager::Manager& m = *c.s.m_;
  if (!m.settings()->Capture.Enabled) return refused("disabled");

  // The manager decides the kind; the program proves it can fetch the file
  // by actually starting it.
  manager::AddRequest r = extAddRequest(body);
  r.Kind.clear();
  auto added = m.Add(r);
  if (!added) return refused(added.error().message());
  const std::string id = added->d.ID;
  const std::int64_t browserSize = r.SizeHint;
  const bool browserSawHTML = isHTML(r.MimeHint);
  bool noDialog = false;
  base::readField(body, "noDialog", noDialog);

  const auto limit = c.s.opts_.CaptureWatch.count() > 0 ? c.s.opts_.CaptureWatch
                                                         : std::chrono::milliseconds(kCaptureWatch);
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string reason;
  for (;;) {
    if (c.ctx->done()) {
      // The browser gave up on its request: it keeps its own download.
      m.Remove(id, true);
      return refused("canceled");
    }
    auto v = m.ViewOf(id);
    if (!v) return refused("removed");
    const model::Download& d = v->d;
    if (d.Status == model::status::Downloading || d.Status == model::status::Finishing ||
        d.Status == model::status::Completed) {
      if (d.Kind == model::kind::HTTP) {
        if (isHTML(d.ContentType) && !browserSawHTML) reason = "the server answered with a web page (login needed?)";
        else if (browserSize > 0 && d.Size > 0 && browserSize != d.Size) reason = "the server offers a different file to VTL";
      }
      break;
    }
    if (d.Status == model::status::Error || d.Status == model::status::Paused) {
      reason = "VTL could not open this download: " + d.Err;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      reason = "timeout";
      break;
    }
    c.ctx->sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(kCaptureEvery));
  }
  if (!reason.empty()) {
    // No trace stays in the list; the browser downloads the file itself.
    m.Remove(id, true);
    return refused(reason);
  }
  return afterExtAdd(c, id, noDialog || !m.settings()->Capture.Dialog);
}

Reply handlers::hExtAdd(Call& c) {
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  manager::AddRequest r = extAddRequest(body);
  std::string kind;
  base::readField(body, "kind", kind);
  r.Kind = (kind == model::kind::HLS || kind == model::kind::DASH || kind == model::kind::YtDlp) ? kind : "";
  bool noDialog = false;
  base::readField(body, "noDialog", noDialog);
  auto added = c.s.m_->Add(r);
  if (!added) return added.error();
  return afterExtAdd(c, added->d.ID, noDialog);
}

Reply handlers::hExtLinks(Call& c) {
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  std::vector<std::string> urls;
  base::readField(body, "urls", urls);
  batchInfo b;
  std::set<std::string> seen;
  for (const auto& raw : urls) {
    std::string u = plat::trimSpace(raw);
    if (u.empty() || seen.count(u)) continue;
    std::string l = lower(u);
    if (!(startsWith(l, "http://") || startsWith(l, "https://") || startsWith(l, "ftp://"))) continue;
    seen.insert(u);
    b.URLs.push_back(u);
    if (b.URLs.size() >= static_cast<size_t>(model::kBatchLimit)) break;
  }
  if (b.URLs.empty()) return newHTTPError(400, "no downloadable links on this page");
  base::readField(body, "referrer", b.Referrer);
  base::readField(body, "cookie", b.Cookie);
  base::readField(body, "userAgent", b.UA);
  base::readField(body, "pageTitle", b.Title);
  base::readField(body, "pageUrl", b.PageURL);
  std::string id = c.s.putBatch(std::move(b));
  auto scope = std::make_shared<windowScope>();
  scope->kind = "batch";
  scope->batch = id;
  return Json{{"ok", true}, {"dialogUrl", c.s.DialogURL("dlg/batch/" + id, scope)}};
}

Reply handlers::hExtMedia(Call& c) {
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  std::string referrer, ua, cookie;
  base::readField(body, "referrer", referrer);
  base::readField(body, "userAgent", ua);
  base::readField(body, "cookie", cookie);
  Json items = Json::array();
  if (auto it = body.find("items"); it != body.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (items.size() >= kMaxMediaItems) break;
      if (item.is_object()) items.push_back(item);
    }
  }
  // One time limit for all probes together, also ended by the request going away.
  auto limit = base::Context::withTimeout(c.ctx, std::chrono::duration_cast<std::chrono::milliseconds>(kMediaProbeLimit));
  for (auto& item : items) {
    std::string type;
    base::readField(item, "type", type);
    if (type == "hls" || type == "dash") probeMediaItem(*c.s.m_, limit, item, type, referrer, ua, cookie);
  }
  return Json{{"items", items}, {"tools", toolsJson(*c.s.m_)}};
}

Reply handlers::hExtVideo(Call& c) {
  Json body;
  if (auto err = bodyObject(c, body)) return err;
  std::string page, alt;
  base::readField(body, "pageUrl", page);
  base::readField(body, "altUrl", alt);
  page = plat::trimSpace(page);
  alt = plat::trimSpace(alt);
  if (page.size() > kMaxPageURL || !webAddress(page)) return newHTTPError(400, "this page has no web address");
  auto scope = std::make_shared<windowScope>();
  scope->kind = "video";
  scope->urls.push_back(page);
  std::string route = "dlg/video/" + base64URL(page);
  if (!alt.empty() && alt != page && alt.size() <= kMaxPageURL && webAddress(alt)) {
    route += "/" + base64URL(alt);
    scope->urls.push_back(alt);
  }
  return Json{{"ok", true}, {"dialogUrl", c.s.DialogURL(route, scope)}};
}

Reply handlers::hExtShow(Call& c) {
  c.s.ShowMain();
  return Json();
}

}  // namespace vtl::api
