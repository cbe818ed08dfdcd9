// Tolerant JSON reading helpers. Include only from .cpp files: nlohmann-json
// is heavy and stays out of widely included headers.
//
// Reading rule: a key that is missing, null or of the wrong type leaves the
// field at the value it already has (its default), so one bad field never
// fails a whole file.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace vtl::base {

using Json = nlohmann::json;

inline void readField(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) out = it->get<std::string>();
}

inline void readField(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_boolean()) out = it->get<bool>();
}

// Integers accept any JSON number that fits the target; fractions are cut.
template <class Int>
  requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
inline void readField(const Json& j, const char* key, Int& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      auto v = it->get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) out = static_cast<Int>(v);
    } else {
      auto v = it->get<std::int64_t>();
      if (v >= static_cast<std::int64_t>(std::numeric_limits<Int>::min()) &&
          (v < 0 || static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())))
        out = static_cast<Int>(v);
    }
  } else if (it->is_number_float()) {
    double v = it->get<double>();
    if (v >= static_cast<double>(std::numeric_limits<Int>::min()) &&
        v <= static_cast<double>(std::numeric_limits<Int>::max()))
      out = static_cast<Int>(v);
  }
}

// A list of texts; non-text elements are skipped. A null list reads as empty
// and `present` (when given) tells whether a list was there at all.
inline void readField(const Json& j, const char* key, std::vector<std::string>& out, bool* present = nullptr) {
  auto it = j.find(key);
  if (present) *present = false;
  if (it == j.end() || !it->is_array()) return;
  if (present) *present = true;
  out.clear();
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
}

// Whether arrays and objects in text nest deeper than limit, counted over the
// text without parsing it (brackets inside strings do not count).
inline bool jsonNestingExceeds(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Parses text without throwing; a discarded value when it is not JSON.
inline Json parseJson(const std::string& text) { return Json::parse(text, nullptr, false); }

// Encodes without throwing: invalid UTF-8 is replaced rather than failing.
inline std::string dumpJson(const Json& j, int indent = -1) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vtl::base
