#include "internal/model/filename.hpp"

#include <iconv.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <unordered_set>
#include <vector>

namespace vtl::model {

namespace {

// ---- UTF-8 -----------------------------------------------------------------

constexpr char32_t kBadRune = 0xFFFD;

struct rune {
  char32_t cp;
  size_t len;
  bool ok;
};

bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the character at s[i]; an invalid sequence is one bad byte.
rune decodeRune(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned char { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  unsigned char c = at(0);
  if (c < 0x80) return {c, 1, true};
  const rune bad{kBadRune, 1, false};
  if (c >= 0xC2 && c <= 0xDF) {
    if (!isCont(at(1))) return bad;
    return {static_cast<char32_t>(((c & 0x1F) << 6) | (at(1) & 0x3F)), 2, true};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
    if (at(1) < lo || at(1) > hi || !isCont(at(2))) return bad;
    return {static_cast<char32_t>(((c & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F)), 3, true};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    if (at(1) < lo || at(1) > hi || !isCont(at(2)) || !isCont(at(3))) return bad;
    return {static_cast<char32_t>(((c & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F)),
            4, true};
  }
  return bad;
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    rune r = decodeRune(s, i);
    if (!r.ok) return false;
    i += r.len;
  }
  return true;
}

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

size_t utf8Len(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

bool isSpaceRune(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Unicode white space trimmed at both ends; other bytes (valid or not) stay.
std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    rune r = decodeRune(s, b);
    if (!r.ok || !isSpaceRune(r.cp)) break;
    b += r.len;
  }
  size_t e = s.size();
  while (e > b) {
    size_t start = e - 1;
    while (start > b && e - start < 4 && isCont(static_cast<unsigned char>(s[start]))) --start;
    rune r = decodeRune(s.substr(0, e), start);
    if (!r.ok || start + r.len != e) break;  // a stray byte is never space
    if (!isSpaceRune(r.cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::u32string toRunes(std::string_view utf8) {
  std::u32string out;
  for (size_t i = 0; i < utf8.size();) {
    rune r = decodeRune(utf8, i);
    out += r.cp;
    i += r.len;
  }
  return out;
}

std::string fromRunes(std::u32string_view rs) {
  std::string out;
  for (char32_t c : rs) appendUTF8(out, c);
  return out;
}

size_t byteLen(std::u32string_view rs) {
  size_t n = 0;
  for (char32_t c : rs) n += utf8Len(c);
  return n;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ---- percent and base64 decoding --------------------------------------------

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// nullopt on a "%" not followed by two hex digits. plusIsSpace for queries.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace = false) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Standard alphabet; line breaks are skipped and padding may be missing.
std::optional<std::string> base64Decode(std::string_view s) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : s) {
    if (c == '\r' || c == '\n') continue;
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') { ++pad; continue; }
    else return std::nullopt;
    if (pad) return std::nullopt;  // data after padding
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (pad > 2 || bits >= 6) return std::nullopt;
  return out;
}

// ---- character sets -------------------------------------------------------------

std::string latin1Bytes(std::string_view s) {
  std::string out;
  for (unsigned char c : s) appendUTF8(out, c);
  return out;
}

std::optional<std::string> iconvToUTF8(const std::string& charset, std::string_view in) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::vector<char> buf(4 * in.size() + 16);
  char* inp = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  bool ok = true;
  while (inLeft > 0) {
    char* outp = buf.data();
    size_t outLeft = buf.size();
    size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
    out.append(buf.data(), static_cast<size_t>(outp - buf.data()));
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      ok = false;
      break;
    }
  }
  if (ok) {  // flush a stateful encoding's shift state
    char* outp = buf.data();
    size_t outLeft = buf.size();
    if (iconv(cd, nullptr, nullptr, &outp, &outLeft) == static_cast<size_t>(-1)) ok = false;
    out.append(buf.data(), static_cast<size_t>(outp - buf.data()));
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

// Text in the named character set as UTF-8; nullopt for an unknown set.
std::optional<std::string> toUTF8(std::string_view charset, std::string_view text) {
  std::string cs = lowerASCII(trimSpace(charset));
  if (auto star = cs.find('*'); star != std::string::npos) cs.resize(star);  // RFC 2231 language suffix
  if (cs.empty()) return std::nullopt;
  if (cs == "utf-8" || cs == "utf8") return std::string(text);
  if (cs == "iso-8859-1" || cs == "latin1") return latin1Bytes(text);
  if (cs == "us-ascii" || cs == "ascii") {
    std::string out;
    for (unsigned char c : text) {
      if (c < 0x80) out += static_cast<char>(c);
      else appendUTF8(out, kBadRune);
    }
    return out;
  }
  return iconvToUTF8(cs, text);
}

std::optional<std::string> qDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if ((c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t') {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool hasNonSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; });
}

// ---- tables -------------------------------------------------------------------------

const std::unordered_set<std::string> kReserved = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

const std::unordered_set<std::string> kPageExts = {".php", ".asp",    ".aspx", ".jsp", ".cgi", ".do",
                                                   ".ashx", ".action", ".pl",   ".py",  ".htm", ".html"};

using mimeRow = std::pair<const char*, std::vector<const char*>>;

// Each extension with its content types, the usual one first.
const std::vector<mimeRow>& mimeRows() {
  static const std::vector<mimeRow> rows = {
      {".pdf", {"application/pdf"}},
      {".zip", {"application/zip", "application/x-zip-compressed"}},
      {".rar", {"application/x-rar-compressed", "application/vnd.rar"}},
      {".7z", {"application/x-7z-compressed"}},
      {".gz", {"application/gzip", "application/x-gzip"}},
      {".tar", {"application/x-tar"}},
      {".bz2", {"application/x-bzip2"}},
      {".xz", {"application/x-xz"}},
      {".zst", {"application/zstd"}},
      {".iso", {"application/x-iso9660-image"}},
      {".exe", {"application/x-msdownload", "application/vnd.microsoft.portable-executable"}},
      {".msi", {"application/x-msi"}},
      {".apk", {"application/vnd.android.package-archive"}},
      {".dmg", {"application/x-apple-diskimage"}},
      {".jar", {"application/java-archive"}},
      {".deb", {"application/vnd.debian.binary-package"}},
      {".rpm", {"application/x-rpm"}},
      {".doc", {"application/msword"}},
      {".xls", {"application/vnd.ms-excel"}},
      {".ppt", {"application/vnd.ms-powerpoint"}},
      {".docx", {"application/vnd.openxmlformats-officedocument.wordprocessingml.document"}},
      {".xlsx", {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}},
      {".pptx", {"application/vnd.openxmlformats-officedocument.presentationml.presentation"}},
      {".epub", {"application/epub+zip"}},
      {".json", {"application/json"}},
      {".xml", {"application/xml", "text/xml"}},
      {".txt", {"text/plain"}},
      {".csv", {"text/csv"}},
      {".html", {"text/html"}},
      {".rtf", {"application/rtf"}},
      {".mp4", {"video/mp4"}},
      {".mkv", {"video/x-matroska"}},
      {".webm", {"video/webm"}},
      {".mov", {"video/quicktime"}},
      {".avi", {"video/x-msvideo"}},
      {".wmv", {"video/x-ms-wmv"}},
      {".flv", {"video/x-flv"}},
      {".mpg", {"video/mpeg"}},
      {".3gp", {"video/3gpp"}},
      {".ts", {"video/mp2t"}},
      {".ogv", {"video/ogg"}},
      {".m4v", {"video/x-m4v"}},
      {".mp3", {"audio/mpeg", "audio/mp3"}},
      {".m4a", {"audio/mp4", "audio/x-m4a"}},
      {".aac", {"audio/aac"}},
      {".flac", {"audio/flac", "audio/x-flac"}},
      {".ogg", {"audio/ogg"}},
      {".opus", {"audio/opus"}},
      {".wav", {"audio/wav", "audio/x-wav"}},
      {".weba", {"audio/webm"}},
      {".wma", {"audio/x-ms-wma"}},
      {".jpg", {"image/jpeg"}},
      {".png", {"image/png"}},
      {".gif", {"image/gif"}},
      {".webp", {"image/webp"}},
      {".svg", {"image/svg+xml"}},
      {".bmp", {"image/bmp"}},
      {".tif", {"image/tiff"}},
      {".avif", {"image/avif"}},
      {".ico", {"image/x-icon"}},
      {".m3u8",
       {"application/vnd.apple.mpegurl", "application/x-mpegurl", "audio/mpegurl", "audio/x-mpegurl"}},
      {".mpd", {"application/dash+xml"}},
  };
  return rows;
}

const std::unordered_map<std::string, std::string>& mimeTable() {
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> m;
    for (const auto& [ext, types] : mimeRows())
      for (const char* t : types) m.emplace(t, ext);
    return m;
  }();
  return table;
}

// ---- addresses ---------------------------------------------------------------------

struct urlParts {
  std::string host;  // without port and brackets, decoded
  std::string path;  // decoded
  std::string rawQuery;
};

// A lenient parser of absolute and relative addresses; nullopt for the
// addresses no client would accept (control characters, broken escapes,
// a bad port).
std::optional<urlParts> parseURL(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  if (auto h = s.find('#'); h != std::string_view::npos) s = s.substr(0, h);
  urlParts u;
  std::string_view rest = s;
  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  bool hasScheme = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      hasScheme = true;
      rest = s.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (hasScheme && !rest.starts_with("/")) return u;  // opaque, such as mailto:x
  if (!hasScheme) {
    auto seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string_view auth = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
    std::string_view host = auth, port;
    if (auth.starts_with("[")) {
      auto close = auth.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = auth.substr(1, close - 1);
      auto after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        port = after.substr(1);
      }
    } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
    }
    for (char c : port)
      if (c < '0' || c > '9') return std::nullopt;
    for (char c : host)
      if (std::string_view(" <>\"{}|\\^`").find(c) != std::string_view::npos) return std::nullopt;
    auto dh = percentDecode(host);
    if (!dh) return std::nullopt;
    u.host = *dh;
  }
  // Path parameters (";jsessionid=...", FTP's ";type=i") belong to no
  // file's name: each segment ends at its first ";" (an encoded %3B stays).
  std::string bare;
  for (size_t k = 0; k < rest.size();) {
    size_t semi = rest.find(';', k);
    if (semi == std::string_view::npos) {
      bare.append(rest.substr(k));
      break;
    }
    bare.append(rest.substr(k, semi - k));
    k = rest.find('/', semi);
    if (k == std::string_view::npos) break;
  }
  auto dp = percentDecode(bare);
  if (!dp) return std::nullopt;
  u.path = *dp;
  return u;
}

// The first value of a query parameter (its "+" and escapes decoded); "" when
// absent. Pairs with a ";" or a broken escape are skipped.
std::string queryGet(std::string_view raw, std::string_view key) {
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = percentDecode(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    auto v = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!v) continue;
    return *v;
  }
  return {};
}

// The last element of a slash-separated path: "." for an empty path, "/"
// for one made of slashes only.
std::string pathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 0 && p.back() == '/') p.remove_suffix(1);
  if (auto i = p.rfind('/'); i != std::string_view::npos) p = p.substr(i + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

std::string secureHex8() {
  unsigned char b[4];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;  // still unpredictable, only slower
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  char out[9];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  return out;
}

bool isTrailTrim(char32_t c) { return c == '.' || c == ' '; }

}  // namespace

std::string pathExt(std::string_view p) {
  for (size_t i = p.size(); i-- > 0 && p[i] != '/';)
    if (p[i] == '.') return std::string(p.substr(i));
  return {};
}

std::string latin1ToUTF8(std::string_view bytes) {
  if (validUTF8(bytes)) return std::string(bytes);
  return latin1Bytes(bytes);
}

std::string SanitizeFileName(std::string_view name) {
  // 1. Drop control and direction characters, replace the reserved ones.
  // C1 controls (0x80-0x9F) go too: stray Latin-1 bytes turn into them.
  std::u32string s;
  for (char32_t c : toRunes(latin1ToUTF8(name))) {
    if (c < 32 || (c >= 127 && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069))
      continue;
    if (std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos) c = U'_';
    s += c;
  }
  // 2. Trim, then drop trailing dots and blanks.
  size_t b = 0, e = s.size();
  while (b < e && isSpaceRune(s[b])) ++b;
  while (e > b && isSpaceRune(s[e - 1])) --e;
  while (e > b && isTrailTrim(s[e - 1])) --e;
  s = s.substr(b, e - b);
  // 3. Nothing meaningful left.
  if (std::all_of(s.begin(), s.end(), [](char32_t c) { return c == '.' || c == '_' || c == ' '; })) s = U"download";
  // 4. Extension: from the last dot, when that is not the first character
  // and the extension is short.
  std::u32string stem = s, ext;
  if (auto dot = s.rfind(U'.'); dot != std::u32string::npos && dot > 0 &&
                                byteLen(std::u32string_view(s).substr(dot)) <= 16) {
    stem = s.substr(0, dot);
    ext = s.substr(dot);
  }
  // 5.
  while (!stem.empty() && isTrailTrim(stem.back())) stem.pop_back();
  if (stem.empty()) stem = U"download";
  // 6. Device names, whatever follows their first dot.
  {
    std::string first = fromRunes(std::u32string_view(stem).substr(0, stem.find(U'.')));
    std::string up(trimSpace(first));
    for (char& c : up)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (kReserved.count(up)) stem = U"_" + stem;
  }
  // 7. Keep the whole name within 200 bytes, cutting whole characters.
  size_t extBytes = byteLen(ext), stemBytes = byteLen(stem);
  while (stemBytes + extBytes > 200 && stemBytes > 1) {
    stemBytes -= utf8Len(stem.back());
    stem.pop_back();
  }
  // 8.
  while (!stem.empty() && stem.back() == U' ') stem.pop_back();
  return fromRunes(stem) + fromRunes(ext);
}

namespace {

bool isAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isTChar(unsigned char c) { return isAlnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos; }

// The characters an extended value may carry unescaped.
bool isAttrChar(unsigned char c) { return isAlnum(c) || std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos; }

bool isMimeCharsetChar(unsigned char c) {
  return isAlnum(c) || std::string_view("!#$%&+-^_`{}~").find(c) != std::string_view::npos;
}

bool isOWS(char c) { return c == ' ' || c == '\t'; }

struct dispParam {
  std::string name;  // lower case
  std::string value;
  bool quoted = false;
  // A "%" in a quoted value touched by a backslash escape ("%\41"): the
  // sender marked it as literal, so no percent-decoding.
  bool literalPct = false;
};

// A Content-Disposition value as RFC 6266 writes it: a disposition type,
// then ";"-separated name=value pairs whose value is a token or a quoted
// string. nullopt when the value breaks that grammar or names a parameter
// twice: such a header is ignored as a whole, as browsers do. One ";" at
// the very end is tolerated, since many servers send one.
std::optional<std::vector<dispParam>> parseDisposition(std::string_view h) {
  size_t i = 0, n = h.size();
  auto skipOWS = [&] {
    while (i < n && isOWS(h[i])) ++i;
  };
  auto token = [&] {
    size_t s = i;
    while (i < n && isTChar(static_cast<unsigned char>(h[i]))) ++i;
    return h.substr(s, i - s);
  };
  skipOWS();
  if (token().empty()) return std::nullopt;
  std::vector<dispParam> out;
  for (;;) {
    skipOWS();
    if (i >= n) break;
    if (h[i] != ';') return std::nullopt;
    ++i;
    skipOWS();
    if (i >= n) break;  // the tolerated trailing ";"
    dispParam p;
    p.name = lowerASCII(token());
    if (p.name.empty()) return std::nullopt;
    skipOWS();
    if (i >= n || h[i] != '=') return std::nullopt;
    ++i;
    skipOWS();
    if (i < n && h[i] == '"') {
      p.quoted = true;
      std::vector<bool> escaped;
      bool closed = false;
      for (++i; i < n; ++i) {
        char c = h[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        bool esc = c == '\\' && i + 1 < n;
        if (esc) c = h[++i];
        p.value += c;
        escaped.push_back(esc);
      }
      if (!closed) return std::nullopt;
      for (size_t k = 0; k < p.value.size(); ++k)
        if (p.value[k] == '%' && (escaped[k] || (k + 1 < escaped.size() && escaped[k + 1]) ||
                                  (k + 2 < escaped.size() && escaped[k + 2])))
          p.literalPct = true;
    } else {
      p.value = std::string(token());
      if (p.value.empty()) return std::nullopt;
    }
    for (const auto& q : out)
      if (q.name == p.name) return std::nullopt;
    out.push_back(std::move(p));
  }
  return out;
}

// Bytes in a declared character set as UTF-8; nullopt when they are not
// text in that set (a %82 declared as ISO-8859-1, a %E4 declared as UTF-8)
// or the set is unknown.
std::optional<std::string> extBytesToUTF8(std::string_view charset, std::string_view bytes) {
  std::string cs = lowerASCII(charset);
  if (cs == "utf-8" || cs == "utf8") {
    if (!validUTF8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  if (cs == "iso-8859-1" || cs == "latin1") {
    for (unsigned char c : bytes)
      if (c >= 0x80 && c <= 0x9F) return std::nullopt;
    return latin1Bytes(bytes);
  }
  return toUTF8(cs, bytes);
}

// The percent-encoded part of an extended value: attr-chars and complete
// "%XX" escapes only.
std::optional<std::string> decodeValueChars(std::string_view v) {
  for (size_t k = 0; k < v.size(); ++k) {
    auto c = static_cast<unsigned char>(v[k]);
    if (c == '%') {
      if (k + 2 >= v.size() || hexVal(v[k + 1]) < 0 || hexVal(v[k + 2]) < 0) return std::nullopt;
      k += 2;
    } else if (!isAttrChar(c)) {
      return std::nullopt;
    }
  }
  return percentDecode(v);
}

struct extValue {
  std::string charset;
  std::string bytes;  // percent-decoded, still in charset
};

// charset'language'value-chars; nullopt when any part is missing or broken.
std::optional<extValue> splitExtValue(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos || q1 == 0) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string_view cs = v.substr(0, q1);
  for (unsigned char c : cs)
    if (!isMimeCharsetChar(c)) return std::nullopt;
  auto bytes = decodeValueChars(v.substr(q2 + 1));
  if (!bytes) return std::nullopt;
  return extValue{std::string(cs), std::move(*bytes)};
}

const dispParam* findParam(const std::vector<dispParam>& ps, std::string_view name) {
  for (const auto& p : ps)
    if (p.name == name) return &p;
  return nullptr;
}

// RFC 2231 continuations: filename*0, filename*1, ... (each optionally
// encoded, "*N*"), joined in order from 0 while the numbers run on without
// a gap; numbers have no leading zeros. "" when there are none or an encoded
// piece is broken.
std::string joinContinuations(const std::vector<dispParam>& ps) {
  std::string charset, bytes;
  bool encoded = false;
  for (int k = 0;; ++k) {
    std::string base = "filename*" + std::to_string(k);
    const dispParam* plain = findParam(ps, base);
    const dispParam* enc = findParam(ps, base + "*");
    if (!plain && !enc) break;
    if (plain && enc) return {};
    if (enc) {
      if (enc->quoted) return {};
      if (k == 0) {
        auto ev = splitExtValue(enc->value);
        if (!ev) return {};
        charset = ev->charset;
        bytes = ev->bytes;
        encoded = true;
      } else {
        auto d = decodeValueChars(enc->value);
        if (!d) return {};
        bytes += *d;
      }
    } else {
      bytes += plain->value;
    }
  }
  if (bytes.empty()) return {};
  if (!encoded) return latin1ToUTF8(bytes);
  return extBytesToUTF8(charset, bytes).value_or(std::string());
}

}  // namespace

std::optional<std::unordered_map<std::string, std::string>> splitDispositionParams(std::string_view h) {
  auto ps = parseDisposition(h);
  if (!ps) return std::nullopt;
  std::unordered_map<std::string, std::string> out;
  for (auto& p : *ps) out.emplace(std::move(p.name), std::move(p.value));
  return out;
}

std::string decodeRFC5987(std::string_view v) {
  auto ev = splitExtValue(v);
  if (!ev) return {};
  return extBytesToUTF8(ev->charset, ev->bytes).value_or(std::string());
}

std::optional<std::string> decodeRFC2047(std::string_view h) {
  std::string out;
  bool betweenWords = false;
  for (;;) {
    size_t start = h.find("=?");
    if (start == std::string_view::npos) break;
    size_t cur = start + 2;
    size_t q = h.find('?', cur);
    if (q == std::string_view::npos) break;
    std::string_view charset = h.substr(cur, q - cur);
    cur = q + 1;
    if (h.size() < cur + 4) break;  // room for "Q??="
    char enc = h[cur++];
    if (h[cur] != '?') break;
    ++cur;
    size_t j = h.find("?=", cur);
    if (j == std::string_view::npos) break;
    std::string_view text = h.substr(cur, j - cur);
    size_t end = j + 2;
    std::optional<std::string> content;
    if (enc == 'B' || enc == 'b') content = base64Decode(text);
    else if (enc == 'Q' || enc == 'q') content = qDecode(text);
    if (!content) {  // not a word after all: keep it as text
      betweenWords = false;
      out.append(h.substr(0, start + 2));
      h = h.substr(start + 2);
      continue;
    }
    // White space between two adjacent encoded words is dropped.
    if (start > 0 && (!betweenWords || hasNonSpace(h.substr(0, start)))) out.append(h.substr(0, start));
    auto conv = toUTF8(charset, *content);
    if (!conv) return std::nullopt;
    out += *conv;
    h = h.substr(end);
    betweenWords = true;
  }
  out.append(h);
  return out;
}

std::string ParseContentDisposition(std::string_view header) {
  header = trimSpace(header);
  if (header.empty()) return {};
  auto params = parseDisposition(header);
  if (!params) return {};
  // An extended value written as a quoted string is not one.
  if (const dispParam* p = findParam(*params, "filename*"); p && !p->quoted) {
    std::string d = decodeRFC5987(p->value);
    if (!d.empty()) return d;
  }
  if (std::string joined = joinContinuations(*params); !joined.empty()) return joined;
  const dispParam* p = findParam(*params, "filename");
  if (!p) return {};
  // What servers send beyond the standard: RFC 2047 words, raw UTF-8 and
  // percent-encoded names.
  std::string v = p->value;
  if (v.find("=?") != std::string::npos) {
    if (auto d = decodeRFC2047(v); d && !d->empty()) v = *d;
  }
  v = latin1ToUTF8(v);
  if (!p->literalPct && v.find('%') != std::string::npos) {
    if (auto d = percentDecode(v); d && validUTF8(*d)) v = *d;
  }
  return v;
}

std::string cleanMime(std::string_view ct) {
  return lowerASCII(trimSpace(ct.substr(0, ct.find(';'))));
}

std::string extForMime(std::string_view cleanedMime) {
  const auto& t = mimeTable();
  auto it = t.find(std::string(cleanedMime));
  return it == t.end() ? std::string() : it->second;
}

std::string mimeForExt(std::string_view ext) {
  std::string e(ext);
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [x, types] : mimeRows())
    if (e == x) return types.front();
  return "";
}

std::string NameFromURL(std::string_view url) {
  auto u = parseURL(url);
  if (!u) return "download";
  std::string name = pathBase(u->path);
  if (name.empty() || name == "." || name == "/") {
    name.clear();
    for (const char* key : {"filename", "file", "name", "fn", "title"}) {
      name = queryGet(u->rawQuery, key);
      if (!name.empty()) break;
    }
  }
  if (name.empty()) name = u->host;
  return SanitizeFileName(name);
}

std::string PickFileName(std::string_view disposition, std::string_view url, std::string_view contentType) {
  std::string mime = cleanMime(contentType);
  bool isHTML = mime == "text/html";
  std::string name = ParseContentDisposition(disposition);
  bool fromDisposition = !name.empty(), fromHost = false;
  if (!fromDisposition) {
    if (auto u = parseURL(url)) {
      name = pathBase(u->path);
      if (name == "." || name == "/") name.clear();
      std::string ext = lowerASCII(pathExt(name));
      if (name.empty() || ext.empty() || (kPageExts.count(ext) && !isHTML)) {
        for (const char* key : {"filename", "file", "name", "fn"}) {
          std::string v = queryGet(u->rawQuery, key);
          if (v.find('.') != std::string::npos) {
            name = v;
            break;
          }
        }
      }
      if (name.empty()) {
        name = u->host;
        fromHost = true;
      }
    }
  }
  // Names from servers may carry a path of either kind: keep the last element.
  std::replace(name.begin(), name.end(), '\\', '/');
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  name = SanitizeFileName(name);

  if (std::string e = extForMime(mime); !e.empty()) {
    std::string ext = pathExt(name);
    std::string lext = lowerASCII(ext);
    if (ext.empty() || fromHost) {
      name += e;
    } else if (!fromDisposition && kPageExts.count(lext) && !isHTML && lext != e) {
      name = name.substr(0, name.size() - ext.size()) + e;
    }
  }
  return SanitizeFileName(name);
}

std::string uniqueName(const std::string& name, const std::function<bool(const std::string&)>& taken, int from) {
  if (!taken(name)) return name;
  size_t elem = name.rfind('/');
  elem = elem == std::string::npos ? 0 : elem + 1;
  std::string stem = name, ext;
  // A leading dot starts a hidden name, not an extension (.bashrc).
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > elem && name.size() - dot <= 16) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  if (stem.size() > elem + 4 && lowerASCII(std::string_view(stem).substr(stem.size() - 4)) == ".tar") {
    ext = stem.substr(stem.size() - 4) + ext;
    stem.resize(stem.size() - 4);
  }
  for (int n = std::max(from, 1); n <= 99999; ++n) {
    std::string cand = stem + " (" + std::to_string(n) + ")" + ext;
    if (!taken(cand)) return cand;
  }
  // Every number is taken: a random suffix, itself checked so that no
  // existing file is ever chosen (an unlucky draw is simply drawn again).
  std::string cand;
  for (int tries = 0; tries < 64; ++tries) {
    cand = stem + " (" + secureHex8() + ")" + ext;
    if (!taken(cand)) break;
  }
  return cand;
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace vtl::model

