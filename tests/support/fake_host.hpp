// A run's owner in memory, for runner tests without a manager: one record,
// the settings given, two unlimited speed limits, the log and the end of the
// run kept for the test to look at.
//
//   auto host = std::make_shared<FakeHost>();
//   host->rec.URL = srv.url("/f.bin");
//   auto run = std::make_shared<engine::segRunner>(host, std::move(src), cfg);
//   host->run = run.get();
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/engine/run.hpp"
#include "internal/plat/plat.hpp"

namespace vtl::test {

class FakeHost final : public engine::runHost {
 public:
  // Guards every field below; the run calls in from its own threads.
  mutable std::mutex mu;
  model::Download rec;
  std::shared_ptr<const model::Settings> snap = std::make_shared<model::Settings>();
  const engine::runner* run = nullptr;  // the run counted as current (none: every one)
  std::map<std::string, std::string> tools;  // tool name -> path
  std::vector<std::string> logs;
  std::vector<std::string> statuses;
  std::optional<engine::runEnd> end;
  bool replace = false;
  int persists = 0;
  std::atomic<std::int64_t> writes{0};  // wrote() calls

  model::Download copy() const {
    std::lock_guard lk(mu);
    return rec;
  }

  base::Ctx context() const override { return ctx_; }
  std::shared_ptr<const model::Settings> settings() const override {
    std::lock_guard lk(mu);
    return snap;
  }
  model::Download record() const override { return copy(); }
  void update(const std::function<void(model::Download&)>& change) override {
    std::lock_guard lk(mu);
    change(rec);
  }
  bool updateIfCurrent(const std::function<void(model::Download&)>& change) override {
    std::lock_guard lk(mu);
    change(rec);
    return true;
  }
  void persist() override {
    std::lock_guard lk(mu);
    ++persists;
  }
  void setStatus(std::string_view st) override {
    std::lock_guard lk(mu);
    rec.Status = std::string(st);
    statuses.push_back(rec.Status);
  }
  void noteRetry(const base::Error& err) override {
    std::lock_guard lk(mu);
    rec.Err = err.message();
  }
  void noteWaiting(const base::Error& err) override {
    std::lock_guard lk(mu);
    rec.Err = err.message();
    if (rec.Status == "downloading") rec.Status = "connecting";
  }
  void noteFlowing() override {
    std::lock_guard lk(mu);
    if (rec.Status == "connecting") rec.Status = "downloading";
    rec.Err.clear();
  }
  // No categories here: the record's folder stays, the part path follows the name.
  void place() override {
    std::lock_guard lk(mu);
    rec.PartPath = plat::joinPath(rec.Dir, rec.FileName) + ".vtlpart";
  }
  std::string claimName(const std::string& wanted,
                        const std::function<void(model::Download&, const std::string&)>& change) override {
    std::lock_guard lk(mu);
    change(rec, wanted);
    return wanted;
  }
  bool replacing() const override {
    std::lock_guard lk(mu);
    return replace;
  }
  void setReplacing(bool on) override {
    std::lock_guard lk(mu);
    replace = on;
  }
  net::Limiter& ownLimiter() override { return own_; }
  net::Limiter& allLimiter() override { return all_; }
  std::string toolPath(std::string_view name) const override {
    std::lock_guard lk(mu);
    auto it = tools.find(std::string(name));
    return it == tools.end() ? std::string() : it->second;
  }
  void wrote() override { writes.fetch_add(1); }
  void log(const std::string& line) override {
    std::lock_guard lk(mu);
    logs.push_back(line);
  }
  void finished(engine::runner*, const engine::runEnd& e) override {
    std::lock_guard lk(mu);
    end = e;
  }

 private:
  base::Ctx ctx_ = base::Context::background();
  net::Limiter own_, all_;
};

}  // namespace vtl::test
