/*
 * Compares dotted versions part by part as numbers, so "1.9" is older than "1.10". Parts that are
 * absent or not plain numbers count as 0, which makes "1.2" and "1.2.0" equal.
 */
#include "internal/base/version.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace vtl::base {

namespace {

// The part of v at index i ("" past its last part).
std::string_view partAt(std::string_view v, size_t i) {
  size_t start = 0;
  for (size_t k = 0; k < i; ++k) {
    size_t dot = v.find('.', start);
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
  size_t dot = v.find('.', start);
  return v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
}

size_t partCount(std::string_view v) {
  size_t n = 1;
  for (char c : v) n += c == '.';
  return n;
}

std::uint64_t partValue(std::string_view p) {
  while (!p.empty() && (p.front() == ' ' || p.front() == '\t' || p.front() == '\n' || p.front() == '\r')) p.remove_prefix(1);
  while (!p.empty() && (p.back() == ' ' || p.back() == '\t' || p.back() == '\n' || p.back() == '\r')) p.remove_suffix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  // The whole part must be digits that fit 64 bits. "3-beta" therefore gives 0, and "1.3-beta"
  // ranks below "1.3" and even below "1.1".
  if (ec != std::errc() || end != p.data() + p.size()) return 0;
  return n;
}

}  // namespace

bool olderVersion(std::string_view a, std::string_view b) {
  size_t n = std::max(partCount(a), partCount(b));
  for (size_t i = 0; i < n; ++i) {
    std::uint64_t x = partValue(partAt(a, i)), y = partValue(partAt(b, i));
    // The first differing part decides; equal versions fall through to false, so neither is older.
    if (x != y) return x < y;
  }
  return false;
}

}  // namespace vtl::base
