// Which proxy a request takes: the settings' choice, the system's or the
// environment's, and the addresses that go direct.
#include "internal/net/net.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "internal/base/httptext.hpp"
#include "internal/model/hostmatch.hpp"
#include "internal/model/srcerror.hpp"
#include "internal/net/curlglue.hpp"

namespace vtl::net {

namespace httptext = base::httptext;
using base::Error;
using base::Result;
using httptext::endsWith;
using httptext::lower;
using httptext::trim;
using model::errInvalidAddress;
using model::makeNetErr;
using model::matchHostPattern;
using model::netKind;

using Clock = std::chrono::steady_clock;

// ReadSystemProxy runs with mu_ held, so it must not call back into this state; threads that
// arrive meanwhile wait and then share its answer.
sysProxyInfo netState::systemProxy() {
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  // A default sysAt_ means not read yet; resetTransport puts it back to that to force a fresh
  // read.
  if (sysAt_ == Clock::time_point{} || now - sysAt_ > opts_.SysProxyEvery) {
    sysProxy_ = opts_.ReadSystemProxy ? opts_.ReadSystemProxy() : sysProxyInfo{};
    sysAt_ = now;
  }
  return sysProxy_;
}

namespace {

Error invalidProxy() { return makeNetErr(netKind::other, "", "", "invalid proxy address"); }

// A proxy address from settings or the environment: scheme added when
// missing, a host required.
Result<std::string> normalizeProxy(std::string_view raw) {
  std::string a(trim(raw));
  if (a.find("://") == std::string::npos) a = "http://" + a;
  auto u = parseURL(a);
  if (!u || u->Host.empty()) return invalidProxy();
  static const char* schemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::find(std::begin(schemes), std::end(schemes), u->Scheme) == std::end(schemes))
    return invalidProxy();
  return a;
}

// One NO_PROXY entry against host:port (the usual environment rules: "*",
// IP addresses and CIDR ranges, domains with or without a leading dot).
bool noProxyMatch(std::string entry, const std::string& host, int port) {
  entry = lower(entry);
  if (entry == "*") return true;
  // Addresses come out in network byte order, so byte 0 holds the leading bits the range check
  // starts from; fam keeps IPv4 and IPv6 from being compared with each other.
  auto ipBytes = [](const std::string& s, std::array<unsigned char, 16>& out, int& fam) {
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
      std::memcpy(out.data(), &a4, 4);
      fam = 4;
      return true;
    }
    if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
      std::memcpy(out.data(), &a6, 16);
      fam = 6;
      return true;
    }
    return false;
  };
  std::array<unsigned char, 16> hb{}, eb{};
  int hf = 0, ef = 0;
  bool hostIP = ipBytes(host, hb, hf);
  if (size_t slash = entry.find('/'); slash != std::string::npos) {
    if (!hostIP || !ipBytes(entry.substr(0, slash), eb, ef) || ef != hf) return false;
    int bits = std::atoi(entry.c_str() + slash + 1);
    int maxBits = hf == 4 ? 32 : 128;
    if (bits < 0 || bits > maxBits) return false;
    for (int i = 0; i < bits; ++i) {
      int byte = i / 8, bit = 7 - i % 8;
      if (((hb[byte] >> bit) & 1) != ((eb[byte] >> bit) & 1)) return false;
    }
    return true;
  }
  std::string eh = stripBrackets(entry);
  // Plain addresses are settled before the port is split off, because the last colon of "::1"
  // would otherwise be taken for a port separator.
  if (ipBytes(eh, eb, ef)) return hostIP && ef == hf && std::memcmp(hb.data(), eb.data(), hf == 4 ? 4 : 16) == 0;
  int eport = 0;
  if (size_t c = entry.rfind(':'); c != std::string::npos && entry.find(']') == std::string::npos) {
    eport = std::atoi(entry.c_str() + c + 1);
    entry.resize(c);
  }
  // An entry without a port leaves eport at 0 and applies to every port.
  if (eport && eport != port) return false;
  // "*.example.com" turns into ".example.com", which matches subdomains but not example.com
  // itself.
  if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
  if (entry.empty()) return false;
  if (entry[0] == '.') return endsWith(host, entry);
  // A bare domain matches itself and its subdomains; the added dot keeps "example.com" from
  // matching "myexample.com".
  return host == entry || endsWith(host, "." + entry);
}

}  // namespace

Result<std::string> normalizeProxyAddress(std::string_view raw) { return normalizeProxy(raw); }

proxyChoice netState::fromEnvironment(const urlParts& u) const {
  // A variable set to an empty string counts as unset, so the lower-case name is still tried, and
  // after it ALL_PROXY.
  auto env = [this](const char* upper, const char* lowerName) -> std::string {
    auto get = [this](const char* n) -> std::optional<std::string> {
      if (opts_.Getenv) return opts_.Getenv(n);
      const char* v = std::getenv(n);
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
    if (auto v = get(upper); v && !v->empty()) return *v;
    if (auto v = get(lowerName); v && !v->empty()) return *v;
    return {};
  };
  std::string raw = u.Scheme == "https" ? env("HTTPS_PROXY", "https_proxy")
                    : u.Scheme == "ftp"  ? env("FTP_PROXY", "ftp_proxy")
                                         : env("HTTP_PROXY", "http_proxy");
  if (raw.empty()) raw = env("ALL_PROXY", "all_proxy");
  if (raw.empty()) return {};
  for (const auto& e : splitList(env("NO_PROXY", "no_proxy")))
    if (noProxyMatch(e, u.Host, u.Port)) return {};
  auto norm = normalizeProxy(raw);
  if (!norm) return {};  // an unusable environment value is ignored
  return proxyChoice{*norm, {}, {}};
}

// Settles the choice in order: loopback hosts, the configured mode, the system proxy, then the
// environment. mu_ must not be held here, since systemProxy locks it.
Result<proxyChoice> netState::proxyFor(std::string_view url) {
  auto u = parseURL(url);
  if (!u) return errInvalidAddress(u.error().message());
  if (isLoopbackHost(u->Host) && !opts_.ProxyLoopback) return proxyChoice{};
  proxySettings ps = opts_.Settings ? opts_.Settings() : proxySettings{};
  if (ps.Mode == "none") return proxyChoice{};
  if (ps.Mode == "manual") {
    // Manual mode with a blank address means direct; it does not fall back to the system proxy.
    if (trim(ps.URL).empty()) return proxyChoice{};
    auto addr = normalizeProxy(ps.URL);
    // An unusable manual address fails the request instead of quietly going direct. It is checked
    // before the bypass list, so bypassed hosts get the error too.
    if (!addr) return addr.error();
    for (const auto& p : splitList(ps.Bypass))
      if (matchHostPattern(p, u->Host)) return proxyChoice{};
    proxyChoice c{*addr, {}, {}};
    if (!ps.User.empty()) {
      c.User = ps.User;
      c.Pass = ps.Pass;
    }
    return c;
  }
  sysProxyInfo sp = systemProxy();
  // Once the system proxy is enabled the environment is not consulted, even when the host is
  // bypassed or no address fits.
  if (sp.Enabled) {
    for (const auto& p : sp.Bypass)
      if (matchHostPattern(p, u->Host)) return proxyChoice{};
    std::string hp;
    std::string scheme = "http://";
    // An https request falls back to the HTTP proxy and then to SOCKS. An http request does not
    // use the HTTPS entry, so with that one alone it goes direct.
    if (u->Scheme == "https" && !sp.HTTPS.empty()) hp = sp.HTTPS;
    else if (!sp.HTTP.empty()) hp = sp.HTTP;
    else if (!sp.SOCKS.empty()) {
      hp = sp.SOCKS;
      scheme = "socks5://";
    }
    if (hp.empty()) return proxyChoice{};
    auto addr = normalizeProxy(scheme + std::string(trim(hp)));
    if (!addr) return addr.error();
    return proxyChoice{*addr, {}, {}};
  }
  if (!opts_.ProxyLoopback) return fromEnvironment(*u);
  return proxyChoice{};
}

}  // namespace vtl::net
