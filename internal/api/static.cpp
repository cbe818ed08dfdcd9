// The built-in web interface's files and the CORS preflight.
#include <vector>

#include "internal/api/routes.hpp"

namespace vtl::api {

// Keeps a stack of path elements: empty ones and "." are dropped, ".." removes the last kept one
// and does nothing at the root. "/a//./b/../c" becomes "/a/c" and "/../x" becomes "/x". The result
// starts with "/" and ends with one only when it is "/" itself.
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// Looks at the last path element only, so the dot in "v1.2/readme" is not taken for an extension
// and the generic type is returned.
std::string contentTypeFor(std::string_view name) {
  auto slash = name.rfind('/');
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(base.substr(dot));
  // std::tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
  };
  for (auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

namespace {

// A name inside the file tree: no empty, "." or ".." element, no leading or
// trailing slash.
bool validName(std::string_view name) {
  if (name.empty()) return false;
  size_t i = 0;
  // The "<=" gives a trailing slash its own turn: for "a/" the second round starts at i = 2, the
  // size, finds an empty element and rejects the name.
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    auto seg = name.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

Response handlers::preflight(Server& s, const Request& req) {
  Response res;
  setCommonHeaders(res);
  std::string origin = req.header("Origin");
  // rfind with position 0 can match only at the start, so this is a prefix test. The ping path
  // must match exactly.
  bool pathOK = req.path.rfind("/api/ext/", 0) == 0 || req.path == "/api/ping";
  if (s.hostOK(req) && isExtensionOrigin(origin) && pathOK) {
    res.status = 204;
    setCORS(res, origin);
    return res;
  }
  // Refusals carry no CORS headers, since setCORS runs only when host, origin and path all pass.
  res.status = 403;
  return res;
}

// The order of the checks matters: the host is tested before anything is answered, and OPTIONS
// must branch off before the method test, which would turn it into a 405.
Response handlers::serveStatic(Server& s, const Request& req) {
  Response res;
  setCommonHeaders(res);
  if (!s.hostOK(req)) {
    writeText(res, 403, "bad host");
    return res;
  }
  if (req.method == "OPTIONS") return preflight(s, req);
  if (req.method != "GET" && req.method != "HEAD") {
    writeText(res, 405, "method not allowed");
    return res;
  }
  // Stops unmatched API paths here, so they get writeErr's 404 instead of a file lookup.
  if (req.path.rfind("/api/", 0) == 0) {
    writeErr(res, 404, "not found");
    return res;
  }
  std::string clean = cleanPath(req.path);
  if (clean == "/") clean = "/index.html";
  // cleanPath's result starts with "/", so dropping one character gives the relative form used by
  // the embedded paths, such as "index.html".
  std::string name = clean.substr(1);
  const base::EmbeddedFile* f = nullptr;
  if (s.opts_.WebFS && validName(name)) f = base::findEmbedded(*s.opts_.WebFS, name);
  if (!f) {
    writeText(res, 404, "404 page not found");
    return res;
  }
  res.status = 200;
  res.set("Content-Type", contentTypeFor(name));
  res.set("Cache-Control", "no-cache");
  res.set("Content-Security-Policy", kStaticCSP);
  res.set("Content-Length", std::to_string(f->data.size()));
  res.body = std::string(f->data);
  return res;
}

}  // namespace vtl::api
