/*
 * Writes a state file for test downloads, opens a manager on it and runs segmented runners against
 * the in-process server. open() must succeed before the calls that go through the manager, since
 * they use m without a check. start() builds a runner by hand and gives it to a SegRun thread,
 * while startViaManager() leaves that to the manager. The functions at the end compare files with
 * the content served.
 */
#include "support/segrun_env.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

#include "internal/manager/run_host.hpp"
#include "internal/model/checksum.hpp"
#include "internal/net/net.hpp"
#include "internal/source/httpsrc.hpp"

namespace vtl::test {

using namespace std::chrono_literals;
using nlohmann::json;

SegRun::SegRun(std::shared_ptr<engine::segRunner> r) : r_(std::move(r)) {
  t_ = std::thread([r = r_] { r->run(); });
}

// A moved-from or already waited SegRun has no joinable thread, so r_, null after a move, is not
// touched. Stopping comes before the join, which would otherwise last until the run ended by
// itself.
SegRun::~SegRun() {
  if (t_.joinable()) {
    r_->stop();
    t_.join();
  }
}

void SegRun::wait() {
  if (t_.joinable()) t_.join();
}

void SegRun::stop() {
  if (r_) r_->stop();
}

SegEnv::SegEnv() = default;

SegEnv::~SegEnv() {
  if (m) m->Close();
}

bool SegEnv::open(const std::vector<SegRecord>& recs, const std::function<void(manager::Options&)>& tune) {
  json list = json::array();
  for (const auto& r : recs) {
    json j = {{"id", r.id},           {"url", srv.url(r.path)}, {"kind", "http"},   {"dir", downloads.path()},
              {"dirLocked", true},    {"fileName", r.fileName}, {"category", "general"},
              {"status", "paused"},   {"created", 1},           {"maxConns", r.maxConns}};
    if (!r.extra.empty()) {
      std::string text = r.extra;
      // Each pass replaces the first token left: "@DIR@/a" becomes the downloads folder followed
      // by "/a".
      for (size_t at; (at = text.find("@DIR@")) != std::string::npos;) text.replace(at, 5, downloads.path());
      json x = json::parse(text, nullptr, false);
      if (!x.is_object()) return false;
      // Keys in the extra object override the defaults above, so a record can bring its own status
      // or folder.
      j.update(x);
    }
    list.push_back(j);
  }
  spit(data.file("state.json"), json{{"version", 1}, {"downloads", list}}.dump());
  manager::Options o;
  o.DataDir = data.path();
  o.NoAutoResume = true;
  o.RetryBase = 5ms;
  o.IdleTimeout = 300ms;
  o.ConnectTimeout = 3s;
  o.Logf = [this](const std::string& line) {
    std::lock_guard lk(logMu_);
    logs_.push_back(line);
  };
  // Runs after the defaults, so tune can override them, the log sink included.
  if (tune) tune(o);
  auto made = manager::Manager::NewManager(o);
  if (!made) return false;
  m = *made;
  return true;
}

manager::itemPtr SegEnv::item(const std::string& id) const { return m->get(id); }

model::Download SegEnv::rec(const std::string& id) const { return m->copyOf(m->get(id)); }

std::string SegEnv::finalPath(const std::string& id) const {
  auto d = rec(id);
  return d.Dir + "/" + d.FileName;
}

std::vector<std::string> SegEnv::logLines() const {
  std::lock_guard lk(logMu_);
  return logs_;
}

SegRun SegEnv::start(const std::string& id) {
  source::httpSource::config c;
  c.Client = m->net()->newClient();
  c.URL = rec(id).URL;
  return start(id, std::make_unique<source::httpSource>(std::move(c)));
}

SegRun SegEnv::start(const std::string& id, std::unique_ptr<source::source> src) {
  auto it = m->get(id);
  model::Download d = m->copyOf(it);
  auto host = std::make_shared<manager::itemHost>(m, it);
  auto cfg = engine::segRunner::configFor(m->settings().get(), m->runTimesOf(), d);
  cfg.Budget = m->budget();
  auto r = std::make_shared<engine::segRunner>(host, std::move(src), std::move(cfg));
  host->bind(r.get());
  // Attached under the manager's lock, as its own start does.
  m->update(it, [&](model::Download& rec) {
    // Both are set before SegRun starts the thread, so run() begins with the item attached and the
    // status already "connecting".
    it->run = r;
    rec.Status = "connecting";
  });
  return SegRun(r);
}

base::Error SegEnv::startViaManager(const std::string& id) {
  auto it = m->get(id);
  std::lock_guard lk(it->opMu);
  return m->startItem(it, "user");
}

bool SegEnv::waitIdle(const std::string& id, std::chrono::milliseconds limit) {
  return eventually([&] { return !model::Active(rec(id).Status); }, limit, 2ms);
}

bool planOnDisk(const std::string& path, const Content& c, const std::vector<model::Segment>& plan) {
  std::string bytes = slurp(path);
  for (const auto& s : plan) {
    // P is an absolute end offset: S=100, P=150 compares 50 bytes at offset 100, and a 120-byte
    // file fails here. With S no greater than P, this also keeps compare() from throwing on a
    // start past the end.
    if (s.P > static_cast<int64_t>(bytes.size())) return false;
    if (bytes.compare(static_cast<size_t>(s.S), static_cast<size_t>(s.P - s.S), c.read(s.S, s.P - s.S)) != 0)
      return false;
  }
  return true;
}

std::string sha256Of(const Content& c) {
  auto ctx = base::Context::background();
  int64_t off = 0;
  auto r = model::hashStream(
      *ctx,
      [&](char* buf, size_t cap) -> base::Result<size_t> {
        // With 10 bytes of content and a cap of 4, successive calls return 4, 4, 2 and then 0 for
        // the end.
        int64_t n = std::min<int64_t>(static_cast<int64_t>(cap), c.size() - off);
        if (n > 0) c.fill(off, buf, n);
        off += std::max<int64_t>(n, 0);
        return static_cast<size_t>(std::max<int64_t>(n, 0));
      },
      "sha256");
  return r ? *r : std::string();
}

std::string sha256File(const std::string& path) {
  auto ctx = base::Context::background();
  auto r = model::hashFile(*ctx, path, "sha256");
  return r ? *r : std::string();
}

}  // namespace vtl::test
