// libcurl's global set-up and its URL handle, shared by the pieces of the
// transport (private to this folder).
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <string>

namespace vtl::net {

// libcurl's global state, set up once per process.
inline void ensureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

inline std::string stripBrackets(std::string h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

}  // namespace vtl::net
