// The host a run of one download talks to: what the run may ask of the
// manager, bound to that download. A run holds its host and the host holds
// the manager and the item, so a run left behind at close never touches
// freed memory. Only the manager makes hosts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/engine/run.hpp"

namespace vtl::core {

class Manager;
struct item;

class itemHost final : public runHost {
 public:
  itemHost(std::shared_ptr<Manager> m, std::shared_ptr<item> it);

  // The run this host serves; set once, after the run is made and before
  // it starts.
  void bind(const runner* r) { run_ = r; }

  base::Ctx context() const override;
  std::shared_ptr<const Settings> settings() const override;
  Download record() const override;
  void update(const std::function<void(Download&)>& change) override;
  bool updateIfCurrent(const std::function<void(Download&)>& change) override;
  void persist() override;
  void setStatus(std::string_view st) override;
  void noteRetry(const base::Error& err) override;
  void noteWaiting(const base::Error& err) override;
  void noteFlowing() override;
  void place() override;
  std::string claimName(const std::string& wanted,
                        const std::function<void(Download&, const std::string&)>& change) override;
  bool replacing() const override;
  void setReplacing(bool on) override;
  Limiter& ownLimiter() override;
  Limiter& allLimiter() override;
  std::string toolPath(std::string_view name) const override;
  void log(const std::string& line) override;
  void finished(runner* r, const runEnd& end) override;

 private:
  const std::shared_ptr<Manager> m_;
  const std::shared_ptr<item> it_;
  const runner* run_ = nullptr;
};

}  // namespace vtl::core
