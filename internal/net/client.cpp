// The HTTP client: one GET with its redirect chain, cookies and login.

#include "internal/base/httptext.hpp"

#include <algorithm>

#include "internal/model/srcerror.hpp"
#include "internal/net/cookies.hpp"
#include "internal/net/exchange.hpp"

namespace vtl::net {

namespace httptext = base::httptext;
using base::Error;
using base::Result;
using httptext::endsWith;
using httptext::iequals;
using httptext::isTokenChar;
using model::classifyNetErr;
using model::errInvalidAddress;
using model::quoteText;
using model::redirectLimitError;

namespace {

bool validHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!isTokenChar(c)) return false;
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// Names the client never takes from a caller: they frame the message.
bool framingHeader(std::string_view name) {
  return iequals(name, "host") || iequals(name, "content-length") ||
         iequals(name, "transfer-encoding") || iequals(name, "connection");
}

bool isFollowed(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isSensitive(std::string_view name) {
  return iequals(name, "authorization") || iequals(name, "www-authenticate") ||
         iequals(name, "cookie") || iequals(name, "cookie2");
}

// Sensitive headers follow a redirect only to the same host or its
// subdomains.
bool sameOrSubdomain(const std::string& dst, const std::string& initial) {
  return dst == initial || endsWith(dst, "." + initial);
}

// A login goes only where the chain started: same scheme, host and port (a
// redirect to http, another port or another host gets none).
std::string originOf(const urlParts& u) { return u.Scheme + "://" + u.Host + ":" + std::to_string(u.Port); }

}  // namespace

httpClient::httpClient(std::shared_ptr<netState> net)
    : net_(std::move(net)), jar_(std::make_unique<cookieJar>()) {}
httpClient::~httpClient() = default;

bool httpClient::basicKnown(const std::string& origin) const {
  std::lock_guard lk(authMu_);
  return std::find(basicOrigins_.begin(), basicOrigins_.end(), origin) != basicOrigins_.end();
}

void httpClient::setBasicKnown(const std::string& origin, bool known) {
  std::lock_guard lk(authMu_);
  std::erase(basicOrigins_, origin);
  if (known) basicOrigins_.push_back(origin);
}

std::string httpClient::cookieHeader(std::string_view url) const {
  auto u = parseURL(url);
  return u ? jar_->header(*u) : std::string();
}

Result<httpResponse> httpClient::get(const base::Ctx& ctx, const httpRequest& req) {
  auto first = parseURL(req.URL);
  if (!first) return errInvalidAddress(first.error().message());
  if (first->Scheme != "http" && first->Scheme != "https")
    return errInvalidAddress("unsupported protocol scheme " + quoteText(first->Scheme));
  auto start = req.Origin.empty() ? first : parseURL(req.Origin);
  if (!start) return errInvalidAddress(start.error().message());
  const std::string loginOrigin = originOf(*start);
  // The caller's headers, minus anything that could break the framing.
  headerList base;
  for (const auto& [k, v] : req.Headers)
    if (validHeader(k, v) && !framingHeader(k)) base.emplace_back(k, v);

  std::string cur = req.URL;
  urlParts cu = *first;
  for (int requests = 1;; ++requests) {
    if (ctx->done()) return classifyNetErr(ctx->err(), *ctx);
    headerList hs;
    bool trusted = sameOrSubdomain(cu.Host, start->Host);
    std::string userCookie;
    for (const auto& [k, v] : base) {
      if (!trusted && isSensitive(k)) continue;
      if (iequals(k, "cookie")) {
        userCookie = userCookie.empty() ? v : userCookie + "; " + v;
        continue;
      }
      hs.emplace_back(k, v);
    }
    std::string jarCookie = jar_->header(cu);
    std::string cookie = userCookie.empty() ? jarCookie
                         : jarCookie.empty() ? userCookie
                                             : userCookie + "; " + jarCookie;
    if (!cookie.empty()) hs.emplace_back("Cookie", cookie);

    auto proxy = net_->proxyFor(cur);
    if (!proxy) return classifyNetErr(proxy.error(), *ctx);
    auto tr = net_->transport();
    std::string key = cu.Scheme + "://" + cu.Host + ":" + std::to_string(cu.Port) + "|" + proxy->URL +
                      "|" + proxy->User;
    loginOffer login;
    bool loginHere = !req.User.empty() && originOf(cu) == loginOrigin;
    if (loginHere) login = {req.User, req.Pass, basicKnown(loginOrigin)};
    std::unique_ptr<exchange> x;
    Error e;
    // A GET that failed only because its pooled connection was stale is sent
    // once more, on a new connection.
    for (bool pooled : {true, false}) {
      if (x) x->close();
      x = newExchange(tr, ctx, cu.Host);
      e = x->start(stripUserInfo(cur), hs, *proxy, login, key, pooled);
      if (!e) e = x->waitHeaders();
      if (!e || !x->failedStale()) break;
    }
    if (e) return classifyNetErr(e, *ctx);
    jar_->store(cu, x->headers());

    int st = x->status();
    if (loginHere) {
      // Basic alone answered the login: later requests need not ask first.
      // A refused Basic makes the next one ask again.
      if (st != 401 && x->asked() && !x->askedDigest()) setBasicKnown(loginOrigin, true);
      else if (st == 401 && login.BasicAtOnce) setBasicKnown(loginOrigin, false);
    }
    std::string loc = headerGet(x->headers(), "Location");
    if (isFollowed(st) && !loc.empty()) {
      if (requests >= net_->options().MaxRequests) {
        x->close();
        return classifyNetErr(redirectLimitError(requests), *ctx);
      }
      auto next = resolveURL(cur, loc);
      auto nu = next ? parseURL(*next) : Result<urlParts>(next.error());
      if (!next || !nu) {
        x->close();
        return errInvalidAddress(next ? nu.error().message() : next.error().message());
      }
      x->drain(4096);
      x->close();
      cur = *next;
      cu = *nu;
      continue;
    }
    httpResponse r;
    r.Status = st;
    r.FinalURL = stripUserInfo(cur);  // the address may end up in records and logs
    r.Headers = x->headers();
    r.ContentLength = contentLength(r.Headers);
    r.Body = std::move(x);
    return r;
  }
}

}  // namespace vtl::net
