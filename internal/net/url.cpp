// Addresses, header lists and HTTP dates.
#include "internal/net/net.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <ctime>

#include "internal/base/httptext.hpp"
#include "internal/net/curlglue.hpp"

namespace vtl::net {

namespace httptext = base::httptext;
using base::Error;
using base::Result;
using httptext::endsWith;
using httptext::iequals;
using httptext::lower;
using httptext::trim;

// ---- small helpers ----

std::string headerGet(const headerList& h, std::string_view name) {
  // The first match wins, with names compared without regard to case; an absent header and one
  // with an empty value both give an empty string.
  for (const auto& [k, v] : h)
    if (iequals(k, name)) return v;
  return {};
}

std::vector<std::string> headerValues(const headerList& h, std::string_view name) {
  std::vector<std::string> out;
  // Unlike headerGet, this keeps repeated headers, in list order.
  for (const auto& [k, v] : h)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

Result<urlParts> parseURL(std::string_view url) {
  ensureCurl();
  curlURL u;
  std::string s(url);
  // The flag admits schemes that curl does not transfer itself; dialThrough passes socks5 and
  // socks4 proxy addresses through here.
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error::make(curl_url_strerror(rc));
  urlParts p;
  p.Scheme = lower(u.get(CURLUPART_SCHEME));
  char* user = nullptr;
  // Fetched directly because HasUser depends on whether curl reports a name at all, not on the
  // name's text.
  if (curl_url_get(u.h, CURLUPART_USER, &user, CURLU_URLDECODE) == CURLUE_OK && user) {
    p.User = user;
    p.HasUser = true;
    curl_free(user);
  }
  p.Pass = u.get(CURLUPART_PASSWORD, CURLU_URLDECODE);
  // "[::1]" becomes "::1", the form that inet_pton and joinHostPort take.
  p.Host = lower(stripBrackets(u.get(CURLUPART_HOST)));
  if (p.Host.empty()) return Error::make("no host in address");
  // Without a port in the address, curl fills in the scheme's default, such as 80 for http; Port
  // is 0 when there is none.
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
  // User info such as ":pw" has no name to keep, so the @ goes as well.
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
      // Runs of separators yield no empty items: "a, b;;c" gives a, b and c.
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Judges the text alone, with no name lookup. After lower-casing and dropping one final dot and
// the brackets, localhost and names below it count, as do IPv4 addresses starting with 127, their
// IPv4-mapped forms and ::1.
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

// Counts from 0, as tm_mon does; the match is case-sensitive, and -1 means no such month.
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

// Takes digits only, so signs and spaces fail, and writes out only on success. The callers here
// allow at most 4 digits, which cannot overflow an int.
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

// The views point into s, so its text must outlive them. A run of spaces counts as one, which
// asctime's padded day ("Nov  6") relies on.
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
  // The number of words picks the format: 6, 4 or 5. The weekday only has to be a valid name; it
  // is not compared with the date.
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
    // Two-digit years from 69 on belong to the 1900s: 94 means 1994 and is stored as 94, while 68
    // means 2068 and is stored as 168.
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
  // timegm reads the fields as UTC; mktime would shift the result by the local zone.
  time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace vtl::net
