// Small text rules of HTTP header handling shared by the transport and the
// HTTP source.
#pragma once

#include <cctype>
#include <cstring>
#include <string_view>

namespace vtl::core::httptext {

// Without surrounding blanks, tabs and line ends.
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

inline bool endsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

// A character allowed in a header name (an HTTP token).
inline bool isTokenChar(unsigned char c) { return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr; }

}  // namespace vtl::core::httptext
