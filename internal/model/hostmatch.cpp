/*
 * Decides whether a host name falls under a user-written pattern. Both strings are trimmed and
 * lower-cased first; the pattern then loses its scheme and port, and what is left goes either to
 * the wildcard matcher or to a suffix comparison that respects the dots. No state is kept between
 * calls.
 */
#include "internal/model/hostmatch.hpp"

#include <string>
#include <vector>

#include "internal/plat/plat.hpp"

namespace vtl::model {

namespace {

std::string lowerTrimmed(std::string_view s) {
  std::string out = plat::trimSpace(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Drops ":port" from "host:port" and "[v6]:port", and the brackets of "[v6]".
// A bare IPv6 address (several colons, no brackets) is left as it is.
std::string stripPort(std::string p) {
  if (!p.empty() && p.front() == '[') {
    size_t close = p.find(']');
    if (close == std::string::npos) return p;
    std::string rest = p.substr(close + 1);
    if (rest.empty() || (rest.front() == ':' && allDigits(std::string_view(rest).substr(1))))
      return p.substr(1, close - 1);
    return p;
  }
  size_t colon = p.find(':');
  if (colon != std::string::npos && p.find(':', colon + 1) == std::string::npos &&
      allDigits(std::string_view(p).substr(colon + 1)))
    p.resize(colon);
  return p;
}

}  // namespace

bool wildcardMatch(std::string_view pattern, std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t star = pattern.find('*', start);
    if (star == std::string_view::npos) {
      pieces.push_back(pattern.substr(start));
      break;
    }
    pieces.push_back(pattern.substr(start, star - start));
    start = star + 1;
  }
  if (pieces.size() == 1) return pattern == text;

  const std::string_view first = pieces.front();
  const std::string_view last = pieces.back();
  if (text.substr(0, first.size()) != first) return false;
  size_t pos = first.size();
  // Taking the leftmost hit for each middle piece leaves the most text for the pieces after it, so
  // no backtracking is needed.
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    size_t at = text.find(pieces[i], pos);
    if (at == std::string_view::npos) return false;
    pos = at + pieces[i].size();
  }
  std::string_view rest = text.substr(pos);
  // The size test keeps the last piece from reusing text already consumed: "ab*ba" does not match
  // "aba", since only "a" is left after "ab".
  return rest.size() >= last.size() && rest.substr(rest.size() - last.size()) == last;
}

bool matchHostPattern(std::string_view pattern, std::string_view host) {
  std::string p = lowerTrimmed(pattern);
  if (p.empty()) return false;
  std::string h = lowerTrimmed(host);
  if (p == "<local>") return h.find('.') == std::string::npos;

  if (size_t scheme = p.find("://"); scheme != std::string::npos) p.erase(0, scheme + 3);
  p = stripPort(std::move(p));
  if (p.empty()) return false;

  if (p.find('*') != std::string::npos) return wildcardMatch(p, h);
  if (p == h) return true;
  if (p.front() == '.') p.erase(0, 1);
  if (p.empty()) return false;
  return h.size() > p.size() && h.compare(h.size() - p.size(), p.size(), p) == 0 && h[h.size() - p.size() - 1] == '.';
}

}  // namespace vtl::model
