/*
 * Forwards what a run asks of its host to the manager, adding the item and, where a late call
 * could do harm, the run it was bound to. The manager compares that run with the item's current
 * one under mu_ and drops calls from a run that has been replaced. The end of a run goes the same
 * way, through finishRun, which unhooks the runner from the item.
 */
#include "internal/manager/run_host.hpp"

#include "internal/manager/manager.hpp"
#include "internal/tools/tools.hpp"

namespace vtl::manager {

using model::Download;
using model::Settings;
using net::Limiter;
using engine::runEnd;
using engine::runner;

itemHost::itemHost(std::shared_ptr<Manager> m, itemPtr it) : m_(std::move(m)), it_(std::move(it)) {}

base::Ctx itemHost::context() const { return m_->context(); }
std::shared_ptr<const Settings> itemHost::settings() const { return m_->settings(); }
Download itemHost::record() const { return m_->copyOf(it_); }
void itemHost::update(const std::function<void(Download&)>& change) { m_->update(it_, change); }
bool itemHost::updateIfCurrent(const std::function<void(Download&)>& change) {
  return m_->updateIfRun(it_, run_, change);
}
void itemHost::persist() { m_->persist(); }
void itemHost::setStatus(std::string_view st) { m_->setStatus(it_, st); }
void itemHost::noteRetry(const base::Error& err) { m_->noteRetry(it_, err); }
void itemHost::noteWaiting(const base::Error& err) { m_->noteWaiting(it_, run_, err); }
void itemHost::noteFlowing() { m_->noteFlowing(it_, run_); }
void itemHost::place() { m_->placeItem(it_); }
std::string itemHost::claimName(const std::string& wanted,
                                const std::function<void(Download&, const std::string&)>& change) {
  return m_->claimNameFor(it_, wanted, change);
}
bool itemHost::replacing() const { return m_->replacing(it_); }
void itemHost::setReplacing(bool on) { m_->setReplacing(it_, on); }
Limiter& itemHost::ownLimiter() { return it_->limiter; }
Limiter& itemHost::allLimiter() { return m_->globalLimiter(); }
std::string itemHost::toolPath(std::string_view name) const {
  // The snapshot returned by settings() lives until the end of this full expression, so the raw
  // pointer holds for the whole call.
  return tools::toolPath(m_->settings().get(), m_->DataDir(), name);
}
void itemHost::wrote() { it_->written->ring(); }
// Passed as an argument, not as the format, so a percent sign in a file name or address is printed
// as it is.
void itemHost::log(const std::string& line) { m_->logf("%s", line.c_str()); }
void itemHost::finished(runner* r, const runEnd& end) {
  m_->finishRun(it_, r, end.success, end.err, end.progressed, end.restartKind, end.seed);
}

bool Manager::updateIfRun(const itemPtr& it, const runner* r, const std::function<void(Download&)>& change) {
  {
    std::lock_guard lk(mu_);
    // Without the null test, a host not yet bound would match an item that has no run, both
    // pointers being null. The change below runs with mu_ held.
    if (!r || it->run.get() != r) return false;
    change(it->d);
    bumpLocked(*it);
  }
  dirty();
  return true;
}


std::string Manager::claimNameFor(const itemPtr& it, const std::string& wanted,
                                  const std::function<void(Download&, const std::string&)>& change) {
  // The folder is read from the record through a callback instead of being copied out beforehand.
  return nameFor(it, [](const Download& d) { return d.Dir; }, wanted, change);
}

bool Manager::replacing(const itemPtr& it) const {
  std::lock_guard lk(mu_);
  return it->replace;
}

void Manager::setReplacing(const itemPtr& it, bool on) {
  std::lock_guard lk(mu_);
  it->replace = on;
}

}  // namespace vtl::manager
