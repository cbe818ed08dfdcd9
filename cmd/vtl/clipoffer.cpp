/*
 * Decides whether copied text is one downloadable address by passing it through a chain of tests,
 * where the first that fails gives no result. clipboardDownload trims the text, checks length,
 * blanks and scheme, then cuts out the host for the skip list and the last path segment for the
 * extension list. Lower-cased and decoded copies serve only for comparing; the address returned
 * keeps its own case and escapes. No state is kept between calls.
 */
#include "cmd/vtl/clipoffer.hpp"

#include <algorithm>
#include <cctype>

namespace vtl::app {

using model::CaptureCfg;
using model::defaultCaptureExts;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Only s is lowered, so prefix must already be in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

// A skip pattern as the extension compares it: trimmed, lower case, without
// a leading "*." or ".".
std::string normPattern(std::string_view p) {
  size_t a = 0, b = p.size();
  while (a < b && std::isspace(static_cast<unsigned char>(p[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(p[b - 1]))) --b;
  std::string s = lower(p.substr(a, b - a));
  if (s.rfind("*.", 0) == 0) s.erase(0, 2);
  else if (s.rfind('.', 0) == 0) s.erase(0, 1);
  return s;
}

// The added dot keeps matches on label borders: "example.com" covers "cdn.example.com" but not
// "myexample.com". host must be in lower case already. A pattern that is empty once normalized
// matches nothing.
bool hostMatches(const std::string& host, std::string_view pattern) {
  std::string p = normPattern(pattern);
  if (host.empty() || p.empty()) return false;
  return host == p || (host.size() > p.size() && host.ends_with("." + p));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoded; the text as it is when an escape is broken.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be present, so "a%2" comes back whole. "%2E" gives 2 * 16 + 14 = 46, a dot.
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return std::string(s);
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// The extension of a file name: after the last dot, lower case, 1 to 8
// letters or digits; a name that starts with its only dot has none.
std::string fileExt(std::string_view name) {
  // "archive.tar.gz" gives "gz", and a name that ends in a dot gives none.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string ext = lower(name.substr(dot + 1));
  if (ext.empty() || ext.size() > 8) return "";
  for (unsigned char c : ext)
    if (!std::isalnum(c)) return "";
  return ext;
}

}  // namespace

std::optional<std::string> clipboardDownload(std::string_view text, const CaptureCfg& capture) {
  size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  std::string_view url = text.substr(a, b - a);
  if (url.empty() || url.size() > kMaxClipAddress) return std::nullopt;
  // One address and nothing else: a sentence that holds one is not offered.
  for (unsigned char c : url)
    if (c <= ' ' || c == 0x7f) return std::nullopt;

  size_t schemeEnd = 0;
  for (std::string_view scheme : {"http://", "https://", "ftp://"})
    if (startsWithNoCase(url, scheme)) schemeEnd = scheme.size();
  if (schemeEnd == 0) return std::nullopt;

  std::string_view rest = url.substr(schemeEnd);
  // An address without a path, query or fragment gives npos here, and substr then takes all of
  // rest.
  size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  // User and password go before the port is looked for, or their colon would end the host:
  // "u:p@host:21" must give "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // An IPv6 host holds colons itself, so the brackets are handled first: "[::1]:8080" gives "::1".
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string h = lower(host);
  if (h.empty()) return std::nullopt;
  for (const auto& p : capture.SkipHosts)
    if (hostMatches(h, p)) return std::nullopt;

  std::string_view path = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  // The query is cut before the last slash is searched, so "/get/a.zip?x=/b" gives "a.zip".
  // Decoding comes after the split, so an escaped slash does not divide the segment.
  path = path.substr(0, path.find_first_of("?#"));
  std::string_view segment = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  std::string ext = fileExt(percentDecoded(segment));
  // The defaults apply only when no list is set; a list that is set but empty accepts nothing.
  // Entries are compared exactly with the lower-case extension, so they need lower case and no
  // dot.
  const auto& exts = capture.Exts ? *capture.Exts : defaultCaptureExts();
  if (ext.empty() || std::find(exts.begin(), exts.end(), ext) == exts.end()) return std::nullopt;
  return std::string(url);
}

}  // namespace vtl::app
