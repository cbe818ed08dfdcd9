// The network state of the program: the shared transport, made anew when
// its settings change, and the clients made over it.
#include "internal/net/net.hpp"

#include "internal/net/pool.hpp"

namespace vtl::net {

netState::netState(netOptions opts) : opts_(std::move(opts)) { ensureCurl(); }

netState::~netState() {
  std::shared_ptr<httpTransport> old;
  {
    std::lock_guard lk(mu_);
    old.swap(transport_);
  }
  if (old) old->closeIdle();
}

std::shared_ptr<httpTransport> netState::transport() {
  for (;;) {
    std::uint64_t gen;
    {
      std::lock_guard lk(mu_);
      if (transport_) return transport_;
      gen = transportGen_;
    }
    // The trusted roots are read from files: outside the lock.
    auto fresh = std::make_shared<httpTransport>(opts_, rootsFor(opts_));
    std::lock_guard lk(mu_);
    if (transport_) return transport_;
    // A reset while it was made: it may hold the roots of before.
    if (gen != transportGen_) continue;
    transport_ = std::move(fresh);
    return transport_;
  }
}

void netState::resetTransport() {
  std::shared_ptr<httpTransport> old;
  {
    std::lock_guard lk(mu_);
    old.swap(transport_);
    ++transportGen_;
    sysAt_ = {};
  }
  if (old) old->closeIdle();
}

std::shared_ptr<httpClient> netState::newClient() {
  return std::shared_ptr<httpClient>(new httpClient(shared_from_this()));
}

void netState::closeExpiredIdle() {
  std::shared_ptr<httpTransport> t;
  {
    std::lock_guard lk(mu_);
    t = transport_;
  }
  if (t) t->closeExpired();
}

int netState::idleConnections() {
  std::shared_ptr<httpTransport> t;
  {
    std::lock_guard lk(mu_);
    t = transport_;
  }
  return t ? t->idleCount() : 0;
}

}  // namespace vtl::net
