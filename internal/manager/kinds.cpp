/*
 * Puts everything that differs between kinds of download into one table of plain function
 * pointers, and picks a row of it by name, probe name, scheme or address. Each lookup scans the
 * rows in order and returns the first match as a pointer into the table, or null or an error when
 * none fits. A caller then goes through the row: setUp shapes the record, and newRunner builds the
 * run. The run builders read the item without locking, so the manager's lock must be held already;
 * each joins the item to its runner through an itemHost.
 */
#include "internal/manager/kinds.hpp"

#include "internal/base/httptext.hpp"
#include "internal/engine/segrun.hpp"
#include "internal/hls/hls_probe.hpp"
#include "internal/hls/hls_runner.hpp"
#include "internal/manager/manager.hpp"
#include "internal/manager/run_host.hpp"
#include "internal/model/filename.hpp"
#include "internal/source/ftp.hpp"
#include "internal/source/httpsrc.hpp"
#include "internal/torrent/meta.hpp"
#include "internal/torrent/record.hpp"
#include "internal/torrent/runner.hpp"
#include "internal/ytdlp/ytdlp.hpp"
#include "internal/ytdlp/ytdlp_runner.hpp"

namespace vtl::manager {

using base::Error;
using model::Download;
using model::HLSInfo;
using model::SanitizeFileName;
using model::Settings;
using model::YTInfo;
using net::urlParts;
using engine::looksGeneric;
using engine::runner;
using engine::segRunner;

namespace {

// The result includes the dot: "x.tar.gz" gives ".gz". A dot before the last slash belongs to a
// folder, so "a.b/c" gives an empty string.
std::string extOf(const std::string& name) {
  auto dot = name.find_last_of('.');
  auto slash = name.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return name.substr(dot);
}

// A name that is all extension, such as ".mp4", comes out empty; hlsSetUp checks for that.
std::string withoutExt(const std::string& name) { return name.substr(0, name.size() - extOf(name).size()); }

std::string hostOf(const std::string& url) {
  auto u = net::parseURL(url);
  return u ? u->Host : std::string();
}

// ---- the sources and runners ----

std::unique_ptr<source::httpSource> httpSourceForLocked(Manager& m, const item& it, const Settings& s) {
  // Reads the item's record and password directly, hence the lock the name asks for.
  const Download& d = it.d;
  source::httpSource::config c;
  c.Client = m.net()->newClient();
  c.URL = d.URL;
  c.Referer = d.Referer;
  c.UA = !d.UserAgent.empty() ? d.UserAgent : s.UserAgent;
  if (d.Headers) c.Headers = *d.Headers;
  // User and password are taken as a pair from one place. A login saved for the site is looked up
  // only when the record names no user, so the two never mix.
  if (!d.User.empty()) {
    c.User = d.User;
    c.Pass = it.pass;
  } else if (auto u = net::parseURL(d.URL)) {
    auto login = model::loginFor(s, u->Host);
    if (login.found) {
      c.User = login.user;
      c.Pass = login.pass;
    }
  }
  return std::make_unique<source::httpSource>(std::move(c));
}

base::Result<std::shared_ptr<runner>> segmentedRun(Manager& m, const std::shared_ptr<item>& it,
                                                   std::unique_ptr<source::source> src) {
  auto snap = m.settings();
  auto host = std::make_shared<itemHost>(m.shared_from_this(), it);
  auto cfg = segRunner::configFor(snap.get(), m.runTimesOf(), it->d);
  // The manager's one connection budget goes into every segmented run, so HTTP and FTP downloads
  // draw on the same slots.
  cfg.Budget = m.budget();
  auto run = std::make_shared<segRunner>(host, std::move(src), std::move(cfg));
  // The runner needs its host at construction, so the link back can only be made afterwards, and
  // before the run is handed out. The runner shares ownership of the host; the host is given just
  // a plain pointer.
  host->bind(run.get());
  return std::shared_ptr<runner>(run);
}

base::Result<std::shared_ptr<runner>> httpRun(Manager& m, const std::shared_ptr<item>& it) {
  return segmentedRun(m, it, httpSourceForLocked(m, *it, *m.settings()));
}

base::Result<std::shared_ptr<runner>> ftpRun(Manager& m, const std::shared_ptr<item>& it) {
  auto snap = m.settings();
  source::ftpSourceConfig c;
  c.URL = it->d.URL;
  c.User = it->d.User;
  c.Pass = it->pass;
  // The lambda holds the settings snapshot itself, which keeps it alive as long as the source may
  // ask. A login changed in the settings later reaches the next run, not this one.
  c.SiteLogin = [snap](std::string_view host) { return model::loginFor(*snap, host); };
  // The same proxy decision as for HTTP: FTP never goes around a proxy.
  c.Options.Proxy = [net = m.net()](const std::string& url) { return net->proxyFor(url); };
  auto src = source::ftpSource::make(std::move(c));
  if (!src) return src.error();
  return segmentedRun(m, it, std::move(*src));
}

base::Result<std::shared_ptr<runner>> hlsRun(Manager& m, const std::shared_ptr<item>& it) {
  auto snap = m.settings();
  auto host = std::make_shared<itemHost>(m.shared_from_this(), it);
  // The source is built only for its configuration, which the runner takes over. The HLS and DASH
  // rows both come here; nothing in this function tells them apart, as the record goes to
  // configFor.
  auto http = httpSourceForLocked(m, *it, *snap);
  auto run = std::make_shared<hls::hlsRunner>(host, http->cfg(),
                                              hls::hlsRunner::configFor(snap.get(), m.runTimesOf(), it->d));
  host->bind(run.get());
  return std::shared_ptr<runner>(run);
}

base::Result<std::shared_ptr<runner>> ytdlpRun(Manager& m, const std::shared_ptr<item>& it) {
  auto host = std::make_shared<itemHost>(m.shared_from_this(), it);
  auto run = std::make_shared<ytdlp::ytRunner>(host, m.runTimesOf());
  host->bind(run.get());
  return std::shared_ptr<runner>(run);
}

base::Result<std::shared_ptr<runner>> torrentRun(Manager& m, const std::shared_ptr<item>& it) {
  auto host = std::make_shared<itemHost>(m.shared_from_this(), it);
  torrent::runConfig c;
  c.DataDir = m.DataDir();
  // A callback rather than the session, because the manager creates the session on first request
  // and this code runs under the manager's lock. It can return null once the manager has closed
  // its torrents.
  c.Session = [mgr = m.shared_from_this()] { return mgr->torrents(); };
  c.Http = httpSourceForLocked(m, *it, *m.settings())->cfg();
  c.Proxy = [net = m.net()](const std::string& url) { return net->proxyFor(url); };
  auto run = std::make_shared<torrent::torrentRunner>(host, std::move(c), m.runTimesOf());
  host->bind(run.get());
  return std::shared_ptr<runner>(run);
}

// ---- the records ----

void plainSetUp(Download& d, const Settings&, const AddRequest*) {
  // A record that changes kind must not keep the details of its former one.
  d.HLS.reset();
  d.YT.reset();
  d.BT.reset();
}

void hlsSetUp(Download& d, const Settings& s, const AddRequest* req) {
  d.YT.reset();
  d.BT.reset();
  if (req) {
    d.HLS = HLSInfo{req->Variant, req->AudioURL, req->Label, 0, 0, s.HLSToMP4};
    // On an add the extension is replaced even in a locked name: "talk.m3u8" becomes "talk.mp4".
    // Only the fallback to the host name below respects the lock.
    d.FileName = SanitizeFileName(withoutExt(d.FileName) + ".mp4");
    if (!d.NameLocked && d.Title.empty() && looksGeneric(d.FileName))
      d.FileName = SanitizeFileName(hostOf(d.URL) + " video.mp4");
    return;
  }
  // Found to be a stream, or changed into one: an MP4 of its title.
  if (!d.HLS) {
    // Stream details already in the record stay, including their MP4 choice; the setting counts
    // only when there are none.
    d.HLS = HLSInfo{};
    d.HLS->ToMP4 = s.HLSToMP4;
  }
  if (!d.NameLocked) {
    std::string base = withoutExt(d.FileName);
    // The extension is cut before the title steps in, so a title such as "Part 1.5" keeps its dot
    // and becomes "Part 1.5.mp4". Without a title, example.com gives "example.com video.mp4".
    if (looksGeneric(d.FileName) || base.empty()) base = !d.Title.empty() ? d.Title : hostOf(d.URL) + " video";
    d.FileName = SanitizeFileName(base + ".mp4");
  }
}

void ytdlpSetUp(Download& d, const Settings&, const AddRequest* req) {
  d.HLS.reset();
  d.BT.reset();
  if (req) {
    d.YT = YTInfo{req->Format, req->Label, req->AudioOnly};
    if (!d.NameLocked) d.FileName = ytdlp::videoBaseName(d.Title, hostOf(d.URL));
    return;
  }
  // Outside an add the name is left alone and an earlier format choice survives.
  if (!d.YT) d.YT = YTInfo{};
}

bool claimsPlaylist(const urlParts& u) { return base::httptext::endsWith(base::httptext::lower(u.Path), ".m3u8"); }
bool claimsManifest(const urlParts& u) { return base::httptext::endsWith(base::httptext::lower(u.Path), ".mpd"); }

void torrentSetUp(Download& d, const Settings&, const AddRequest* req) { torrent::setUpRecord(d, req != nullptr); }

bool claimsTorrent(const urlParts& u) { return base::httptext::endsWith(base::httptext::lower(u.Path), ".torrent"); }

base::Error torrentPrepare(const std::string& dataDir, Download& d, const AddRequest& req) {
  // Most adds bring no file; that is success, not an error.
  if (req.TorrentFile.empty()) return {};
  return torrent::keepTorrentFile(dataDir, d, req.TorrentFile);
}

}  // namespace

const std::vector<kindEntry>& kinds() {
  // Built once, on the first call, and never changed, so pointers to its rows stay valid for the
  // rest of the program. Fields a row leaves out keep the defaults of kindEntry: the HTTP and FTP
  // rows are thus not askable and store as "part".
  static const std::vector<kindEntry> table = {
      {.name = model::kind::HTTP, .schemes = {"http", "https"}, .setUp = plainSetUp, .newRunner = httpRun},
      {.name = model::kind::FTP, .schemes = {"ftp"}, .setUp = plainSetUp, .newRunner = ftpRun},
      {.name = model::kind::HLS,
       .schemes = {"http", "https"},
       .askable = true,
       .media = true,
       .storage = "job",
       .playlist = true,
       .probeName = "hls",
       .claims = claimsPlaylist,
       .setUp = hlsSetUp,
       .probe = hls::probeHLS,
       .newRunner = hlsRun},
      {.name = model::kind::DASH,
       .schemes = {"http", "https"},
       .askable = true,
       .media = true,
       .storage = "job",
       .playlist = true,
       .probeName = "dash",
       .claims = claimsManifest,
       .setUp = hlsSetUp,
       .probe = hls::probeDASH,
       .newRunner = hlsRun},
      {.name = model::kind::YtDlp,
       .schemes = {"http", "https"},
       .askable = true,
       .media = true,
       .storage = "job",
       .probeName = "video",
       .setUp = ytdlpSetUp,
       .probe = ytdlp::probeVideo,
       .newRunner = ytdlpRun},
      // Over http(s) an add asks for it (the probe found a .torrent), or a
      // run finds the address serves one.
      {.name = model::kind::Torrent,
       .schemes = {"magnet", "http", "https"},
       .askable = true,
       .storage = "job",
       .claims = claimsTorrent,
       .ownsAddress = torrent::isMagnet,
       .checkAddress = torrent::checkMagnet,
       .setUp = torrentSetUp,
       .prepare = torrentPrepare,
       .forget = torrent::forgetRecord,
       .filesOf = torrent::filesOfRecord,
       .newRunner = torrentRun},
  };
  return table;
}

const kindEntry* kindNamed(std::string_view name) {
  for (const auto& k : kinds())
    if (k.name == name) return &k;
  return nullptr;
}

const kindEntry* kindOwning(std::string_view url) {
  for (const auto& k : kinds())
    if (k.ownsAddress && k.ownsAddress(url)) return &k;
  return nullptr;
}

const kindEntry* kindForProbe(std::string_view probeName) {
  // Rows without a probe have an empty probe name; without the first test an empty request would
  // match the HTTP row.
  for (const auto& k : kinds())
    if (!k.probeName.empty() && k.probeName == probeName) return &k;
  return nullptr;
}

namespace {

bool runsOver(const kindEntry& k, std::string_view scheme) {
  for (auto s : k.schemes)
    if (s == scheme) return true;
  return false;
}

// The kind a scheme gives when nothing else decides; a scheme that only one
// kind an add may ask for runs over (magnet:) is that kind's.
const kindEntry* plainOf(std::string_view scheme) {
  // Five rows run over https, but only HTTP is not askable, so it wins whatever the order. For
  // "magnet" this pass finds nothing and the second one gives the torrent row.
  for (const auto& k : kinds())
    if (!k.askable && runsOver(k, scheme)) return &k;
  for (const auto& k : kinds())
    if (runsOver(k, scheme)) return &k;
  return nullptr;
}

// The kind the address claims, else the plain kind of its scheme.
const kindEntry* byAddress(const urlParts& u) {
  for (const auto& k : kinds())
    if (k.claims && runsOver(k, u.Scheme) && k.claims(u)) return &k;
  return plainOf(u.Scheme);
}

Error unsupported(const urlParts& u) {
  return Error::make("addresses starting with \"" + u.Scheme + "://\" are not supported");
}

}  // namespace

base::Result<const kindEntry*> kindForAdd(const urlParts& u, std::string_view asked) {
  // A wish that cannot be met is dropped, not refused: "hls" asked for an ftp address gives FTP.
  // What the address claims is not consulted, so an .m3u8 address added without a wish starts as
  // HTTP.
  if (const kindEntry* k = kindNamed(asked); k && k->askable && runsOver(*k, u.Scheme)) return k;
  if (const kindEntry* k = plainOf(u.Scheme)) return k;
  return unsupported(u);
}

base::Result<const kindEntry*> kindForChange(std::string_view old, const urlParts& u) {
  // An address that says what it is (an .m3u8 playlist, an .mpd manifest)
  // decides; else a stream stays a stream of its kind.
  for (const auto& c : kinds())
    if (c.claims && runsOver(c, u.Scheme) && c.claims(u)) return &c;
  // Only media kinds are kept: an HLS download moved to an https page stays HLS, while a torrent
  // moved there becomes HTTP. An HLS download moved to an ftp address becomes FTP, since its row
  // does not run over that scheme.
  const kindEntry* k = kindNamed(old);
  if (k && k->media && runsOver(*k, u.Scheme)) return k;
  // No row claims the address by now, so this yields the plain kind of the scheme, or null for an
  // unknown one.
  if (const kindEntry* by = byAddress(u)) return by;
  return unsupported(u);
}

}  // namespace vtl::manager
