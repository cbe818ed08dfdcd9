#include "internal/net/net.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>

#include "internal/model/hostmatch.hpp"
#include "internal/model/srcerror.hpp"
#include "internal/net/catrust.hpp"

#include "internal/base/httptext.hpp"

namespace vtl::net {

using std::chrono::milliseconds;
namespace httptext = base::httptext;
using base::Error;
using base::Result;
namespace code = model::code;
using model::classifyNetErr;
using model::curlFailure;
using model::errInvalidAddress;
using model::errProxyAuth;
using model::errProxyLogin;
using model::errProxyRefused;
using model::makeNetErr;
using model::makeSrcErr;
using model::matchHostPattern;
using model::netKind;
using model::netTimeout;
using model::quoteText;
using model::redirectLimitError;

using Clock = std::chrono::steady_clock;

namespace {

void ensureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using httptext::endsWith;
using httptext::iequals;
using httptext::lower;
using httptext::isTokenChar;
using httptext::trim;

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

struct curlURL {
  CURLU* h = curl_url();
  ~curlURL() { curl_url_cleanup(h); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

std::string stripBrackets(std::string h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

}  // namespace

// ---- small helpers ----

std::string headerGet(const headerList& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (iequals(k, name)) return v;
  return {};
}

std::vector<std::string> headerValues(const headerList& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

Result<urlParts> parseURL(std::string_view url) {
  ensureCurl();
  curlURL u;
  std::string s(url);
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error::make(curl_url_strerror(rc));
  urlParts p;
  p.Scheme = lower(u.get(CURLUPART_SCHEME));
  char* user = nullptr;
  if (curl_url_get(u.h, CURLUPART_USER, &user, CURLU_URLDECODE) == CURLUE_OK && user) {
    p.User = user;
    p.HasUser = true;
    curl_free(user);
  }
  p.Pass = u.get(CURLUPART_PASSWORD, CURLU_URLDECODE);
  p.Host = lower(stripBrackets(u.get(CURLUPART_HOST)));
  if (p.Host.empty()) return Error::make("no host in address");
  std::string port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.Port = port.empty() ? 0 : std::atoi(port.c_str());
  p.Path = u.get(CURLUPART_PATH);
  if (p.Path.empty()) p.Path = "/";
  return p;
}

std::string stripUserInfo(std::string_view url) {
  ensureCurl();
  curlURL u;
  std::string s(url);
  if (curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return s;
  char* user = nullptr;
  if (curl_url_get(u.h, CURLUPART_USER, &user, 0) != CURLUE_OK) return s;
  curl_free(user);
  curl_url_set(u.h, CURLUPART_USER, nullptr, 0);
  curl_url_set(u.h, CURLUPART_PASSWORD, nullptr, 0);
  std::string out = u.get(CURLUPART_URL);
  return out.empty() ? s : out;
}

std::string withoutPassword(std::string_view url) {
  std::string in(url);
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return in;
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view auth = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return in;
  std::string_view info = auth.substr(0, at);
  size_t colon = info.find(':');
  if (colon == std::string_view::npos) return in;
  std::string out(url.substr(0, start));
  if (colon > 0) out.append(info.substr(0, colon)).push_back('@');
  out.append(url.substr(start + at + 1));
  // Kept only when the parser reads it as the same address without a
  // password; anything odder goes without its user info at all.
  auto before = parseURL(in), after = parseURL(out);
  if (!before || !after || !after->Pass.empty() || after->Host != before->Host || after->User != before->User)
    return stripUserInfo(in);
  return out;
}

Result<std::string> resolveURL(std::string_view base, std::string_view ref) {
  ensureCurl();
  curlURL u;
  std::string b(base), r(ref);
  if (curl_url_set(u.h, CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return Error::make("invalid base address");
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
  if (rc != CURLUE_OK) return Error::make(std::string("invalid redirect address: ") + curl_url_strerror(rc));
  std::string out = u.get(CURLUPART_URL);
  if (out.empty()) return Error::make("invalid redirect address");
  return out;
}

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t' || c == ',' || c == ';') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool isLoopbackHost(std::string_view host) {
  std::string h = lower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  h = stripBrackets(h);
  if (h == "localhost" || endsWith(h, ".localhost")) return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

namespace {

int monthIndex(std::string_view m) {
  static const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (m == names[i]) return i;
  return -1;
}

bool isWeekday(std::string_view d, bool full) {
  static const char* shortN[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* longN[] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                "Friday", "Saturday", "Sunday"};
  for (int i = 0; i < 7; ++i)
    if (d == (full ? longN[i] : shortN[i])) return true;
  return false;
}

bool parseNum(std::string_view s, size_t minDigits, size_t maxDigits, int& out) {
  if (s.size() < minDigits || s.size() > maxDigits) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool parseClock(std::string_view s, std::tm& tm) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  return parseNum(s.substr(0, 2), 2, 2, tm.tm_hour) && parseNum(s.substr(3, 2), 2, 2, tm.tm_min) &&
         parseNum(s.substr(6, 2), 2, 2, tm.tm_sec) && tm.tm_hour < 24 && tm.tm_min < 60 &&
         tm.tm_sec < 60;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view s) {
  s = trim(s);
  auto w = words(s);
  std::tm tm{};
  bool ok = false;
  if (w.size() == 6 && w[0].size() == 4 && w[0][3] == ',' && isWeekday(w[0].substr(0, 3), false) &&
      w[5] == "GMT") {
    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    int year = 0;
    tm.tm_mon = monthIndex(w[2]);
    ok = parseNum(w[1], 2, 2, tm.tm_mday) && tm.tm_mon >= 0 && parseNum(w[3], 4, 4, year) &&
         parseClock(w[4], tm);
    tm.tm_year = year - 1900;
  } else if (w.size() == 4 && w[0].size() > 1 && w[0].back() == ',' &&
             isWeekday(w[0].substr(0, w[0].size() - 1), true) && w[1].size() == 9 &&
             w[1][2] == '-' && w[1][6] == '-') {
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT (any zone name: read as UTC)
    int yy = 0;
    tm.tm_mon = monthIndex(w[1].substr(3, 3));
    ok = parseNum(w[1].substr(0, 2), 2, 2, tm.tm_mday) && tm.tm_mon >= 0 &&
         parseNum(w[1].substr(7, 2), 2, 2, yy) && parseClock(w[2], tm) && !w[3].empty();
    tm.tm_year = (yy >= 69 ? 1900 + yy : 2000 + yy) - 1900;
  } else if (w.size() == 5 && isWeekday(w[0], false)) {
    // asctime: Sun Nov  6 08:49:37 1994
    int year = 0;
    tm.tm_mon = monthIndex(w[1]);
    ok = tm.tm_mon >= 0 && parseNum(w[2], 1, 2, tm.tm_mday) && parseClock(w[3], tm) &&
         parseNum(w[4], 4, 4, year);
    tm.tm_year = year - 1900;
  }
  if (!ok || tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
  time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// ---- cookies ----

// A small RFC 6265 store without a public-suffix list: a Domain attribute
// must name the host or a parent of it that has a dot.
class cookieJar {
 public:
  void store(const urlParts& u, const headerList& h) {
    std::lock_guard lk(mu_);
    for (const auto& v : headerValues(h, "Set-Cookie")) storeOne(u, v);
  }

  std::string header(const urlParts& u) const {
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
    std::stable_sort(hits.begin(), hits.end(),
                     [](const entry* a, const entry* b) { return a->path.size() > b->path.size(); });
    std::string out;
    for (const entry* e : hits) {
      if (!out.empty()) out += "; ";
      out += e->name + "=" + e->value;
    }
    return out;
  }

 private:
  struct entry {
    std::string name, value, domain, path;
    bool hostOnly = true, secure = false;
    std::optional<std::chrono::system_clock::time_point> expires;
  };

  static bool isIP(const std::string& h) {
    in_addr a4{};
    in6_addr a6{};
    return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
  }
  static bool domainMatch(const std::string& host, const std::string& domain) {
    return host == domain || (endsWith(host, "." + domain) && !isIP(host));
  }
  static bool pathMatch(const std::string& req, const std::string& cp) {
    if (req == cp) return true;
    if (req.compare(0, cp.size(), cp) != 0) return false;
    return cp.back() == '/' || (req.size() > cp.size() && req[cp.size()] == '/');
  }
  static std::string defaultPath(const std::string& p) {
    if (p.empty() || p[0] != '/') return "/";
    size_t i = p.rfind('/');
    return i == 0 ? "/" : p.substr(0, i);
  }

  void storeOne(const urlParts& u, std::string_view line) {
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
        if (!v.empty() && end && *end == '\0') maxAge = n;
      } else if (key == "expires") {
        if (auto t = parseHTTPDate(val)) e.expires = *t;
      }
    }
    auto now = std::chrono::system_clock::now();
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
      if (isIP(u.Host) || domain.find('.') == std::string::npos || !domainMatch(u.Host, domain))
        return;  // not allowed to set it
      e.domain = domain;
      e.hostOnly = false;
    }
    if (e.path.empty()) e.path = defaultPath(u.Path);
    auto same = [&](const entry& x) { return x.name == e.name && x.domain == e.domain && x.path == e.path; };
    list_.erase(std::remove_if(list_.begin(), list_.end(), same), list_.end());
    if (remove) return;
    if (list_.size() >= 3000) list_.erase(list_.begin());
    list_.push_back(std::move(e));
  }

  mutable std::mutex mu_;
  std::vector<entry> list_;
};

// ---- transport ----

namespace {

// The certificate authorities a transport's connections trust, worked out
// once when it is made (reading files: never under a lock).
struct tlsRoots {
  std::string Blob;     // PEM text given in memory; replaces any bundle file
  std::string File;     // bundle file; "" libcurl's built-in one
  std::string Dir;      // hashed folder; "" libcurl's built-in one
  bool NoDir = false;   // no folder at all: an embedder's own roots only
};

tlsRoots rootsFor(const netOptions& o) {
  tlsRoots r;
  std::string extra = o.CAFile ? o.CAFile() : std::string();
  if (!o.RootCAs.empty()) {
    r.NoDir = true;
    std::string certs = caFileCerts(extra);
    bool text = o.RootCAs.rfind("-----BEGIN", 0) == 0;
    if (text) r.Blob = o.RootCAs + "\n" + certs;
    else if (!certs.empty()) r.Blob = bundleFileText(o.RootCAs) + certs;
    else r.File = o.RootCAs;
    return r;
  }
  caTrust t = caTrustFrom(o.Getenv, extra);
  r.File = t.File;
  r.Dir = t.Dir;
  r.Blob = caBundleText(t);
  return r;
}

// One parked multi handle with its easy handle; the multi's connection cache
// holds the idle connection(s).
struct connSlot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;
  Clock::time_point idleSince{};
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

}  // namespace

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

  Clock::time_point now() const { return opts_.Now ? opts_.Now() : Clock::now(); }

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

// ---- one exchange: request, answer headers, body stream ----

namespace {

// An answer's headers may take this much in all (each line at most libcurl's
// 100 KB), and this many lines.
constexpr std::size_t kMaxHeaderBytes = 256 << 10;
constexpr std::size_t kMaxHeaderLines = 1000;

// The code of a status line "HTTP/1.1 200 OK" (the version as digits and
// dots, a blank, three digits, then a blank or the end); 0 when the line is
// not one.
int statusOf(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return 0;
  size_t i = 5;
  while (i < line.size() && (std::isdigit(static_cast<unsigned char>(line[i])) || line[i] == '.')) ++i;
  if (i == 5 || i + 4 > line.size() || line[i] != ' ') return 0;
  int code = 0;
  for (size_t k = i + 1; k < i + 4; ++k) {
    if (!std::isdigit(static_cast<unsigned char>(line[k]))) return 0;
    code = code * 10 + (line[k] - '0');
  }
  if (i + 4 < line.size() && line[i + 4] != ' ') return 0;
  return code;
}

// Answers no retry can mend: the server does not speak HTTP as it should.
Error errBadStatusLine(std::string_view line) {
  return makeSrcErr(code::Proto,
                    "the server's answer does not begin with a valid status line (" +
                        quoteText(line.substr(0, 120)) + ")",
                    true);
}
Error errSwitchedProtocols() {
  return makeSrcErr(code::Proto, "the server switched to another protocol (HTTP 101) instead of sending the file",
                    true, false, 101);
}
Error errHeaderLineTooLong() {
  return makeSrcErr(code::Proto, "the server sent a header line too long to read (over 100 KB)", true);
}
Error errHeadersTooLong() {
  return makeSrcErr(code::Proto, "the server sent more headers than an answer may have (over 256 KB or 1000 lines)",
                    true);
}

// Every Content-Length of an answer (headers and comma lists) must be the
// same decimal number: a second, different length or an unreadable one
// leaves the body's end unknown.
Error checkLengths(const headerList& h) {
  std::string first;
  for (const auto& [k, v] : h) {
    if (!iequals(k, "Content-Length")) continue;
    std::string_view rest = v;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view item = trim(rest.substr(0, comma));
      bool digits = !item.empty() && item.size() <= 18 &&
                    std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!digits)
        return makeSrcErr(code::Proto, "the server sent an unreadable length (Content-Length: " + quoteText(v) + ")",
                          true);
      std::string value(item);
      while (value.size() > 1 && value.front() == '0') value.erase(0, 1);
      if (first.empty()) first = value;
      else if (value != first)
        return makeSrcErr(code::Proto,
                          "the server sent two different lengths (Content-Length: " + first + " and " + value + ")",
                          true);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return {};
}

// The login one request offers the server.
struct loginOffer {
  std::string User;
  std::string Pass;
  bool BasicAtOnce = false;  // the origin asked for Basic alone before
};

class xfer final : public bodyStream {
 public:
  xfer(std::shared_ptr<httpTransport> tr, base::Ctx ctx, std::string host)
      : tr_(std::move(tr)), ctx_(std::move(ctx)), host_(std::move(host)) {}
  ~xfer() override { close(); }

  // Configures the handle and starts the request; pooled false forces a new
  // connection.
  Error start(const std::string& url, const headerList& headers, const proxyChoice& proxy,
              const loginOffer& login, const std::string& key, bool pooled = true) {
    slot_ = tr_->take(key, pooled);
    CURL* e = slot_->easy;
    const netOptions& o = tr_->opts();
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_SHARE, tr_->share());
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.ConnectTimeout.count()));
    long ka = std::max<long>(1, static_cast<long>(o.KeepAlive.count() / 1000));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, ka);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, ka);
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 131072L);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, std::max<long>(1, static_cast<long>(o.IdleConnTimeout.count() / 1000)));
    // The program decodes content itself; libcurl only undoes chunking.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Verification stays on (libcurl's default); only the roots change. An
    // HTTPS proxy is checked against the same ones.
    const tlsRoots& roots = tr_->roots();
    if (!roots.Blob.empty()) {
      curl_blob blob{const_cast<char*>(roots.Blob.data()), roots.Blob.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    } else if (!roots.File.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, roots.File.c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, roots.File.c_str());
    }
    if (roots.NoDir) {
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    } else if (!roots.Dir.empty()) {
      curl_easy_setopt(e, CURLOPT_CAPATH, roots.Dir.c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, roots.Dir.c_str());
    }
    // Proxy: always explicit, so libcurl never consults the environment.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    if (proxy.direct()) {
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    } else {
      std::string p = proxy.URL;
      // SOCKS5 proxies resolve the target name themselves.
      if (p.rfind("socks5://", 0) == 0) p = "socks5h://" + p.substr(9);
      curl_easy_setopt(e, CURLOPT_PROXY, p.c_str());
      if (!proxy.User.empty()) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy.User.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy.Pass.c_str());
      }
      curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    }
    if (!login.User.empty()) {
      // libcurl answers the server's 401 in the scheme it names; with both
      // allowed it sends nothing until asked. Basic alone goes at once.
      curl_easy_setopt(e, CURLOPT_USERNAME, login.User.c_str());
      curl_easy_setopt(e, CURLOPT_PASSWORD, login.Pass.c_str());
      curl_easy_setopt(e, CURLOPT_HTTPAUTH, login.BasicAtOnce ? CURLAUTH_BASIC : CURLAUTH_BASIC | CURLAUTH_DIGEST);
      loginOffered_ = true;
    }
    for (const auto& [k, v] : headers) {
      // "Name;" sends an empty value ("Name:" would remove the header).
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      hdrs_ = curl_slist_append(hdrs_, line.c_str());
    }
    // libcurl adds Accept on its own unless told otherwise.
    if (headerGet(headers, "Accept").empty()) hdrs_ = curl_slist_append(hdrs_, "Accept: */*");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &xfer::headerCb);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &xfer::writeCb);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &xfer::prereqCb);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &xfer::sockoptCb);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, slot_.get());
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &xfer::closeSocketCb);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, slot_.get());

    CURLM* m = slot_->multi;
    cancelCb_ = ctx_->onCancel([m] { curl_multi_wakeup(m); });
    if (CURLMcode mc = curl_multi_add_handle(m, e); mc != CURLM_OK)
      return Error::make(curl_multi_strerror(mc));
    added_ = true;
    return {};
  }

  // Waits for the final answer's headers.
  Error waitHeaders() {
    Error err = pump([this] { return headersDone_; }, true);
    if (fault_) return fault_;
    if (err) return err;
    if (!headersDone_) {
      // libcurl refuses a header line past its limit as a failed allocation,
      // and a length it cannot use (a negative one) before we see it.
      if (result_ == CURLE_OUT_OF_MEMORY) return errHeaderLineTooLong();
      if (result_ == CURLE_WEIRD_SERVER_REPLY && lower(errbuf_).find("content-length") != std::string::npos)
        return makeSrcErr(code::Proto, std::string("the server sent an unreadable length (") + errbuf_ + ")", true);
      if (result_ != CURLE_OK) return failure();
      return makeNetErr(netKind::other, "read", host_, "the server closed the connection without an answer");
    }
    return {};
  }

  int status() const { return status_; }
  const headerList& headers() const { return headers_; }
  // A 401 came while a login was offered, and whether it named Digest.
  bool asked() const { return asked_; }
  bool askedDigest() const { return askedDigest_; }

  // True when the exchange failed on a parked connection before a byte of
  // its answer arrived: the server had given up on that connection (closed
  // it, or left stray bytes of an earlier answer in it), so the request never
  // got a real answer and may be sent again on a new connection.
  bool failedStale() const {
    if (!slot_ || !slot_->fromPool || !done_ || answered_ || ctx_->done()) return false;
    if (result_ == CURLE_OK && headersDone_) return false;
    long connects = -1;
    curl_easy_getinfo(slot_->easy, CURLINFO_NUM_CONNECTS, &connects);
    return connects == 0;  // libcurl did not already move to a new connection itself
  }

  // Through the socket's low-water mark: the kernel then wakes the poll
  // only once that many bytes are queued (or the peer closed). A poll that
  // times out drops the mark again, so a connection that slows down is read
  // at least every kLowWaitMax and never looks idle.
  bool wakeAt(size_t bytes) override {
    lowWant_ = static_cast<int>(std::min<size_t>(bytes, 1 << 20));
    return true;
  }

  Result<size_t> read(char* buf, size_t len) override {
    if (closed_) return Error::make("read on a closed body");
    if (len == 0) return size_t{0};
    setLowWater(lowWant_);
    if (spillOff_ < spill_.size()) {
      size_t n = std::min(len, spill_.size() - spillOff_);
      std::memcpy(buf, spill_.data() + spillOff_, n);
      spillOff_ += n;
      if (spillOff_ == spill_.size()) {
        spill_.clear();
        spillOff_ = 0;
      }
      return n;
    }
    if (done_) return finish();
    target_ = buf;
    targetLen_ = len;
    filled_ = 0;
    if (paused_) {
      paused_ = false;
      curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
    }
    Error err = pump([this] { return filled_ > 0; }, false);
    size_t got = filled_;
    target_ = nullptr;
    targetLen_ = filled_ = 0;
    if (got > 0) return got;
    if (err) return classifyNetErr(err, *ctx_);
    return finish();
  }

  Error close() override {
    if (closed_) return {};
    closed_ = true;
    cancelCb_.reset();
    if (!slot_) return {};
    setLowWater(0);  // the next answer on this connection starts small
    bool reusable = added_ && done_ && result_ == CURLE_OK;
    if (added_) curl_multi_remove_handle(slot_->multi, slot_->easy);
    // Forget every pointer into this object before the handle is parked.
    curl_easy_reset(slot_->easy);
    curl_slist_free_all(hdrs_);
    hdrs_ = nullptr;
    if (reusable) tr_->put(std::move(slot_));
    else slot_.reset();
    return {};
  }

  // Reads and drops up to limit body bytes, so a short answer can leave its
  // connection in the pool.
  void drain(size_t limit) {
    char buf[4096];
    size_t total = 0;
    while (total < limit) {
      auto n = read(buf, std::min(sizeof buf, limit - total));
      if (!n || *n == 0) break;
      total += *n;
    }
  }

 private:
  Result<size_t> finish() {
    if (result_ == CURLE_OK) return size_t{0};
    return classifyNetErr(failure(), *ctx_);
  }

  Error failure() const {
    CURLcode c = result_;
    // The proxy's own answers are told as the proxy's, never as the server's.
    if (slot_ && slot_->easy) {
      long connectCode = 0;
      curl_easy_getinfo(slot_->easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
      if (connectCode == 407) return errProxyAuth(407);
      if (connectCode >= 300) return errProxyRefused("HTTP " + std::to_string(connectCode) + " to CONNECT");
      long px = CURLPX_OK;
      if (c == CURLE_PROXY && curl_easy_getinfo(slot_->easy, CURLINFO_PROXY_ERROR, &px) == CURLE_OK) {
        if (px == CURLPX_USER_REJECTED) return errProxyLogin();
        if (px == CURLPX_NO_AUTH) return errProxyAuth(0);
        if (px == CURLPX_REPLY_NOT_ALLOWED) return errProxyRefused("the SOCKS proxy refused the connection");
      }
    }
    // Once the request went out, "unsupported protocol" means the answer was
    // not HTTP (stray bytes, HTTP/0.9), not that the address was unusable.
    if (c == CURLE_UNSUPPORTED_PROTOCOL && sentAt_) c = CURLE_WEIRD_SERVER_REPLY;
    return curlFailure(c, errbuf_, host_);
  }

  template <class Pred>
  Error pump(Pred pred, bool awaitingHeaders) {
    CURLM* m = slot_->multi;
    for (;;) {
      if (pred()) return {};
      if (ctx_->done()) return ctx_->err();
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK)
        return Error::make(curl_multi_strerror(mc));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
          // A held 401 that libcurl did not answer again is the answer.
          if (held401_ && result_ == CURLE_OK) headersDone_ = true;
          held401_ = false;
        }
      if (pred() || done_) return {};
      milliseconds wait{1000};
      wait = std::min(wait, ctx_->remaining());
      if (awaitingHeaders && sentAt_) {
        auto left_ = tr_->opts().HeaderTimeout -
                     std::chrono::duration_cast<milliseconds>(Clock::now() - *sentAt_);
        if (left_ <= milliseconds::zero()) return netTimeout("awaiting response headers");
        wait = std::min(wait, left_);
      }
      if (lowat_ > 1) wait = std::min(wait, kLowWaitMax);
      if (wait < milliseconds{1}) wait = milliseconds{1};
      int ready = 0;
      curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), &ready);
      if (ready == 0 && lowat_ > 1) setLowWater(0);
    }
  }

  void setLowWater(int bytes) {
    int v = std::max(bytes, 1);
    if (v == lowat_ || !slot_) return;
    if (slot_->fd == CURL_SOCKET_BAD) return;
    if (::setsockopt(slot_->fd, SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v) == 0) lowat_ = v;
  }

  // Returning 0 from here aborts the transfer; fault_ then says why.
  static size_t headerCb(char* p, size_t size, size_t n, void* ud) {
    auto* x = static_cast<xfer*>(ud);
    size_t len = size * n;
    x->answered_ = true;
    if (x->headersDone_) return len;  // trailers
    std::string_view line(p, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!x->statusSeen_) {
      // Each answer (a 1xx one, a 401 libcurl answers itself, then the real
      // one) begins with its status line.
      int code = statusOf(line);
      if (code < 100) {
        x->fault_ = errBadStatusLine(line);
        return 0;
      }
      if (code == 101) {
        x->fault_ = errSwitchedProtocols();
        return 0;
      }
      x->headers_.clear();
      x->headerBytes_ = 0;
      x->status_ = code;
      x->statusSeen_ = true;
      x->held401_ = false;
      return len;
    }
    if (line.empty()) {
      // With a login offered, libcurl may answer a 401 itself and send the
      // request again: the 401 is held until its body arrives (libcurl
      // passes on no body it ignores) or the transfer ends.
      if (x->status_ == 401 && x->loginOffered_) {
        x->held401_ = true;
        x->asked_ = true;
        x->statusSeen_ = false;
      } else if (x->status_ >= 200) {
        x->headersDone_ = true;
      } else {
        x->statusSeen_ = false;  // 1xx answers: wait for the real one
      }
      return len;
    }
    x->headerBytes_ += len;
    if (x->headerBytes_ > kMaxHeaderBytes || x->headers_.size() >= kMaxHeaderLines) {
      x->fault_ = errHeadersTooLong();
      return 0;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !x->headers_.empty()) {
      x->headers_.back().second += " " + std::string(trim(line));
    } else if (size_t c = line.find(':'); c != std::string_view::npos) {
      x->headers_.emplace_back(std::string(trim(line.substr(0, c))), std::string(trim(line.substr(c + 1))));
      if (x->status_ == 401 && iequals(x->headers_.back().first, "www-authenticate") &&
          lower(x->headers_.back().second).find("digest") != std::string::npos)
        x->askedDigest_ = true;
    }
    return len;
  }

  static size_t writeCb(char* p, size_t size, size_t n, void* ud) {
    auto* x = static_cast<xfer*>(ud);
    size_t len = size * n;
    x->answered_ = true;
    if (x->held401_) {
      x->held401_ = false;
      x->headersDone_ = true;
    }
    if (x->spillOff_ < x->spill_.size()) {
      x->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    size_t k = 0;
    if (x->target_) {
      k = std::min(len, x->targetLen_ - x->filled_);
      std::memcpy(x->target_ + x->filled_, p, k);
      x->filled_ += k;
    }
    if (k < len) {
      x->spill_.assign(p + k, p + len);
      x->spillOff_ = 0;
    }
    return len;
  }

  static int sockoptCb(void* ud, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<connSlot*>(ud)->fd = fd;
    return CURL_SOCKOPT_OK;
  }

  static int closeSocketCb(void* ud, curl_socket_t fd) {
    auto* slot = static_cast<connSlot*>(ud);
    if (slot->fd == fd) slot->fd = CURL_SOCKET_BAD;
    return ::close(fd);
  }

  static int prereqCb(void* ud, char*, char*, int, int) {
    static_cast<xfer*>(ud)->sentAt_ = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  std::shared_ptr<httpTransport> tr_;
  base::Ctx ctx_;
  std::string host_;
  std::unique_ptr<connSlot> slot_;
  base::Context::CallbackHandle cancelCb_;
  curl_slist* hdrs_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool added_ = false, closed_ = false;
  bool headersDone_ = false, done_ = false, paused_ = false, answered_ = false;
  bool loginOffered_ = false, held401_ = false, asked_ = false, askedDigest_ = false;
  CURLcode result_ = CURLE_OK;
  int status_ = 0;
  bool statusSeen_ = false;  // the current answer's status line came
  std::size_t headerBytes_ = 0;
  Error fault_;  // why the header callback stopped the transfer
  headerList headers_;
  std::optional<Clock::time_point> sentAt_;
  std::vector<char> spill_;
  size_t spillOff_ = 0;
  char* target_ = nullptr;
  size_t targetLen_ = 0, filled_ = 0;
  int lowWant_ = 0;  // asked through wakeAt
  int lowat_ = 1;    // set on the socket now
  static constexpr milliseconds kLowWaitMax{250};
};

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

std::int64_t contentLength(const headerList& h) {
  if (!headerGet(h, "Transfer-Encoding").empty()) return -1;
  std::string v = std::string(trim(headerGet(h, "Content-Length")));
  if (v.empty()) return -1;
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

// ---- client ----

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
    std::unique_ptr<xfer> x;
    Error e;
    // A GET that failed only because its pooled connection was stale is sent
    // once more, on a new connection.
    for (bool pooled : {true, false}) {
      if (x) x->close();
      x = std::make_unique<xfer>(tr, ctx, cu.Host);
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
    // The body of a good answer is the file: its length must be clear.
    if (st >= 200 && st <= 299 && headerGet(x->headers(), "Transfer-Encoding").empty()) {
      if (Error bad = checkLengths(x->headers())) {
        x->close();
        return bad;
      }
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

// ---- netState ----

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

sysProxyInfo netState::systemProxy() {
  std::lock_guard lk(mu_);
  auto now = Clock::now();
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
  if (ipBytes(eh, eb, ef)) return hostIP && ef == hf && std::memcmp(hb.data(), eb.data(), hf == 4 ? 4 : 16) == 0;
  int eport = 0;
  if (size_t c = entry.rfind(':'); c != std::string::npos && entry.find(']') == std::string::npos) {
    eport = std::atoi(entry.c_str() + c + 1);
    entry.resize(c);
  }
  if (eport && eport != port) return false;
  if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
  if (entry.empty()) return false;
  if (entry[0] == '.') return endsWith(host, entry);
  return host == entry || endsWith(host, "." + entry);
}

}  // namespace

Result<std::string> normalizeProxyAddress(std::string_view raw) { return normalizeProxy(raw); }

proxyChoice netState::fromEnvironment(const urlParts& u) const {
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

Result<proxyChoice> netState::proxyFor(std::string_view url) {
  auto u = parseURL(url);
  if (!u) return errInvalidAddress(u.error().message());
  if (isLoopbackHost(u->Host) && !opts_.ProxyLoopback) return proxyChoice{};
  proxySettings ps = opts_.Settings ? opts_.Settings() : proxySettings{};
  if (ps.Mode == "none") return proxyChoice{};
  if (ps.Mode == "manual") {
    if (trim(ps.URL).empty()) return proxyChoice{};
    auto addr = normalizeProxy(ps.URL);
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
  if (sp.Enabled) {
    for (const auto& p : sp.Bypass)
      if (matchHostPattern(p, u->Host)) return proxyChoice{};
    std::string hp;
    std::string scheme = "http://";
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
