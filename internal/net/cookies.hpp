// The cookie store of an HTTP client (private to this folder).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/net/net.hpp"

namespace vtl::net {

// A small RFC 6265 store without a public-suffix list: a Domain attribute
// must name the host or a parent of it that has a dot. Safe to share between
// threads: every call takes the jar's own lock.
class cookieJar {
 public:
  // Keeps the Set-Cookie lines of an answer from u.
  void store(const urlParts& u, const headerList& h);
  // The Cookie header a request to u carries ("" when none).
  std::string header(const urlParts& u) const;

 private:
  struct entry {
    std::string name, value, domain, path;
    bool hostOnly = true, secure = false;
    std::optional<std::chrono::system_clock::time_point> expires;
  };
  void storeOne(const urlParts& u, std::string_view line);

  mutable std::mutex mu_;
  std::vector<entry> list_;
};

}  // namespace vtl::net
