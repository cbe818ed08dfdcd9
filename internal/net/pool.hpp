// The shared transport of the HTTP clients: libcurl's share handle (DNS, TLS
// sessions), the trusted roots worked out once, and the pool of idle
// connections (private to this folder).
//
// Locking: poolMu_ guards the idle pool and is never held across network
// or disk work; the share's locks are libcurl's, one per kind of data.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/net/curlglue.hpp"
#include "internal/net/net.hpp"

namespace vtl::net {

class rootStore;

// The certificate authorities a transport's connections trust, worked out
// once when it is made (reading files: never under a lock).
struct tlsRoots {
  std::string Blob;     // PEM text given in memory; replaces any bundle file
  std::string File;     // bundle file; "" libcurl's built-in one
  std::string Dir;      // hashed folder; "" libcurl's built-in one
  bool NoDir = false;   // no folder at all: an embedder's own roots only
  // All of the above as one store for every TLS connection, read at the
  // first one's handshake.
  std::shared_ptr<rootStore> Store;
};

// The roots a transport made with these options trusts (o.RootsRead is told
// when the first TLS connection has read them).
tlsRoots rootsFor(const netOptions& o);

// One parked multi handle with its easy handle; the multi's connection cache
// holds the idle connection(s).
struct connSlot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;
  std::chrono::steady_clock::time_point idleSince{};
  bool fromPool = false;  // handed out by take from the idle pool
  // The socket last opened through this slot (its connections speak to one
  // host, so that is the one a transfer uses), -1 once curl closed it.
  curl_socket_t fd = CURL_SOCKET_BAD;
  connSlot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    // A few connections per slot: a redirect chain may touch several hosts.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 4L);
  }
  ~connSlot() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
  connSlot(const connSlot&) = delete;
  connSlot& operator=(const connSlot&) = delete;
};

class httpTransport {
 public:
  httpTransport(const netOptions& o, tlsRoots roots) : opts_(o), roots_(std::move(roots)) {
    ensureCurl();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &httpTransport::lockCb);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &httpTransport::unlockCb);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~httpTransport() {
    {
      std::lock_guard lk(poolMu_);
      idle_.clear();
    }
    curl_share_cleanup(share_);
  }
  httpTransport(const httpTransport&) = delete;
  httpTransport& operator=(const httpTransport&) = delete;

  CURLSH* share() const { return share_; }
  const netOptions& opts() const { return opts_; }
  const tlsRoots& roots() const { return roots_; }

  // An idle slot that last spoke to key, or a fresh one (always fresh when
  // pooled is false).
  std::unique_ptr<connSlot> take(const std::string& key, bool pooled = true) {
    std::vector<std::unique_ptr<connSlot>> dead;
    std::unique_ptr<connSlot> got;
    {
      std::lock_guard lk(poolMu_);
      sweepLocked(dead);
      auto it = idle_.find(key);
      if (pooled && it != idle_.end() && !it->second.empty()) {
        got = std::move(it->second.back());
        it->second.pop_back();
        --count_;
        if (it->second.empty()) idle_.erase(it);
      }
    }
    dead.clear();  // closing sockets outside the lock
    if (got) got->fromPool = true;
    else got = std::make_unique<connSlot>();
    got->key = key;
    return got;
  }

  // Parks a slot whose transfer ended cleanly.
  void put(std::unique_ptr<connSlot> s) {
    std::vector<std::unique_ptr<connSlot>> dead;
    {
      std::lock_guard lk(poolMu_);
      if (closed_) {
        dead.push_back(std::move(s));
      } else {
        sweepLocked(dead);
        s->idleSince = now();
        auto& q = idle_[s->key];
        if (static_cast<int>(q.size()) >= opts_.MaxIdlePerHost) {
          dead.push_back(std::move(q.front()));
          q.pop_front();
          --count_;
        }
        q.push_back(std::move(s));
        ++count_;
        while (count_ > opts_.MaxIdle) dropOldestLocked(dead);
      }
    }
  }

  // Closes every idle connection; later returns are closed too.
  void closeIdle() {
    std::map<std::string, std::deque<std::unique_ptr<connSlot>>> old;
    {
      std::lock_guard lk(poolMu_);
      closed_ = true;
      old.swap(idle_);
      count_ = 0;
    }
  }

  int idleCount() {
    std::lock_guard lk(poolMu_);
    return count_;
  }

  // Closes the idle connections parked longer than IdleConnTimeout.
  void closeExpired() {
    std::vector<std::unique_ptr<connSlot>> dead;
    {
      std::lock_guard lk(poolMu_);
      sweepLocked(dead);
    }
    dead.clear();  // closing sockets outside the lock
  }

 private:
  static void lockCb(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<httpTransport*>(p)->locks_[static_cast<size_t>(d)].lock();
  }
  static void unlockCb(CURL*, curl_lock_data d, void* p) {
    static_cast<httpTransport*>(p)->locks_[static_cast<size_t>(d)].unlock();
  }

  std::chrono::steady_clock::time_point now() const { return opts_.Now ? opts_.Now() : std::chrono::steady_clock::now(); }

  void sweepLocked(std::vector<std::unique_ptr<connSlot>>& dead) {
    auto limit = now() - opts_.IdleConnTimeout;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& q = it->second;
      while (!q.empty() && q.front()->idleSince < limit) {
        dead.push_back(std::move(q.front()));
        q.pop_front();
        --count_;
      }
      it = q.empty() ? idle_.erase(it) : std::next(it);
    }
  }

  void dropOldestLocked(std::vector<std::unique_ptr<connSlot>>& dead) {
    auto best = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it)
      if (!it->second.empty() &&
          (best == idle_.end() || it->second.front()->idleSince < best->second.front()->idleSince))
        best = it;
    if (best == idle_.end()) return;
    dead.push_back(std::move(best->second.front()));
    best->second.pop_front();
    --count_;
    if (best->second.empty()) idle_.erase(best);
  }

  netOptions opts_;
  tlsRoots roots_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex poolMu_;
  std::map<std::string, std::deque<std::unique_ptr<connSlot>>> idle_;
  int count_ = 0;
  bool closed_ = false;
};

}  // namespace vtl::net
