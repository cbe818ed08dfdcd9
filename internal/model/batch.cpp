#include "internal/model/batch.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_set>

namespace vtl::model {

using base::Error;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isWordChar(char c) { return isDigit(c) || isLetter(c) || c == '_'; }

std::string_view trim(std::string_view s) {
  auto isWs = [](char c) { return isSpace(c) || c == '\v'; };
  while (!s.empty() && isWs(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWs(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal digits to a number; values past the range saturate (such a range
// produces more addresses than any limit anyway).
std::uint64_t parseNumber(std::string_view digits) {
  std::uint64_t v = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (kMax - d) / 10) return kMax;
    v = v * 10 + d;
  }
  return v;
}

// One range as written: the text of both ends and of the step.
struct RangeSpec {
  size_t begin = 0, end = 0;  // position of '[' and one past ']'
  std::string_view from, to, step;
};

// An end of a range: digits, or any single letter.
size_t scanEnd(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && isDigit(s[j])) ++j;
  if (j > i) return j;
  if (i < s.size() && isLetter(s[i])) return i + 1;
  return i;
}

// The range starting at the '[' at position i, if one starts there.
std::optional<RangeSpec> rangeAt(std::string_view s, size_t i) {
  RangeSpec r;
  r.begin = i;
  size_t p = i + 1;
  size_t q = scanEnd(s, p);
  if (q == p) return std::nullopt;
  r.from = s.substr(p, q - p);
  if (q >= s.size() || s[q] != '-') return std::nullopt;
  p = q + 1;
  q = scanEnd(s, p);
  if (q == p) return std::nullopt;
  r.to = s.substr(p, q - p);
  if (q < s.size() && s[q] == ':') {
    p = q + 1;
    q = p;
    while (q < s.size() && isDigit(s[q])) ++q;
    if (q == p) return std::nullopt;
    r.step = s.substr(p, q - p);
  }
  if (q >= s.size() || s[q] != ']') return std::nullopt;
  r.end = q + 1;
  return r;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

// From a towards b (either way) in steps, each value formatted by fmt, until
// out holds cap values or the next step would pass b.
template <class Fmt>
void walkRange(std::uint64_t a, std::uint64_t b, std::uint64_t step, size_t cap, std::vector<std::string>& out,
               Fmt fmt) {
  std::uint64_t v = a;
  while (out.size() < cap) {
    out.push_back(fmt(v));
    if (a <= b) {
      if (b - v < step) break;
      v += step;
    } else {
      if (v - b < step) break;
      v -= step;
    }
  }
}

// The values of one range, at most limit+1 of them (one more than allowed is
// enough for the caller to refuse the pattern).
base::Result<std::vector<std::string>> rangeValues(const RangeSpec& r, int limit) {
  std::uint64_t step = r.step.empty() ? 1 : parseNumber(r.step);
  if (step == 0) step = 1;
  std::vector<std::string> out;
  const size_t cap = static_cast<size_t>(limit) + 1;
  bool fromNum = allDigits(r.from), toNum = allDigits(r.to);
  if (fromNum && toNum) {
    std::uint64_t a = parseNumber(r.from), b = parseNumber(r.to);
    bool pad = (r.from.size() > 1 && r.from[0] == '0') || (r.to.size() > 1 && r.to[0] == '0');
    size_t width = pad ? std::max(r.from.size(), r.to.size()) : 0;
    walkRange(a, b, step, cap, out, [&](std::uint64_t v) {
      std::string t = std::to_string(v);
      if (t.size() < width) t.insert(0, width - t.size(), '0');
      return t;
    });
  } else if (r.from.size() == 1 && r.to.size() == 1 && isLetter(r.from[0]) && isLetter(r.to[0])) {
    walkRange(static_cast<unsigned char>(r.from[0]), static_cast<unsigned char>(r.to[0]), step, cap, out,
              [](std::uint64_t v) { return std::string(1, static_cast<char>(v)); });
  } else {
    return Error::make("the range [" + std::string(r.from) + "-" + std::string(r.to) +
                       "] mixes letters and numbers");
  }
  if (out.empty()) return Error::make("the range [" + std::string(r.from) + "-" + std::string(r.to) + "] is empty");
  return out;
}


std::string tooManyBytes(std::size_t maxBytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  std::string amount = maxBytes % kMiB == 0 ? std::to_string(maxBytes / kMiB) + " MiB" : std::to_string(maxBytes) + " bytes";
  return "more than " + amount + " of addresses";
}

}  // namespace

base::Result<std::vector<std::string>> ExpandBatch(std::string_view pattern, int limit, std::size_t maxBytes) {
  if (limit < 1) limit = kBatchLimit;
  if (maxBytes == 0) maxBytes = kBatchMaxBytes;
  std::string_view p = trim(pattern);
  if (p.empty()) return Error::make("empty pattern");
  if (p.size() > maxBytes) return Error::make("the pattern produces " + tooManyBytes(maxBytes));

  std::vector<RangeSpec> ranges;
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '[') {
      if (auto r = rangeAt(p, i)) {
        ranges.push_back(*r);
        i = r->end;
        continue;
      }
    }
    ++i;
  }
  if (ranges.empty()) return std::vector<std::string>{std::string(p)};

  // literals[k] is the text before range k; literals.back() the text after the last.
  std::vector<std::string_view> literals;
  std::vector<std::vector<std::string>> values;
  size_t at = 0;
  std::uint64_t product = 1;
  for (const auto& r : ranges) {
    literals.push_back(p.substr(at, r.begin - at));
    at = r.end;
    auto v = rangeValues(r, limit);
    if (!v) return v.error();
    product *= v->size();
    if (product > static_cast<std::uint64_t>(limit))
      return Error::make("the pattern produces more than " + std::to_string(limit) + " addresses");
    values.push_back(std::move(*v));
  }
  literals.push_back(p.substr(at));

  // Every address holds all literals and one value of each range; each value
  // of a range appears in product / (its range's length) addresses.
  std::uint64_t literalBytes = 0;
  for (auto l : literals) literalBytes += l.size();
  std::uint64_t total = product * literalBytes;
  for (const auto& v : values) {
    std::uint64_t valueBytes = 0;
    for (const auto& s : v) valueBytes += s.size();
    total += valueBytes * (product / v.size());
  }
  if (total > maxBytes) return Error::make("the pattern produces " + tooManyBytes(maxBytes));

  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(product));
  std::vector<size_t> idx(values.size(), 0);
  for (;;) {
    std::string s;
    for (size_t k = 0; k < values.size(); ++k) {
      s += literals[k];
      s += values[k][idx[k]];
    }
    s += literals.back();
    out.push_back(std::move(s));
    // Odometer: the last range moves fastest.
    size_t k = values.size();
    while (k > 0) {
      --k;
      if (++idx[k] < values[k].size()) break;
      idx[k] = 0;
      if (k == 0) return out;
    }
  }
}

namespace {

// The addresses of text; stops (and sets over) once they take more than maxBytes.
std::vector<std::string> findURLs(std::string_view text, int limit, std::size_t maxBytes, bool& over) {
  if (limit < 1) limit = kBatchLimit;
  over = false;
  std::size_t bytes = 0;
  auto lowerAt = [&](size_t i) {
    char c = text[i];
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  auto startsWithCI = [&](size_t i, std::string_view word) {
    if (i + word.size() > text.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
      if (lowerAt(i + k) != word[k]) return false;
    return true;
  };
  auto allowed = [](char c) { return !isSpace(c) && c != '<' && c != '>' && c != '"' && c != '\'' && c != '`'; };

  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  size_t i = 0;
  while (i < text.size() && out.size() < static_cast<size_t>(limit)) {
    // A match starts at a word boundary: the scheme begins with a letter, so
    // the character before it must not be a word character.
    if (i > 0 && isWordChar(text[i - 1])) {
      ++i;
      continue;
    }
    size_t schemeLen = 0;
    if (startsWithCI(i, "https://")) schemeLen = 8;
    else if (startsWithCI(i, "http://")) schemeLen = 7;
    else if (startsWithCI(i, "ftp://")) schemeLen = 6;
    else if (startsWithCI(i, "magnet:?")) schemeLen = 8;
    if (schemeLen == 0 || i + schemeLen >= text.size() || !allowed(text[i + schemeLen])) {
      ++i;
      continue;
    }
    size_t end = i + schemeLen;
    while (end < text.size() && allowed(text[end])) ++end;
    std::string_view m = text.substr(i, end - i);
    i = end;
    while (!m.empty() && std::string_view(".,;:!?)]}>").find(m.back()) != std::string_view::npos) m.remove_suffix(1);
    if (m.empty()) continue;
    std::string u(m);
    if (!seen.count(u)) {
      bytes += u.size();
      if (bytes > maxBytes) {
        over = true;
        break;
      }
      seen.insert(u);
      out.push_back(std::move(u));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> ParseURLList(std::string_view text, int limit) {
  bool over = false;
  return findURLs(text, limit, static_cast<std::size_t>(-1), over);
}

base::Result<std::vector<std::string>> ParseURLListWithin(std::string_view text, int limit, std::size_t maxBytes) {
  if (maxBytes == 0) maxBytes = kBatchMaxBytes;
  bool over = false;
  auto out = findURLs(text, limit, maxBytes, over);
  if (over) return Error::make("the text holds " + tooManyBytes(maxBytes));
  return out;
}

}  // namespace vtl::model
