// The host a run of one download talks to: what the run may ask of the
// manager, bound to that download. A run holds its host and the host holds
// the manager and the item, so a run left behind at close never touches
// freed memory. Only the manager makes hosts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/engine/run.hpp"

namespace vtl::manager {

class Manager;
struct item;

class itemHost final : public engine::runHost {
 public:
  itemHost(std::shared_ptr<Manager> m, std::shared_ptr<item> it);

  // The run this host serves; set once, after the run is made and before
  // it starts.
  void bind(const engine::runner* r) { run_ = r; }

  base::Ctx context() const override;
  std::shared_ptr<const model::Settings> settings() const override;
  model::Download record() const override;
  void update(const std::function<void(model::Download&)>& change) override;
  bool updateIfCurrent(const std::function<void(model::Download&)>& change) override;
  void persist() override;
  void setStatus(std::string_view st) override;
  void noteRetry(const base::Error& err) override;
  void noteWaiting(const base::Error& err) override;
  void noteFlowing() override;
  void place() override;
  std::string claimName(const std::string& wanted,
                        const std::function<void(model::Download&, const std::string&)>& change) override;
  bool replacing() const override;
  void setReplacing(bool on) override;
  net::Limiter& ownLimiter() override;
  net::Limiter& allLimiter() override;
  std::string toolPath(std::string_view name) const override;
  void wrote() override;
  void log(const std::string& line) override;
  void finished(engine::runner* r, const engine::runEnd& end) override;

 private:
  const std::shared_ptr<Manager> m_;
  const std::shared_ptr<item> it_;
  const engine::runner* run_ = nullptr;
};

}  // namespace vtl::manager
