/*
 * Keeps cookies in memory and picks the ones a request should carry. store feeds each Set-Cookie
 * line to storeOne, which parses it, checks its domain and replaces the entry with the same name,
 * domain and path. header filters the list by expiry, scheme, host and path and joins what is left
 * into one Cookie value. Both hold mu_ throughout, and list_ stays in the order of storing.
 */
#include "internal/net/cookies.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "internal/base/httptext.hpp"

namespace vtl::net {

namespace httptext = base::httptext;
using httptext::endsWith;
using httptext::lower;
using httptext::trim;

namespace {

bool isIP(const std::string& h) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

bool domainMatch(const std::string& host, const std::string& domain) {
  return host == domain || (endsWith(host, "." + domain) && !isIP(host));
}

bool pathMatch(const std::string& req, const std::string& cp) {
  if (req == cp) return true;
  if (req.compare(0, cp.size(), cp) != 0) return false;
  // The prefix must end at a path element: "/docs" covers "/docs/a" but not "/docsx". cp must not
  // be empty here; storeOne fills in a default path.
  return cp.back() == '/' || (req.size() > cp.size() && req[cp.size()] == '/');
}

std::string defaultPath(const std::string& p) {
  if (p.empty() || p[0] != '/') return "/";
  size_t i = p.rfind('/');
  // "/a/b" gives "/a", and "/a" gives "/".
  return i == 0 ? "/" : p.substr(0, i);
}

}  // namespace

void cookieJar::store(const urlParts& u, const headerList& h) {
  std::lock_guard lk(mu_);
  for (const auto& v : headerValues(h, "Set-Cookie")) storeOne(u, v);
}

std::string cookieJar::header(const urlParts& u) const {
  std::lock_guard lk(mu_);
  auto now = std::chrono::system_clock::now();
  std::vector<const entry*> hits;
  for (const auto& e : list_) {
    if (e.expires && *e.expires <= now) continue;
    if (e.secure && u.Scheme != "https") continue;
    if (e.hostOnly ? u.Host != e.domain : !domainMatch(u.Host, e.domain)) continue;
    if (!pathMatch(u.Path, e.path)) continue;
    hits.push_back(&e);
  }
  // Longer paths go first; the stable sort leaves equal lengths in the order they were stored.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const entry* a, const entry* b) { return a->path.size() > b->path.size(); });
  std::string out;
  for (const entry* e : hits) {
    if (!out.empty()) out += "; ";
    out += e->name + "=" + e->value;
  }
  return out;
}

// Called with mu_ held by store; it must not lock again.
void cookieJar::storeOne(const urlParts& u, std::string_view line) {
  size_t semi = line.find(';');
  std::string_view pair = trim(line.substr(0, semi));
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  entry e;
  e.name = std::string(trim(pair.substr(0, eq)));
  e.value = std::string(trim(pair.substr(eq + 1)));
  if (e.name.empty()) return;
  bool remove = false;
  std::optional<long long> maxAge;
  std::string domain;
  while (semi != std::string_view::npos) {
    line = line.substr(semi + 1);
    semi = line.find(';');
    std::string_view attr = trim(line.substr(0, semi));
    size_t aeq = attr.find('=');
    std::string key = lower(trim(attr.substr(0, aeq)));
    std::string_view val = aeq == std::string_view::npos ? "" : trim(attr.substr(aeq + 1));
    if (key == "domain") {
      domain = lower(val);
      if (!domain.empty() && domain[0] == '.') domain.erase(0, 1);
    } else if (key == "path") {
      if (!val.empty() && val[0] == '/') e.path = std::string(val);
    } else if (key == "secure") {
      e.secure = true;
    } else if (key == "max-age") {
      char* end = nullptr;
      std::string v(val);
      long long n = std::strtoll(v.c_str(), &end, 10);
      // Only a value that is a number to its end counts, so "10x" is ignored. Too large a number
      // saturates and is capped below.
      if (!v.empty() && end && *end == '\0') maxAge = n;
    } else if (key == "expires") {
      if (auto t = parseHTTPDate(val)) e.expires = *t;
    }
  }
  auto now = std::chrono::system_clock::now();
  // Max-Age beats Expires, whichever came first in the line. The cap of 400 days (34,560,000 s)
  // also keeps the addition from overflowing.
  if (maxAge) {
    if (*maxAge <= 0) remove = true;
    else e.expires = now + std::chrono::seconds(std::min<long long>(*maxAge, 400LL * 86400));
  } else if (e.expires && *e.expires <= now) {
    remove = true;
  }
  if (domain.empty() || domain == u.Host) {
    e.domain = u.Host;
    e.hostOnly = true;
  } else {
    // A server may name only a parent domain of its own host, and not a single label such as
    // "com".
    if (isIP(u.Host) || domain.find('.') == std::string::npos || !domainMatch(u.Host, domain))
      return;  // not allowed to set it
    e.domain = domain;
    e.hostOnly = false;
  }
  if (e.path.empty()) e.path = defaultPath(u.Path);
  auto same = [&](const entry& x) { return x.name == e.name && x.domain == e.domain && x.path == e.path; };
  // The old entry goes even when the new one is already expired; that is how a server deletes a
  // cookie.
  list_.erase(std::remove_if(list_.begin(), list_.end(), same), list_.end());
  if (remove) return;
  // At 3000 entries the one stored longest ago makes room. A replaced cookie was erased above and
  // counts as new.
  if (list_.size() >= 3000) list_.erase(list_.begin());
  list_.push_back(std::move(e));
}

}  // namespace vtl::net
