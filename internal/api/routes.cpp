// The route table and its matcher.
#include <vector>

#include "internal/api/routes.hpp"

namespace vtl::api {

namespace {

using H = handlers;

// Every routed endpoint with its access level. Anything not matched here
// (method or path) is answered by the static handler.
const Route kRoutes[] = {
    {"GET", "/api/ping", levelOpen, "hPing", &H::hPing},
    {"POST", "/api/auth/exchange", levelOpen, "hExchange", &H::hExchange},
    {"GET", "/api/state", levelInterface, "hState", &H::hState},
    {"GET", "/api/about", levelInterface, "hAbout", &H::hAbout},
    {"POST", "/api/downloads", levelInterface, "hAdd", &H::hAdd},
    {"GET", "/api/downloads/{id}", levelInterface, "hDetail", &H::hDetail},
    {"POST", "/api/downloads/{id}/{action}", levelInterface, "hAction", &H::hAction},
    {"POST", "/api/bulk", levelInterface, "hBulk", &H::hBulk},
    {"POST", "/api/stop-all", levelInterface, "hStopAll", &H::hStopAll},
    {"POST", "/api/remove-completed", levelInterface, "hRemoveCompleted", &H::hRemoveCompleted},
    {"GET", "/api/settings", levelInterface, "hGetSettings", &H::hGetSettings},
    {"PUT", "/api/settings", levelInterface, "hPutSettings", &H::hPutSettings},
    {"POST", "/api/limit", levelInterface, "hLimit", &H::hLimit},
    {"POST", "/api/queues/{id}/{action}", levelInterface, "hQueue", &H::hQueue},
    {"GET", "/api/fs", levelInterface, "hFsList", &H::hFsList},
    {"POST", "/api/fs/mkdir", levelInterface, "hFsMkdir", &H::hFsMkdir},
    {"POST", "/api/fs/pick", levelInterface, "hFsPick", &H::hFsPick},
    {"POST", "/api/fs/pick/cancel", levelInterface, "hFsPickCancel", &H::hFsPickCancel},
    {"POST", "/api/categories/dir", levelInterface, "hCategoryDir", &H::hCategoryDir},
    {"GET", "/api/stats", levelInterface, "hStats", &H::hStats},
    {"GET", "/api/browsers", levelInterface, "hBrowsers", &H::hBrowsers},
    {"POST", "/api/browsers/open", levelInterface, "hBrowserOpen", &H::hBrowserOpen},
    {"POST", "/api/batch/expand", levelInterface, "hBatchExpand", &H::hBatchExpand},
    {"POST", "/api/batch/add", levelInterface, "hBatchAdd", &H::hBatchAdd},
    {"GET", "/api/batch/{id}", levelInterface, "hBatchGet", &H::hBatchGet},
    {"POST", "/api/probe", levelInterface, "hProbe", &H::hProbe},
    {"POST", "/api/torrents", levelInterface, "hTorrentFile", &H::hTorrentFile, "application/x-bittorrent"},
    {"GET", "/api/tools", levelInterface, "hTools", &H::hTools},
    {"POST", "/api/tools/install", levelInterface, "hToolInstall", &H::hToolInstall},
    {"POST", "/api/app/quit", levelInterface, "hQuit", &H::hQuit},
    {"POST", "/api/app/window", levelInterface, "hWindow", &H::hWindow},
    {"POST", "/api/app/remove-other", levelInterface, "hRemoveOther", &H::hRemoveOther},
    {"POST", "/api/shutdown/cancel", levelInterface, "hShutdownCancel", &H::hShutdownCancel},
    {"POST", "/api/pairing", levelInterface, "hPairDecide", &H::hPairDecide},
    {"POST", "/api/pairing/revoke", levelInterface, "hPairRevoke", &H::hPairRevoke},
    {"POST", "/api/ext/hello", levelOpen, "hExtHello", &H::hExtHello},
    {"GET", "/api/ext/config", levelExtension, "hExtConfig", &H::hExtConfig},
    {"POST", "/api/ext/capture", levelExtension, "hExtCapture", &H::hExtCapture},
    {"POST", "/api/ext/add", levelExtension, "hExtAdd", &H::hExtAdd},
    {"POST", "/api/ext/links", levelExtension, "hExtLinks", &H::hExtLinks},
    {"POST", "/api/ext/media", levelExtension, "hExtMedia", &H::hExtMedia},
    {"POST", "/api/ext/show", levelExtension, "hExtShow", &H::hExtShow},
    {"POST", "/api/ext/video", levelExtension, "hExtVideo", &H::hExtVideo},
    {"POST", "/api/internal/show", levelInternal, "hInternalShow", &H::hInternalShow},
    {"POST", "/api/internal/code", levelInternal, "hInternalCode", &H::hInternalCode},
    {"POST", "/api/internal/add", levelInternal, "hInternalAdd", &H::hInternalAdd},
    {"POST", "/api/internal/quit", levelInternal, "hInternalQuit", &H::hInternalQuit},
};

// Cuts at each slash and keeps the empty pieces, so "/api/ping" gives "", "api", "ping", and
// "/api/ping/" gives a fourth, empty one. The pieces are views into path, so the text behind it
// must outlive the result.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The bound includes path.size() because a path ending in a slash leaves i exactly there, and
  // its last empty segment must still be pushed. With a plain less-than, "/api/ping/" would split
  // like "/api/ping" and match the same route.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Literal segments must be equal; a "{name}" segment takes any non-empty one.
// The count of literal segments ranks a match (more is more specific).
int matchPattern(const std::vector<std::string_view>& ps, const std::vector<std::string_view>& qs,
                 std::map<std::string, std::string>* vars) {
  // A named part stands for exactly one segment and never spans a slash. Equal counts also let one
  // index walk both lists below.
  if (ps.size() != qs.size()) return -1;
  int literals = 0;
  std::map<std::string, std::string> got;
  for (size_t i = 0; i < ps.size(); ++i) {
    auto p = ps[i];
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      // "/api/downloads/" has as many segments as "/api/downloads/{id}", so the count check lets
      // it through and it is refused here.
      if (qs[i].empty()) return -1;
      got[std::string(p.substr(1, p.size() - 2))] = std::string(qs[i]);
    } else {
      if (p != qs[i]) return -1;
      // The empty segment before the leading slash counts too: "/api/fs/pick" ranks 4,
      // "/api/downloads/{id}" ranks 3.
      ++literals;
    }
  }
  // Written only after every segment has matched, so a failed attempt leaves the caller's map as
  // it was.
  if (vars) *vars = std::move(got);
  return literals;
}

// The patterns' segments, split once (same order as kRoutes).
const std::vector<std::vector<std::string_view>>& patternSegments() {
  // Requests are handled on several threads; a local static is initialised exactly once even when
  // the first calls race. The views stay valid because the patterns are string literals.
  static const auto split = [] {
    std::vector<std::vector<std::string_view>> out;
    for (const auto& r : kRoutes) out.push_back(segments(r.pattern));
    return out;
  }();
  return split;
}

}  // namespace

std::span<const Route> routeTable() { return kRoutes; }

// Tries every row and keeps the one with the highest rank, so a more specific pattern wins
// wherever it stands in the table. The method is checked before the rank: GET "/api/batch/add"
// reaches hBatchGet with id "add", since the literal pattern is listed for POST only. Without a
// match the result is null and vars is untouched.
const Route* matchRoute(std::string_view method, std::string_view path, std::map<std::string, std::string>* vars) {
  const auto& patterns = patternSegments();
  const auto qs = segments(path);
  const Route* best = nullptr;
  // The same value matchPattern returns for a mismatch, so a row that fails can never pass the
  // comparison below.
  int bestRank = -1;
  for (size_t i = 0; i < patterns.size(); ++i) {
    const Route& r = kRoutes[i];
    std::string_view m = r.method;
    // The comparison is case-sensitive: "get" finds no route.
    if (!(m == method || (m == "GET" && method == "HEAD"))) continue;
    std::map<std::string, std::string> v;
    int rank = matchPattern(patterns[i], qs, &v);
    // Strictly greater, so of two rows with equal rank the earlier one stays.
    if (rank > bestRank) {
      best = &r;
      bestRank = rank;
      // Replaces the whole map, so no names from a less specific earlier match remain.
      if (vars) *vars = std::move(v);
    }
  }
  // Points into the static table, so it stays valid for the whole run and the caller must not free
  // it.
  return best;
}

// An unknown name gives an empty string rather than an error. Since matchPattern refuses empty
// named parts, an empty result for vars filled by matchRoute means the pattern has no part of that
// name.
std::string Call::var(const std::string& name) const {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

}  // namespace vtl::api
