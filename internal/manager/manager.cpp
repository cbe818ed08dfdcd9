#include "internal/manager/manager.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "internal/base/json.hpp"
#include "internal/net/connbudget.hpp"
#include "internal/net/net.hpp"
#include "internal/plat/desktop.hpp"
#include "internal/plat/files.hpp"
#include "internal/plat/plat.hpp"
#include "internal/tools/tools_install.hpp"
#include "internal/torrent/session.hpp"

namespace vtl::manager {

using namespace std::chrono_literals;
using base::Error;
using base::Json;
using plat::makeDirs;
namespace status = model::status;
using model::Download;
using model::HeaderMap;
using model::Settings;
using model::loadConfig;
using net::connBudget;
using net::netOptions;
using net::netState;
using net::proxySettings;
using engine::runner;
using tools::toolBox;
using tools::toolEnv;

const Error ErrNotFound = Error::sentinel("download not found");
const Error ErrShuttingDown = Error::sentinel("the program is shutting down");
const Error ErrNotPending = Error::sentinel("the download is no longer waiting for confirmation");
const Error ErrBadProxy = Error::sentinel(
    "the proxy address cannot be read; give it as host:port or scheme://host:port (http, https, socks4, socks5)");
const Error ErrUnsafeProgram =
    Error::sentinel("only a program of yours or of the system, which no other user can change, may be named here");

std::string eventToJson(const Event& e) {
  Json j = Json::object();
  j["type"] = e.Type;
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  put("id", e.ID);
  put("name", e.Name);
  put("path", e.Path);
  put("queue", e.Queue);
  put("action", e.Action);
  put("error", e.Error);
  return base::dumpJson(j);
}

Manager::Manager(Options opts) : opts_(std::move(opts)) {}

Manager::~Manager() {
  Close();
  if (journalFd_ >= 0) ::close(journalFd_);
}

base::Result<std::shared_ptr<Manager>> Manager::NewManager(Options opts) {
  std::string dir = opts.DataDir.empty() ? plat::DataDir() : opts.DataDir;
  if (auto e = makeDirs(dir, 0700)) return Error::wrap("cannot create the data folder " + dir, e);

  auto cfg = loadConfig(dir);
  if (!cfg) return cfg.error();

  if (opts.RetryBase <= 0ms) opts.RetryBase = 500ms;
  if (opts.ConnectTimeout <= 0ms) opts.ConnectTimeout = 45s;
  if (opts.JournalEvery <= 0ms) opts.JournalEvery = 4s;
  if (!opts.Logf) opts.Logf = [](const std::string&) {};

  std::shared_ptr<Manager> m(new Manager(std::move(opts)));
  m->dir_ = dir;
  // A run bumps the counter far less than 1000 times per millisecond, so the
  // current time in microsecond-sized steps is above every revision of an
  // earlier run (and stays below 2^53, which the web page's numbers hold exactly).
  m->rev_ = m->revStart_ = static_cast<std::uint64_t>(nowMs()) * 1000;
  m->opts_.DataDir = dir;
  m->ctx_ = base::Context::withCancel(base::Context::background());
  int slots = m->opts_.MaxConnections > 0 ? m->opts_.MaxConnections
                                           : connBudget::defaultSlots(plat::OpenFileLimit());
  m->budget_ = std::make_shared<connBudget>(slots);
  netOptions no;
  no.RootCAs = m->opts_.RootCAs;
  // Parked connections hold descriptors as well: no more than the budget.
  no.MaxIdle = std::min(no.MaxIdle, slots);
  no.ProxyLoopback = m->opts_.ProxyLoopback;
  // The transport outlives an abandoned run; it reads the settings through a
  // weak reference and never takes the manager's lock.
  no.Settings = [w = std::weak_ptr<Manager>(m)] {
    proxySettings p;
    if (auto self = w.lock()) {
      auto s = self->settings();
      p.Mode = s->Proxy.Mode;
      p.URL = s->Proxy.URL;
      p.User = s->Proxy.User;
      p.Pass = s->Proxy.Pass;
      p.Bypass = s->Proxy.Bypass;
    }
    return p;
  };
  no.CAFile = [w = std::weak_ptr<Manager>(m)] {
    auto self = w.lock();
    return self ? self->settings()->CAFile : std::string();
  };
  m->net_ = std::make_shared<netState>(std::move(no));
  toolEnv te;
  te.dataDir = dir;
  te.settings = [w = std::weak_ptr<Manager>(m)]() -> std::shared_ptr<const Settings> {
    auto self = w.lock();
    return self ? self->settings() : nullptr;
  };
  te.net = m->net_;
  te.ctx = m->ctx_;
  te.log = [w = std::weak_ptr<Manager>(m)](const std::string& line) {
    if (auto self = w.lock()) self->logf("%s", line.c_str());
  };
  m->tools_ = std::make_shared<toolBox>(std::move(te));
  // The start-at-login entry decides the setting; a program that moved
  // rewrites the entry with its current path.
  if (m->opts_.ManageAutostart) {
    cfg->Settings.Autostart = plat::AutostartEnabled();
    if (cfg->Settings.Autostart) (void)plat::SetAutostart(true, plat::executablePath(), "--minimized");
  }
  {
    std::lock_guard lk(m->mu_);
    m->cfg_ = std::move(*cfg);
    m->publishSettingsLocked();
    m->applyLimitLocked();
  }
  m->stats_ = Stats::loadStats(dir, m->now());
  m->loadState();

  // A full volume must not keep the program from starting (the user could
  // not even remove downloads to make room): the settings just loaded are
  // used, and the save loop writes them once it can (see noteSave).
  if (m->saveConfigNow()) m->dirty();

  m->wg_.add(2);
  m->threads_.emplace_back([m = m.get()] {
    m->saveLoop();
    m->wg_.done();
  });
  m->threads_.emplace_back([m = m.get()] {
    m->tickLoop();
    m->wg_.done();
  });
  if (!m->opts_.NoAutoResume) m->spawn([m = m.get()] { m->resumeAtStart(); });
  return m;
}

void Manager::Close() {
  std::vector<std::shared_ptr<runner>> running;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& id : order_) {
      auto& it = items_[id];
      if (it->run) {
        it->stopIntent = StopIntent::shutdown;
        running.push_back(it->run);
      }
    }
  }
  for (auto& r : running) r->stop();
  // At most 15 s in all; runs still busy after that are left behind (they
  // hold their own references to what they use).
  auto until = std::chrono::steady_clock::now() + 15s;
  for (auto& r : running)
    if (!r->doneChan().waitUntil(until)) logf("a download did not stop within 15 s; leaving it behind");

  if (ctx_) ctx_->cancel();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  // Tool installs and version reads end with the context.
  if (tools_ && !tools_->close(15s)) logf("a tool installation did not stop within 15 s");
  // Torrents last: their runs have handed back their resume data.
  std::shared_ptr<torrent::session> torrents;
  {
    std::lock_guard lk(torrentsMu_);
    torrentsClosed_ = true;
    torrents = std::move(torrents_);
  }
  if (torrents) torrents->close();

  if (auto e = saveState()) logf("save state: %s", e.message().c_str());
  if (auto e = saveConfigNow()) logf("save settings: %s", e.message().c_str());
  if (auto e = stats_.save(dir_)) logf("save statistics: %s", e.message().c_str());
  if (net_) net_->resetTransport();
  // Listeners still running get a moment to finish before the caller tears
  // down what they may use.
  eventsWg_.waitFor(2s);
}

void Manager::Flush() {
  std::vector<std::shared_ptr<runner>> running;
  {
    std::lock_guard lk(mu_);
    for (auto& id : order_)
      if (auto& it = items_[id]; it->run) running.push_back(it->run);
  }
  for (auto& r : running) r->journal();
  if (auto e = saveState()) logf("flush: %s", e.message().c_str());
  if (auto e = saveConfigNow()) logf("flush: %s", e.message().c_str());
  if (auto e = stats_.save(dir_)) logf("flush: %s", e.message().c_str());
}

std::shared_ptr<torrent::session> Manager::torrents() {
  std::lock_guard lk(torrentsMu_);
  if (!torrents_ && !torrentsClosed_)
    torrents_ = torrent::session::make([w = weak_from_this()](const std::string& line) {
      if (auto m = w.lock()) m->logf("%s", line.c_str());
    });
  return torrents_;
}

void Manager::resumeAtStart() {
  if (!settings()->ResumeOnStart) return;
  std::vector<itemPtr> todo;
  {
    std::lock_guard lk(mu_);
    for (const auto& id : order_)
      // Completed ones were seeding when the program closed.
      if (auto& it = items_.at(id); (it->d.Status == status::Paused || it->d.Status == status::Completed) && it->d.WasActive)
        todo.push_back(it);
  }
  for (auto& it : todo) {
    std::lock_guard op(it->opMu);
    if (auto e = startItem(it, "resume")) logf("resume %s: %s", it->d.ID.c_str(), e.message().c_str());
  }
}

void Manager::Listen(std::function<void(const Event&)> fn) {
  std::lock_guard lk(mu_);
  listeners_.push_back(std::move(fn));
}

void Manager::emit(const Event& e) {
  std::vector<std::function<void(const Event&)>> ls;
  {
    std::lock_guard lk(mu_);
    ls = listeners_;
  }
  // One thread per listener, so a slow listener never holds up the manager
  // or the others; each gets its own copy of the event.
  for (auto& fn : ls) spawn([fn, e] { fn(e); });
}

itemPtr Manager::get(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

void Manager::bumpLocked(item& it) {
  it.rev = ++rev_;
  if (!it.saveDirty) {
    it.saveDirty = true;
    if (changed_.size() >= items_.size()) changedAll_ = true;
    if (!changedAll_) changed_.push_back({it.d.ID, &it});
  }
  if (it.nameDirty || namesAll_) return;
  it.nameDirty = true;
  if (namesDirty_.size() >= items_.size()) namesAll_ = true;
  else namesDirty_.push_back({it.d.ID, &it});
}

void Manager::update(const itemPtr& it, const std::function<void(Download&)>& change) {
  {
    std::lock_guard lk(mu_);
    change(it->d);
    bumpLocked(*it);
  }
  dirty();
}

Download Manager::copyOf(const itemPtr& it) const {
  std::lock_guard lk(mu_);
  return it->d;  // value members copy deeply; Headers is shared and immutable
}

base::Result<Download> Manager::Get(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return ErrNotFound;
  return it->second->d;
}

std::vector<Download> Manager::List() const {
  std::lock_guard lk(mu_);
  std::vector<Download> out;
  out.reserve(order_.size());
  for (auto& id : order_) out.push_back(items_.at(id)->d);
  return out;
}

std::uint64_t Manager::Rev() const {
  std::lock_guard lk(mu_);
  return rev_;
}

std::chrono::system_clock::time_point Manager::now() const {
  return opts_.Clock ? opts_.Clock() : std::chrono::system_clock::now();
}

std::int64_t Manager::nowClockMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

std::chrono::steady_clock::time_point Manager::steadyNow() const {
  return opts_.Steady ? opts_.Steady() : std::chrono::steady_clock::now();
}

std::int64_t Manager::wallMsAt(std::chrono::steady_clock::time_point due, std::int64_t saved) const {
  auto left = due - steadyNow();
  if (left <= std::chrono::steady_clock::duration::zero()) return saved;
  return nowClockMs() + std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
}

std::int64_t Manager::nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Manager::logf(const char* fmt, ...) const {
  if (!opts_.Logf) return;
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  opts_.Logf(buf);
}

base::Result<std::string> Manager::protectHeaders(const HeaderMap& headers) {
  if (headers.empty()) return std::string();
  Json j = Json::object();
  for (auto& [k, v] : headers) j[k] = v;
  return plat::Protect(base::dumpJson(j));
}

std::shared_ptr<const HeaderMap> Manager::unprotectHeaders(const std::string& enc) {
  if (enc.empty()) return nullptr;
  auto plain = plat::Unprotect(enc);
  if (!plain.ok || plain.plain.empty()) return nullptr;
  Json j = base::parseJson(plain.plain);
  if (!j.is_object() || j.empty()) return nullptr;
  auto out = std::make_shared<HeaderMap>();
  for (auto& [k, v] : j.items()) {
    if (!v.is_string()) return nullptr;
    (*out)[k] = v.get<std::string>();
  }
  return out;
}

}  // namespace vtl::manager
