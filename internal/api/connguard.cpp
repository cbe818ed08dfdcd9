#include "internal/api/connguard.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace vtl::api {

using base::Error;
using Clock = std::chrono::steady_clock;

ConnGuard::ConnGuard(Limits limits) : limits_(limits) {
  if (limits_.untrustedMax == 0) limits_.untrustedMax = limits_.maxOpen - limits_.maxOpen / 4;
}

ConnGuard::~ConnGuard() {
  stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Error ConnGuard::start() {
  std::lock_guard lk(mu_);
  if (running_) return {};
  if (wakeFd_ < 0) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return Error::fromErrno("eventfd", errno);
  }
  stopping_ = false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return Error::make(std::string("cannot start the connection guard: ") + e.what());
  }
  running_ = true;
  return {};
}

void ConnGuard::stop() {
  {
    std::lock_guard lk(mu_);
    if (!running_) return;
    stopping_ = true;
  }
  poke();
  thread_.join();
  std::lock_guard lk(mu_);
  running_ = false;
  for (auto& [fd, c] : conns_) c.polled = false;
}

void ConnGuard::poke() {
  std::uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

void ConnGuard::dropLocked(int fd, Conn& c) {
  // The connection's own thread sees the socket end and closes it.
  ::shutdown(fd, SHUT_RDWR);
  c.dropped = true;
  c.ctx.reset();
}

bool ConnGuard::admit() {
  std::lock_guard lk(mu_);
  std::size_t open = 0;
  int oldest = -1;
  bool oldestTrusted = true;
  Clock::time_point oldestSince = Clock::time_point::max();
  for (auto& [fd, c] : conns_) {
    if (c.dropped) continue;
    ++open;
    if (c.pinned) continue;
    // One without a credential first, then the one that waited longest.
    if ((!c.trusted && oldestTrusted) || (c.trusted == oldestTrusted && c.since < oldestSince)) {
      oldest = fd;
      oldestTrusted = c.trusted;
      oldestSince = c.since;
    }
  }
  if (open < limits_.maxOpen) return true;
  if (oldest < 0) return false;  // every connection is being answered
  dropLocked(oldest, conns_[oldest]);
  return true;
}

void ConnGuard::add(int fd) {
  auto now = Clock::now();
  {
    std::lock_guard lk(mu_);
    Conn& c = conns_[fd];
    c = Conn{};
    c.phase = Phase::head;
    c.since = now;
    c.deadline = now + limits_.headTime;
  }
  poke();  // a socket to watch and a new deadline
}

void ConnGuard::remove(int fd) {
  std::lock_guard lk(mu_);
  conns_.erase(fd);
  // The thread's poll may still hold the number, even once a new connection
  // has it: events are applied only to an entry that was in the poll set, and
  // a new entry is not until the next rebuild, so nothing is done to it.
}

void ConnGuard::requestStarted(int fd) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(fd);
  if (it == conns_.end() || it->second.phase != Phase::idle) return;
  auto now = Clock::now();
  it->second.phase = Phase::head;
  it->second.since = now;
  it->second.deadline = now + limits_.headTime;
  poke();
}

bool ConnGuard::headDone(int fd, bool trusted) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(fd);
  if (it == conns_.end()) return true;
  Conn& c = it->second;
  c.trusted = trusted;
  if (!trusted && !c.counted) {
    std::size_t held = 0;
    for (const auto& [other, o] : conns_) held += (o.counted && !o.dropped) ? 1 : 0;
    if (held >= limits_.untrustedMax) return false;
    c.counted = true;
  }
  c.phase = Phase::busy;
  c.since = Clock::now();
  return true;
}

namespace {

// A client that has already left, whether or not the thread has seen it go
// yet (one poll without waiting).
bool clientLeft(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

void ConnGuard::watchLocked(Conn& c, base::Ctx ctx, bool left, base::Ctx& cancelNow) {
  if (left) c.gone = true;
  // Otherwise the socket is watched already (since add() or the start of
  // this request), and the thread cancels ctx when the client leaves.
  if (c.gone) cancelNow = std::move(ctx);
  else c.ctx = std::move(ctx);
}

void ConnGuard::handling(int fd, base::Ctx ctx) {
  bool left = clientLeft(fd);
  base::Ctx cancelNow;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    it->second.phase = Phase::busy;
    it->second.pinned = true;
    watchLocked(it->second, std::move(ctx), left, cancelNow);
  }
  if (cancelNow) cancelNow->cancel();
}

void ConnGuard::bodyStarted(int fd, base::Ctx ctx) {
  bool left = clientLeft(fd);
  base::Ctx cancelNow;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    auto now = Clock::now();
    Conn& c = it->second;
    c.phase = Phase::body;
    c.pinned = false;
    c.since = now;
    c.deadline = now + limits_.bodyTime;
    watchLocked(c, std::move(ctx), left, cancelNow);
  }
  if (cancelNow) cancelNow->cancel();
  poke();  // a new deadline
}

void ConnGuard::bodyDone(int fd) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(fd);
  if (it == conns_.end() || it->second.phase != Phase::body) return;
  it->second.phase = Phase::busy;
  it->second.pinned = true;
}

void ConnGuard::handled(int fd) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  it->second.pinned = false;
  it->second.ctx.reset();
  // The rest of a body keeps its deadline.
  if (it->second.phase != Phase::body) it->second.since = Clock::now();
}

void ConnGuard::answering(int fd) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  it->second.phase = Phase::busy;
  it->second.pinned = true;
  it->second.ctx.reset();
}

void ConnGuard::idle(int fd, bool nextExpected) {
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    Conn& c = it->second;
    c.phase = Phase::idle;
    c.pinned = false;
    c.counted = false;
    c.ctx.reset();
    c.since = Clock::now();
  }
  if (nextExpected) poke();  // watch for the next request's first byte
}

std::size_t ConnGuard::openCount() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (auto& [fd, c] : conns_) n += c.dropped ? 0 : 1;
  return n;
}

void ConnGuard::run() {
  std::vector<pollfd> fds;
  std::vector<base::Ctx> leaving;
  std::unique_lock lk(mu_);
  while (!stopping_) {
    // The poll set: every connection for its client leaving, kept-alive
    // ones also for the first byte of their next request; head deadlines
    // bound the wait. Phases change without waking the thread.
    fds.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    auto next = Clock::time_point::max();
    for (auto& [fd, c] : conns_) {
      c.polled = false;
      if (c.dropped || c.gone) continue;
      fds.push_back({fd, static_cast<short>(c.phase == Phase::idle ? POLLIN | POLLRDHUP : POLLRDHUP), 0});
      c.polled = true;
      if ((c.phase == Phase::head || c.phase == Phase::body) && c.deadline < next) next = c.deadline;
    }
    lk.unlock();

    int timeout = -1;
    if (next != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      timeout = left < 0 ? 0 : (left > 3600 * 1000 ? 3600 * 1000 : static_cast<int>(left));
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n > 0 && (fds[0].revents & POLLIN)) {
      std::uint64_t v;
      (void)!::read(wakeFd_, &v, sizeof v);
    }

    lk.lock();
    auto now = Clock::now();
    for (std::size_t i = 1; n > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto it = conns_.find(fds[i].fd);
      // Gone or changed meanwhile: the event belongs to an older state.
      if (it == conns_.end() || !it->second.polled) continue;
      Conn& c = it->second;
      if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
        // The client has left (its connection's thread closes it soon).
        c.gone = true;
        if (c.ctx) leaving.push_back(std::move(c.ctx));
        c.ctx.reset();
      } else if (c.phase == Phase::idle) {
        // The next request begins: its whole head is due from now.
        c.phase = Phase::head;
        c.since = now;
        c.deadline = now + limits_.headTime;
      }
    }
    for (auto& [fd, c] : conns_)
      if (!c.dropped && (c.phase == Phase::head || c.phase == Phase::body) && c.deadline <= now) {
        // A body past its deadline: its handler is told (its read fails).
        if (c.ctx) leaving.push_back(c.ctx);
        dropLocked(fd, c);
      }
    if (!leaving.empty()) {
      lk.unlock();
      for (auto& ctx : leaving) ctx->cancel();
      leaving.clear();
      lk.lock();
    }
  }
}

}  // namespace vtl::api
