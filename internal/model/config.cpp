/*
 * Loads, repairs, saves and exchanges the settings and the extension pairings as JSON. loadConfig
 * lays the file over the defaults, runs normalize and then decrypts the passwords into memory;
 * saveConfig encrypts them on a copy and writes that. Settings from the API pass through
 * settingsFromJson and then mergeIncomingSettings, which puts back passwords the client left out
 * and ends in normalize. The table in fields() drives reading, writing, clamping and the published
 * bounds of the top-level settings, so that these stay in step.
 */
#include "internal/model/config.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include "internal/base/json.hpp"
#include "internal/model/hostmatch.hpp"
#include "internal/model/rate.hpp"
#include "internal/plat/files.hpp"
#include "internal/plat/plat.hpp"

namespace vtl::model {

using plat::isNotExist;
using plat::readFile;
using plat::readFileWithBackup;
using plat::writeFileAtomic;

namespace {

using base::Json;
using OJson = nlohmann::ordered_json;

constexpr const char* kConfigFile = "config.json";

std::string trim(std::string_view s) { return plat::trimSpace(s); }

// Changes only A to Z, so the bytes of UTF-8 letters pass through whatever the locale is.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// " .TAR" -> "tar"
std::string cleanExt(std::string_view e) {
  std::string t = trim(e);
  // Only leading dots go: ".tar.gz" becomes "tar.gz", and a text of nothing but dots becomes
  // empty.
  size_t dots = t.find_first_not_of('.');
  t.erase(0, dots == std::string::npos ? t.size() : dots);
  return lower(std::move(t));
}

// Lexical cleaning: repeated separators, "." and ".." removed.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The last part sets j to p.size(), so i ends one past it and the loop stops. A trailing slash
  // only yields an empty part, which is skipped.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it. At the root there is nothing to remove and it is dropped,
      // while a relative path has to keep it: "/../a" gives "/a", but "../a/../b" gives "../b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

// An empty HOME counts as unset and the user database is asked instead. Empty when neither knows a
// folder, which typedDir checks for.
std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "";
}

// CRYPTO_memcmp takes equally long wherever the bytes differ, so the time of an answer does not
// tell how much of a token was right. The sizes are compared first because it reads a.size() bytes
// from both.
bool tokenEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- encoding ----

template <class T>
OJson listOrNull(const std::vector<T>& v) {
  // An empty list is written as null, not as []. Lists that need [] build their array themselves.
  if (v.empty()) return nullptr;
  OJson a = OJson::array();
  for (const auto& e : v) a.push_back(e);
  return a;
}

OJson toJson(const Category& c) {
  OJson j;
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["exts"] = listOrNull(c.Exts);
  j["dir"] = c.Dir;
  return j;
}

OJson toJson(const ProxyCfg& p) {
  OJson j;
  j["mode"] = p.Mode;
  j["url"] = p.URL;
  j["user"] = p.User;
  j["pass"] = p.Pass;
  if (!p.PassEnc.empty()) j["passEnc"] = p.PassEnc;
  j["hasPass"] = p.HasPass;
  j["bypass"] = p.Bypass;
  return j;
}

OJson toJson(const CaptureCfg& c) {
  OJson j;
  j["enabled"] = c.Enabled;
  // Unlike listOrNull, this keeps an absent list (null) apart from an empty one ([]), and fromJson
  // reads the two back the same way.
  if (c.Exts) {
    OJson a = OJson::array();
    for (const auto& e : *c.Exts) a.push_back(e);
    j["exts"] = std::move(a);
  } else {
    j["exts"] = nullptr;
  }
  j["minKB"] = c.MinKB;
  j["media"] = c.Media;
  j["dialog"] = c.Dialog;
  j["skipHosts"] = listOrNull(c.SkipHosts);
  return j;
}

OJson toJson(const SiteLogin& l) {
  OJson j;
  j["host"] = l.Host;
  j["user"] = l.User;
  j["pass"] = l.Pass;
  if (!l.PassEnc.empty()) j["passEnc"] = l.PassEnc;
  j["hasPass"] = l.HasPass;
  return j;
}

OJson toJson(const Schedule& s) {
  OJson j;
  j["enabled"] = s.Enabled;
  j["start"] = s.Start;
  j["days"] = listOrNull(s.Days);
  j["stopOn"] = s.StopOn;
  j["stop"] = s.Stop;
  return j;
}

OJson toJson(const QueueCfg& q) {
  OJson j;
  j["id"] = q.ID;
  j["name"] = q.Name;
  j["maxActive"] = q.MaxActive;
  j["schedule"] = toJson(q.Schedule);
  j["onDone"] = q.OnDone;
  return j;
}

OJson toJson(const TorrentCfg& t) {
  OJson j;
  j["port"] = t.Port;
  j["dht"] = t.DHT;
  j["pex"] = t.PEX;
  j["lsd"] = t.LSD;
  j["upnp"] = t.UPnP;
  j["encryption"] = t.Encryption;
  j["seed"] = t.Seed;
  j["seedRatio"] = t.SeedRatio;
  j["seedMinutes"] = t.SeedMinutes;
  j["metadataSec"] = t.MetadataSec;
  return j;
}

// toJson(const Settings&) follows the field table below.

OJson toJson(const ExtToken& t) {
  OJson j;
  j["origin"] = t.Origin;
  j["token"] = t.Token;
  j["name"] = t.Name;
  j["created"] = t.Created;
  j["browser"] = t.Browser;
  j["via"] = t.Via;
  if (!t.SecretTag.empty()) j["secretTag"] = t.SecretTag;
  if (!t.KeyHash.empty()) j["keyHash"] = t.KeyHash;
  return j;
}

// Bytes that are not valid UTF-8, as a folder name may hold, are written as the replacement
// character; the default handler would throw. An indent of -1 puts everything on one line.
std::string dump(const OJson& j, int indent) { return j.dump(indent, ' ', false, OJson::error_handler_t::replace); }

// ---- tolerant decoding (wrong-typed keys keep what the record has) ----

// Replaces out with the object elements of an array at key; anything that
// is not an array leaves out alone. Each element starts from T{}.
template <class T, class Fn>
void readObjects(const Json& j, const char* key, std::vector<T>& out, Fn read) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  out.clear();
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    T v{};
    read(e, v);
    out.push_back(std::move(v));
  }
}

// Whole numbers that fit an int; fractions are cut, anything else skipped.
void readInts(const Json& j, const char* key, std::vector<int>& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  out.clear();
  for (const auto& e : *it) {
    // The unsigned test has to come first: is_number_integer is true for unsigned values as well,
    // and one above the int64 range would wrap when read as int64.
    if (e.is_number_unsigned()) {
      if (e.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT_MAX)) out.push_back(static_cast<int>(e.get<std::uint64_t>()));
    } else if (e.is_number_integer()) {
      auto v = e.get<std::int64_t>();
      if (v >= INT_MIN && v <= INT_MAX) out.push_back(static_cast<int>(v));
    } else if (e.is_number_float()) {
      double v = e.get<double>();
      // The range is tested before the cast because casting a double that does not fit an int is
      // undefined. 2.9 becomes 2.
      if (v >= INT_MIN && v <= INT_MAX) out.push_back(static_cast<int>(v));
    }
  }
}

// The pointer leads into j, so it is good only while j lives unchanged. Null covers both a missing
// key and a value of another type.
const Json* objectAt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return nullptr;
  return &*it;
}

void fromJson(const Json& j, Category& c) {
  base::readField(j, "id", c.ID);
  base::readField(j, "name", c.Name);
  base::readField(j, "exts", c.Exts);
  base::readField(j, "dir", c.Dir);
}

void fromJson(const Json& j, ProxyCfg& p) {
  base::readField(j, "mode", p.Mode);
  base::readField(j, "url", p.URL);
  base::readField(j, "user", p.User);
  base::readField(j, "pass", p.Pass);
  base::readField(j, "passEnc", p.PassEnc);
  base::readField(j, "hasPass", p.HasPass);
  base::readField(j, "bypass", p.Bypass);
}

void fromJson(const Json& j, CaptureCfg& c) {
  base::readField(j, "enabled", c.Enabled);
  if (auto it = j.find("exts"); it != j.end()) {
    // An explicit null removes the list, and normalize then fills in the default one. An array
    // replaces it, and a value of any other type leaves it as it was.
    if (it->is_null()) {
      c.Exts.reset();
    } else if (it->is_array()) {
      std::vector<std::string> v;
      base::readField(j, "exts", v);
      c.Exts = std::move(v);
    }
  }
  base::readField(j, "minKB", c.MinKB);
  base::readField(j, "media", c.Media);
  base::readField(j, "dialog", c.Dialog);
  base::readField(j, "skipHosts", c.SkipHosts);
}

void fromJson(const Json& j, SiteLogin& l) {
  base::readField(j, "host", l.Host);
  base::readField(j, "user", l.User);
  base::readField(j, "pass", l.Pass);
  base::readField(j, "passEnc", l.PassEnc);
  base::readField(j, "hasPass", l.HasPass);
}

void fromJson(const Json& j, Schedule& s) {
  base::readField(j, "enabled", s.Enabled);
  base::readField(j, "start", s.Start);
  readInts(j, "days", s.Days);
  base::readField(j, "stopOn", s.StopOn);
  base::readField(j, "stop", s.Stop);
}

void fromJson(const Json& j, QueueCfg& q) {
  base::readField(j, "id", q.ID);
  base::readField(j, "name", q.Name);
  base::readField(j, "maxActive", q.MaxActive);
  // The schedule is laid over the one q already has, so a missing or mistyped schedule leaves that
  // one in place.
  if (const Json* s = objectAt(j, "schedule")) fromJson(*s, q.Schedule);
  base::readField(j, "onDone", q.OnDone);
}

void fromJson(const Json& j, TorrentCfg& t) {
  base::readField(j, "port", t.Port);
  base::readField(j, "dht", t.DHT);
  base::readField(j, "pex", t.PEX);
  base::readField(j, "lsd", t.LSD);
  base::readField(j, "upnp", t.UPnP);
  base::readField(j, "encryption", t.Encryption);
  base::readField(j, "seed", t.Seed);
  // is_number accepts whole numbers as well as fractions, so 2 and 1.5 are both taken.
  if (auto it = j.find("seedRatio"); it != j.end() && it->is_number()) t.SeedRatio = it->get<double>();
  base::readField(j, "seedMinutes", t.SeedMinutes);
  base::readField(j, "metadataSec", t.MetadataSec);
}

// fromJson(const Json&, Settings&) follows the field table below.

void fromJson(const Json& j, ExtToken& t) {
  base::readField(j, "origin", t.Origin);
  base::readField(j, "token", t.Token);
  base::readField(j, "name", t.Name);
  base::readField(j, "created", t.Created);
  base::readField(j, "browser", t.Browser);
  base::readField(j, "via", t.Via);
  base::readField(j, "secretTag", t.SecretTag);
  base::readField(j, "keyHash", t.KeyHash);
}

// Fills cfg from the file's text; false when the text is not a JSON object.
// ---- the settings, field by field ----

const Settings kDefaults{};

// One top-level setting: its JSON key and member, or for the records inside
// (categories, proxy, capture, site logins, queues) their own encoders; the
// bounds of a number; what an empty text becomes. Every reader and writer
// of a setting goes through this table, in its order (the file's key order).
struct field {
  using custom = std::pair<void (*)(OJson&, const Settings&), void (*)(const Json&, Settings&)>;
  const char* key;
  // The alternative held decides how each visitor treats the setting. clampFields passes over
  // custom entries, so any repair of those records belongs in normalize.
  std::variant<std::string Settings::*, bool Settings::*, int Settings::*, std::int64_t Settings::*, custom> member;
  std::optional<numberBounds> bounds = std::nullopt;
  const char* ifEmpty = nullptr;
};

// Built on the first call and shared from then on. A new plain setting needs one row here besides
// its member in Settings; bounds or an empty-text fallback given in the row take effect in
// clampFields.
const std::vector<field>& fields() {
  static const std::vector<field> table = {
      {"language", &Settings::Language, std::nullopt, "auto"},
      {"theme", &Settings::Theme, std::nullopt, "light"},
      {"defaultDir", &Settings::DefaultDir},
      {"categories", field::custom{[](OJson& j, const Settings& s) {
                                     // Starting from an array makes an empty category list come
                                     // out as [], not null.
                                     OJson cats = OJson::array();
                                     for (const auto& c : s.Categories) cats.push_back(toJson(c));
                                     j["categories"] = std::move(cats);
                                   },
                                   [](const Json& j, Settings& s) {
                                     readObjects(j, "categories", s.Categories,
                                                 [](const Json& e, Category& c) { fromJson(e, c); });
                                   }}},
      {"maxConns", &Settings::MaxConns, numberBounds{1, 32, kDefaults.MaxConns}},
      {"speedLimitOn", &Settings::SpeedLimitOn},
      {"speedLimitKB", &Settings::SpeedLimitKB, numberBounds{0, kMaxRateKB, 0}},
      {"proxy", field::custom{[](OJson& j, const Settings& s) { j["proxy"] = toJson(s.Proxy); },
                              [](const Json& j, Settings& s) {
                                // Lays the keys given over the present proxy, so an object with
                                // only some keys changes only those. The lists read with
                                // readObjects are replaced as a whole instead.
                                if (const Json* p = objectAt(j, "proxy")) fromJson(*p, s.Proxy);
                              }}},
      {"capture", field::custom{[](OJson& j, const Settings& s) { j["capture"] = toJson(s.Capture); },
                                [](const Json& j, Settings& s) {
                                  if (const Json* c = objectAt(j, "capture")) fromJson(*c, s.Capture);
                                }}},
      {"siteLogins", field::custom{[](OJson& j, const Settings& s) {
                                     // No logins are written as null, as listOrNull does for plain
                                     // lists.
                                     if (s.SiteLogins.empty()) {
                                       j["siteLogins"] = nullptr;
                                       return;
                                     }
                                     OJson a = OJson::array();
                                     for (const auto& l : s.SiteLogins) a.push_back(toJson(l));
                                     j["siteLogins"] = std::move(a);
                                   },
                                   [](const Json& j, Settings& s) {
                                     readObjects(j, "siteLogins", s.SiteLogins,
                                                 [](const Json& e, SiteLogin& l) { fromJson(e, l); });
                                   }}},
      {"resumeOnStart", &Settings::ResumeOnStart},
      {"completeDialog", &Settings::CompleteDialog},
      {"userAgent", &Settings::UserAgent},
      {"caFile", &Settings::CAFile},
      {"maxRetries", &Settings::MaxRetries, numberBounds{0, 1000, 0}},
      // A day at most: a time-out longer than that is no time-out.
      {"idleTimeoutSec", &Settings::IdleTimeoutSec, numberBounds{5, 86400, kDefaults.IdleTimeoutSec}},
      {"autoRetry", &Settings::AutoRetry},
      {"serverTime", &Settings::ServerTime},
      {"clipboard", &Settings::Clipboard},
      {"autostart", &Settings::Autostart},
      {"notify", &Settings::Notify},
      {"uiBrowser", &Settings::UIBrowser, std::nullopt, "auto"},
      {"ytdlpPath", &Settings::YtDlpPath},
      {"ffmpegPath", &Settings::FfmpegPath},
      {"hlsToMp4", &Settings::HLSToMP4},
      {"sequentialMedia", &Settings::SequentialMedia},
      // At most a petabyte: a bound, not a size any volume has.
      {"unknownSizeMaxMB", &Settings::UnknownSizeMaxMB, numberBounds{1, std::int64_t{1} << 30, kUnknownSizeMaxMB}},
      {"torrent", field::custom{[](OJson& j, const Settings& s) { j["torrent"] = toJson(s.Torrent); },
                                [](const Json& j, Settings& s) {
                                  if (const Json* t = objectAt(j, "torrent")) fromJson(*t, s.Torrent);
                                }}},
      {"queues", field::custom{[](OJson& j, const Settings& s) {
                                 OJson qs = OJson::array();
                                 for (const auto& q : s.Queues) qs.push_back(toJson(q));
                                 j["queues"] = std::move(qs);
                               },
                               [](const Json& j, Settings& s) {
                                 readObjects(j, "queues", s.Queues, [](const Json& e, QueueCfg& q) { fromJson(e, q); });
                               }}},
  };
  return table;
}

// The number bounds of the records inside the settings.
const numberBounds kMinKB{0, 10000000, 0};  // about 9.5 GiB: larger files are captured anyway
const numberBounds kMaxActive{1, 16, 1};
// A port below 1024 needs the administrator: such a value means "any".
const numberBounds kTorrentPort{1024, 65535, 0};
const numberBounds kSeedMinutes{1, 525600, TorrentCfg{}.SeedMinutes};  // a year at most
const numberBounds kMetadataSec{10, 3600, TorrentCfg{}.MetadataSec};
// The ratio is a fraction, so it has its own pair of limits, and normalize applies them separately
// from the whole-number bounds.
constexpr double kSeedRatioMin = 0.1, kSeedRatioMax = 100;

OJson toJson(const Settings& s) {
  OJson j;
  for (const auto& f : fields()) {
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          // A custom writer sets its own key and f.key is not used for it, so the name in the row
          // and the one in its two functions have to be kept equal by hand.
          if constexpr (std::is_same_v<M, field::custom>) m.first(j, s);
          else j[f.key] = s.*m;
        },
        f.member);
  }
  return j;
}

// Lays j over s and resets nothing first, so s must already hold the defaults or the current
// settings when this is called.
void fromJson(const Json& j, Settings& s) {
  for (const auto& f : fields()) {
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, field::custom>) m.second(j, s);
          else base::readField(j, f.key, s.*m);
        },
        f.member);
  }
}

// Brings every number of the table within its bounds and gives an empty
// text its fallback.
void clampFields(Settings& s) {
  for (const auto& f : fields()) {
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, int Settings::*>) {
            // The cast back loses nothing as long as the bounds in the row of an int setting fit
            // an int themselves.
            if (f.bounds) s.*m = static_cast<int>(f.bounds->apply(s.*m));
          } else if constexpr (std::is_same_v<M, std::int64_t Settings::*>) {
            if (f.bounds) s.*m = f.bounds->apply(s.*m);
          } else if constexpr (std::is_same_v<M, std::string Settings::*>) {
            // Only a text of length zero gets the fallback; one made of spaces is kept.
            if (f.ifEmpty && (s.*m).empty()) s.*m = f.ifEmpty;
          }
        },
        f.member);
  }
}

bool decodeConfigInto(const std::string& text, Config& cfg) {
  Json j = base::parseJson(text);
  // The only way to fail, and it comes before cfg is touched. Later problems with single keys do
  // not fail the whole file.
  if (j.is_discarded() || !j.is_object()) return false;
  base::readField(j, "version", cfg.Version);
  if (const Json* s = objectAt(j, "settings")) fromJson(*s, cfg.Settings);
  base::readField(j, "uiToken", cfg.UIToken);
  readObjects(j, "extTokens", cfg.ExtTokens, [](const Json& e, ExtToken& t) { fromJson(e, t); });
  // Pairings made when an Origin header was enough may have gone to anyone
  // on this machine: they end here, and the extensions pair again.
  std::erase_if(cfg.ExtTokens, [](const ExtToken& t) {
    // A pairing stays when it has the proof its kind needs: a secret tag for kViaSecret, a key
    // hash for kViaConsent. Whether the tag matches the present secret is checked on use, by
    // extTokenValid.
    return !((t.Via == kViaSecret && !t.SecretTag.empty()) || (t.Via == kViaConsent && !t.KeyHash.empty()));
  });
  return true;
}

void unprotectInto(std::string& pass, const std::string& enc) {
  if (enc.empty()) return;  // nothing stored protected; keep what the file had
  plat::Unprotected u = plat::Unprotect(enc);
  // A value that cannot be decrypted gives an empty password and no error, so the rest of the
  // configuration still loads.
  pass = u.ok ? u.plain : std::string();
}

// Moves a password from its plain to its stored form. enc is cleared first so that an emptied
// password does not leave its old encrypted value behind. On failure pass is still set, so the
// caller must not write the record. An empty Error means success.
Error protectInto(std::string& enc, std::string& pass, bool& hasPass, const std::string& what) {
  enc.clear();
  if (!pass.empty()) {
    auto r = plat::Protect(pass);
    if (!r) return Error::wrap("cannot protect " + what, r.error());
    enc = *r;
  }
  pass.clear();
  hasPass = false;
  return {};
}

}  // namespace

// ---- defaults ----

const std::vector<std::string>& defaultCaptureExts() {
  // The order here has no effect on the settings, as normalize sorts the list.
  static const std::vector<std::string> exts = {
      "7z",   "aac",  "ace",  "aif",  "apk", "appimage", "arj",  "asf",  "avi",  "bin",  "bz2", "cab",
      "deb",  "dmg",  "doc",  "docx", "epub", "exe",     "flac", "flv",  "gz",   "gzip", "img", "iso",
      "jar",  "lzh",  "m4a",  "m4v",  "mkv", "mov",      "mp3",  "mp4",  "mpa",  "mpe",  "mpeg", "mpg",
      "msi",  "msix", "msu",  "ogg",  "ogv", "opus",     "pdf",  "pkg",  "pps",  "ppsx", "ppt", "pptx",
      "qt",   "ra",   "rar",  "rm",   "rmvb", "rpm",     "sea",  "sit",  "sitx", "tar",  "tgz", "tif",
      "tiff", "ts",   "wav",  "webm", "wma", "wmv",      "xls",  "xlsx", "xz",   "z",    "zip", "zst"};
  return exts;
}

std::vector<Category> defaultCategories(const std::string& downloadsDir) {
  auto join = [&](const char* name) {
    // Without a downloads folder the categories get bare names such as "Music"; otherwise a
    // doubled slash from the joining is cleaned away.
    return downloadsDir.empty() ? std::string(name) : cleanPath(downloadsDir + "/" + name);
  };
  return {
      {"compressed", "Compressed",
       {"zip", "rar", "7z", "gz", "gzip", "tgz", "bz2", "xz", "zst", "tar", "iso", "img", "arj", "ace", "lzh", "sit",
        "sitx", "sea", "z", "cab"},
       join("Compressed")},
      {"documents", "Documents",
       {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "pps", "ppsx", "odt", "ods", "odp", "rtf", "txt", "csv",
        "epub", "mobi", "djvu"},
       join("Documents")},
      {"music", "Music",
       {"mp3", "wav", "wma", "aac", "flac", "m4a", "ogg", "opus", "mka", "aif", "aiff", "ra", "mpa", "amr", "mid"},
       join("Music")},
      {"programs", "Programs",
       {"exe", "msi", "msu", "msix", "apk", "dmg", "pkg", "deb", "rpm", "appimage", "bin", "jar"},
       join("Programs")},
      {"video", "Video",
       {"mp4", "mkv", "avi", "mov", "wmv", "flv", "webm", "m4v", "mpg", "mpeg", "mpe", "3gp", "ts", "m2ts", "vob",
        "ogv", "rm", "rmvb", "asf", "qt", "m3u8"},
       join("Video")},
      {"general", "General", {}, downloadsDir},
  };
}

QueueCfg defaultQueue() {
  QueueCfg q;
  // normalize looks for this ID and puts this queue back when no queue has it, so the two must
  // agree.
  q.ID = "main";
  q.Name = "Main queue";
  q.MaxActive = 3;
  q.Schedule = Schedule{};
  q.OnDone = "";
  return q;
}

Settings defaultSettings(const std::string& downloadsDir) {
  Settings s;
  s.DefaultDir = downloadsDir;
  s.Categories = defaultCategories(downloadsDir);
  s.Capture.Exts = defaultCaptureExts();
  s.Queues = {defaultQueue()};
  return s;
}

Settings defaultSettings() { return defaultSettings(plat::DownloadsDir()); }

// ---- repair ----

void normalize(Settings& s, const std::string& downloadsDir) {
  clampFields(s);
  // Settled before the categories are looked at, because they and the added general category fall
  // back on it.
  if (trim(s.DefaultDir).empty()) s.DefaultDir = downloadsDir;

  if (s.Categories.empty()) s.Categories = defaultCategories(s.DefaultDir);
  bool hasGeneral = false;
  for (auto& c : s.Categories) {
    c.ID = trim(c.ID);
    // CategoryFor compares extensions exactly and in lower case, so one stored as ".ZIP" would not
    // be found without this.
    for (auto& e : c.Exts) e = cleanExt(e);
    if (trim(c.Dir).empty()) c.Dir = s.DefaultDir;
    if (c.ID == "general") hasGeneral = true;
  }
  // The general category takes the files no other one claims, so one has to exist.
  if (!hasGeneral) s.Categories.push_back({"general", "General", {}, s.DefaultDir});

  if (s.Proxy.Mode != "none" && s.Proxy.Mode != "manual") s.Proxy.Mode = "system";

  // Only an absent list gets the defaults. An empty one stays empty here, but cloneSettings makes
  // it absent, so one coming through mergeIncomingSettings does get them.
  if (!s.Capture.Exts) s.Capture.Exts = defaultCaptureExts();
  {
    std::set<std::string> seen;
    // The set both sorts and removes duplicates, and blank entries are left out: {".ZIP", "zip", "
    // ", "7z"} becomes {"7z", "zip"}.
    for (const auto& e : *s.Capture.Exts) {
      std::string c = cleanExt(e);
      if (!c.empty()) seen.insert(std::move(c));
    }
    s.Capture.Exts = std::vector<std::string>(seen.begin(), seen.end());
  }
  s.Capture.MinKB = kMinKB.apply(s.Capture.MinKB);

  {
    TorrentCfg& t = s.Torrent;
    // 0 already stands for any port and lies below the lower bound, so it is kept out of the
    // clamping.
    if (t.Port != 0) t.Port = static_cast<int>(kTorrentPort.apply(t.Port));
    // An unknown word falls back to the middle way, "prefer"; likewise an unknown seed mode
    // becomes "ratio".
    if (t.Encryption != "require" && t.Encryption != "off") t.Encryption = "prefer";
    if (t.Seed != "stop" && t.Seed != "time" && t.Seed != "forever") t.Seed = "ratio";
    // Written as a negation because every comparison with NaN is false, so a plain "<" would let
    // it through. A ratio that is too low gets the default, while one that is too high is capped:
    // 250 becomes 100.
    if (!(t.SeedRatio >= kSeedRatioMin)) t.SeedRatio = TorrentCfg{}.SeedRatio;  // NaN too
    if (t.SeedRatio > kSeedRatioMax) t.SeedRatio = kSeedRatioMax;
    t.SeedMinutes = static_cast<int>(kSeedMinutes.apply(t.SeedMinutes));
    t.MetadataSec = static_cast<int>(kMetadataSec.apply(t.MetadataSec));
  }

  if (s.Queues.empty()) s.Queues = {defaultQueue()};
  bool hasMain = false;
  for (auto& q : s.Queues) {
    q.MaxActive = static_cast<int>(kMaxActive.apply(q.MaxActive));
    if (q.OnDone != "exit" && q.OnDone != "shutdown") q.OnDone = "";
    // Both times are repaired even when the schedule is off, so that switching it on later finds
    // valid ones.
    if (!validHHMM(q.Schedule.Start)) q.Schedule.Start = "23:00";
    if (!validHHMM(q.Schedule.Stop)) q.Schedule.Stop = "07:00";
    if (q.ID == "main") hasMain = true;
  }
  // The restored main queue goes to the front, before the queues that were given.
  if (!hasMain) s.Queues.insert(s.Queues.begin(), defaultQueue());
}

void normalize(Settings& s) { normalize(s, plat::DownloadsDir()); }

bool validHHMM(std::string_view t) {
  // The length is tested first, so the fixed positions read below exist. Both fields need two
  // digits: "09:05" passes, "9:05" and "24:00" do not.
  if (t.size() != 5 || t[2] != ':') return false;
  for (size_t i : {0u, 1u, 3u, 4u})
    if (t[i] < '0' || t[i] > '9') return false;
  int h = (t[0] - '0') * 10 + (t[1] - '0');
  int m = (t[3] - '0') * 10 + (t[4] - '0');
  return h < 24 && m < 60;
}

Category CategoryFor(const Settings& s, std::string_view fileName) {
  std::string_view base = fileName;
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  std::string ext;
  // Only the text after the last dot counts: "a.tar.gz" gives "gz". A name ending in a dot gives
  // an empty extension and so goes to the general category.
  if (size_t dot = base.rfind('.'); dot != std::string_view::npos) ext = lower(std::string(base.substr(dot + 1)));

  if (!ext.empty()) {
    for (const auto& c : s.Categories) {
      // The general category is skipped here, so extensions listed in it cannot take a file from a
      // category further down. Among the others the first match wins.
      if (c.ID == "general") continue;
      if (std::find(c.Exts.begin(), c.Exts.end(), ext) != c.Exts.end()) return c;
    }
  }
  // Searched from the end, so of several categories with this ID the last one is used. Settings
  // that normalize has not seen may have none, hence the one made up below.
  for (auto it = s.Categories.rbegin(); it != s.Categories.rend(); ++it)
    if (it->ID == "general") return *it;
  return {"general", "General", {}, s.DefaultDir};
}

// The result points into s.Categories and is good only until that list changes. With equal IDs the
// first is found.
const Category* categoryByID(const Settings& s, std::string_view id) {
  auto it = std::find_if(s.Categories.begin(), s.Categories.end(), [&](const Category& c) { return c.ID == id; });
  return it == s.Categories.end() ? nullptr : &*it;
}

// As with categoryByID, the pointer belongs to s.Queues and ends with any change to it.
const QueueCfg* queueByID(const Settings& s, std::string_view id) {
  auto it = std::find_if(s.Queues.begin(), s.Queues.end(), [&](const QueueCfg& q) { return q.ID == id; });
  return it == s.Queues.end() ? nullptr : &*it;
}

SiteLoginMatch loginFor(const Settings& s, std::string_view host) {
  std::string h = lower(std::string(host));
  // The first matching login wins, so a wide host pattern placed before a narrow one hides it. An
  // entry without a user name is passed over even if its host matches.
  for (const auto& l : s.SiteLogins) {
    if (l.User.empty()) continue;
    if (matchHostPattern(l.Host, h)) return {l.User, l.Pass, true};
  }
  return {};
}

// Returns two hex digits for each of the n random bytes, so randomToken(32) is 64 characters long.
std::string randomToken(std::size_t n) {
  std::vector<unsigned char> buf(n);
  for (std::size_t done = 0; done < n;) {
    // RAND_bytes takes its length as an int, so large requests are filled in pieces of at most 1
    // MiB.
    int chunk = static_cast<int>(std::min<std::size_t>(n - done, 1 << 20));
    if (RAND_bytes(buf.data() + done, chunk) != 1) {
      char msg[256];
      ERR_error_string_n(ERR_get_error(), msg, sizeof msg);
      std::fprintf(stderr, "no secure random source: %s\n", msg);
      // Ends the program, since going on would mean handing out a token that can be guessed.
      std::abort();
    }
    done += static_cast<std::size_t>(chunk);
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : buf) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

Settings cloneSettings(const Settings& s) {
  Settings c = s;  // every member is a value type: a plain copy is deep
  if (c.Capture.Exts && c.Capture.Exts->empty()) c.Capture.Exts.reset();
  return c;
}

Settings publicSettings(const Settings& s) {
  Settings c = cloneSettings(s);
  // HasPass has to be taken before Pass is cleared. It tells the client that a password exists,
  // and when it comes back with an empty Pass, mergeIncomingSettings keeps the old one.
  c.Proxy.HasPass = !c.Proxy.Pass.empty();
  c.Proxy.Pass.clear();
  c.Proxy.PassEnc.clear();
  for (auto& l : c.SiteLogins) {
    l.HasPass = !l.Pass.empty();
    l.Pass.clear();
    l.PassEnc.clear();
  }
  return c;
}

// ---- folders ----

std::string typedDir(std::string_view text) {
  std::string t = trim(text);
  // The size test keeps a single quote character from counting as both the opening and the closing
  // one.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = trim(std::string_view(t).substr(1, t.size() - 2));
  if (!t.empty() && t.front() == '~') {
    std::string home = homeDir();
    // Without a home folder the "~" stays in the text. cleanDirOr then uses its fallback, as the
    // text does not start with a slash.
    if (home.empty()) return t;
    // Slashes of either kind after the "~" are dropped before joining, so "~/dl" and "~\dl" both
    // give dl in the home folder, and "~" alone gives the home folder itself.
    size_t rest = t.find_first_not_of("/\\", 1);
    std::string tail = rest == std::string::npos ? "" : t.substr(rest);
    return cleanPath(tail.empty() ? home : home + "/" + tail);
  }
  return t;
}

std::string cleanDirOr(std::string_view folder, std::string_view fallback) {
  std::string t = typedDir(folder);
  // Only absolute paths are accepted; an empty or relative text gives the fallback, which is
  // returned as it is, not cleaned.
  if (!t.empty() && t.front() == '/') return cleanPath(t);
  return std::string(fallback);
}

// ---- the configuration file ----

std::string encodeConfig(const Config& cfg) {
  // Writes the record exactly as given, plain passwords included, so they must have gone through
  // protectInto first, as in saveConfig.
  OJson j;
  j["version"] = cfg.Version;
  j["settings"] = toJson(cfg.Settings);
  j["uiToken"] = cfg.UIToken;
  OJson toks = OJson::array();
  for (const auto& t : cfg.ExtTokens) toks.push_back(toJson(t));
  j["extTokens"] = std::move(toks);
  return dump(j, 2);
}

Result<Config> loadConfig(const std::string& folder, const std::string& downloadsDir) {
  Config cfg;
  cfg.Version = 1;
  cfg.Settings = defaultSettings(downloadsDir);

  const std::string path = folder + "/" + kConfigFile;
  auto data = readFileWithBackup(path);
  if (!data) {
    // A missing file is a normal first start and leaves the defaults. Any other read error is
    // returned, so that a later save does not replace a file that merely could not be read.
    if (!isNotExist(data.error())) return data.error();
  } else {
    // A damaged file falls back to the previous version before the defaults:
    // the next save would otherwise push the good copy out of ".bak".
    Config parsed = cfg;
    if (decodeConfigInto(*data, parsed)) {
      // A backup with the same text would fail in the same way, so it is not tried. If the backup
      // is damaged too, the defaults stay and no error is returned.
      cfg = std::move(parsed);
    } else if (auto bak = readFile(path + ".bak"); bak && *bak != *data) {
      Config fromBak = cfg;
      if (decodeConfigInto(*bak, fromBak)) cfg = std::move(fromBak);
    }
  }

  normalize(cfg.Settings, downloadsDir);

  Settings& s = cfg.Settings;
  unprotectInto(s.Proxy.Pass, s.Proxy.PassEnc);
  // HasPass only has a meaning in the exchange with a client. In memory Pass itself tells whether
  // there is a password.
  s.Proxy.HasPass = false;
  for (auto& l : s.SiteLogins) {
    unprotectInto(l.Pass, l.PassEnc);
    l.HasPass = false;
  }

  // A missing or short token is replaced by a new one of 64 hex digits. It is not written to the
  // file here, so it lasts beyond this run only if the caller saves the configuration.
  if (cfg.UIToken.size() < 32) cfg.UIToken = randomToken(32);
  return cfg;
}

Result<Config> loadConfig(const std::string& folder) { return loadConfig(folder, plat::DownloadsDir()); }

Error saveConfig(const std::string& folder, const Config& cfg) {
  Config out;
  out.Version = cfg.Version;
  // The copy is needed because protectInto wipes the plain passwords, which the caller's
  // configuration must keep for use.
  out.Settings = cloneSettings(cfg.Settings);
  out.UIToken = cfg.UIToken;
  out.ExtTokens = cfg.ExtTokens;

  ProxyCfg& p = out.Settings.Proxy;
  // A password that cannot be protected ends the save before anything is written, so the file
  // keeps its earlier content.
  if (auto e = protectInto(p.PassEnc, p.Pass, p.HasPass, "the proxy password")) return e;
  for (auto& l : out.Settings.SiteLogins)
    if (auto e = protectInto(l.PassEnc, l.Pass, l.HasPass, "the password of the site login for " + l.Host)) return e;

  // Mode 0600 lets only the owner read the file, which holds the interface token and the extension
  // tokens.
  return writeFileAtomic(folder + "/" + kConfigFile, encodeConfig(out), 0600);
}

// ---- settings through the API ----

std::string settingsToJson(const Settings& s) { return dump(toJson(s), -1); }

std::string settingBoundsJson() {
  OJson j;
  auto put = [&](const std::string& key, const numberBounds& b, std::int64_t def) {
    // The default is passed in separately and comes from the struct's own initialiser, not from
    // the bounds. Names such as "capture.minKB" are single flat keys, not nested objects.
    j[key] = OJson{{"min", b.min}, {"max", b.max}, {"default", def}};
  };
  for (const auto& f : fields()) {
    if (!f.bounds) continue;
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          // Text and bool members cannot be passed to put as a number, so this has to be decided
          // at compile time.
          if constexpr (std::is_same_v<M, int Settings::*> || std::is_same_v<M, std::int64_t Settings::*>)
            put(f.key, *f.bounds, kDefaults.*m);
        },
        f.member);
  }
  put("capture.minKB", kMinKB, kDefaults.Capture.MinKB);
  put("queues.maxActive", kMaxActive, QueueCfg{}.MaxActive);
  // Written out by hand because 0 is a valid choice here, although the bounds used for clamping
  // start at 1024.
  j["torrent.port"] = OJson{{"min", 0}, {"max", kTorrentPort.max}, {"default", 0}};
  put("torrent.seedMinutes", kSeedMinutes, TorrentCfg{}.SeedMinutes);
  put("torrent.metadataSec", kMetadataSec, TorrentCfg{}.MetadataSec);
  j["torrent.seedRatio"] = OJson{{"min", kSeedRatioMin}, {"max", kSeedRatioMax}, {"default", TorrentCfg{}.SeedRatio}};
  return dump(j, -1);
}

Result<Settings> settingsFromJson(const std::string& text, const Settings& base) {
  Json j = base::parseJson(text);
  if (j.is_discarded() || !j.is_object()) return Error::make("invalid settings");
  // Starting from base means that keys missing from the text keep its values. Nothing is clamped
  // or repaired yet; mergeIncomingSettings does that.
  Settings s = base;
  fromJson(j, s);
  return s;
}

Result<Settings> settingsFromJson(const std::string& text) { return settingsFromJson(text, defaultSettings()); }

Settings mergeIncomingSettings(const Settings& incoming, const Settings& old, const std::string& downloadsDir) {
  Settings s = cloneSettings(incoming);

  // An empty password with HasPass set means "unchanged", and the old one is put back. An empty
  // one without HasPass means it was removed and stays empty.
  if (s.Proxy.Pass.empty() && s.Proxy.HasPass) s.Proxy.Pass = old.Proxy.Pass;
  s.Proxy.HasPass = false;
  s.Proxy.PassEnc.clear();  // Pass is what counts; saving protects it anew

  std::vector<SiteLogin> logins;
  for (auto l : s.SiteLogins) {
    // Has to come before the search below, which compares hosts exactly, so that a change of case
    // or added spaces does not lose the stored password.
    l.Host = lower(trim(l.Host));
    if (l.Pass.empty() && l.HasPass) {
      // Host and user must both match, so a stored password is not carried over to another site or
      // another account.
      for (const auto& o : old.SiteLogins)
        if (o.Host == l.Host && o.User == l.User) {
          l.Pass = o.Pass;
          break;
        }
    }
    l.HasPass = false;
    l.PassEnc.clear();
    if (l.Host.empty() || l.User.empty()) continue;
    logins.push_back(std::move(l));
  }
  s.SiteLogins = std::move(logins);

  // The default folder is settled first because the categories on the next line use it in place of
  // an empty or relative folder.
  s.DefaultDir = cleanDirOr(s.DefaultDir, old.DefaultDir);
  for (auto& c : s.Categories) c.Dir = cleanDirOr(c.Dir, s.DefaultDir);
  // Quotes and "~" as in a folder field; SetSettings checks the file.
  s.CAFile = typedDir(s.CAFile);

  std::set<std::string> seen;
  std::vector<QueueCfg> queues;
  for (auto q : s.Queues) {
    q.ID = trim(q.ID);
    if (q.ID.empty()) {
      // A new queue gets "q" and six hex digits, drawn again if an earlier queue in the list
      // already has that ID.
      do q.ID = "q" + randomToken(3);
      while (seen.count(q.ID));
    }
    // Of several queues with the same ID the first is kept and the others are dropped, since
    // queueByID could not reach them.
    if (!seen.insert(q.ID).second) continue;
    std::sort(q.Schedule.Days.begin(), q.Schedule.Days.end());
    queues.push_back(std::move(q));
  }
  s.Queues = std::move(queues);

  // Comes last so that it also repairs what the steps above produce, such as a queue list without
  // "main".
  normalize(s, downloadsDir);
  return s;
}

bool proxyDiffers(const ProxyCfg& a, const ProxyCfg& b) {
  // PassEnc and HasPass are left out: they are the stored and the transferred form of the
  // password, and a difference in them alone does not change the proxy.
  return a.Mode != b.Mode || a.URL != b.URL || a.User != b.User || a.Pass != b.Pass || a.Bypass != b.Bypass;
}

// ---- extension tokens ----

bool extTokenValid(const ExtToken& t, std::string_view secretTag) {
  if (t.Via == kViaConsent) return !t.KeyHash.empty();
  // A pairing made with the secret holds only while its tag equals the one passed in, so a new
  // secret ends all of these at once. An empty tag matches none of them, while pairings by consent
  // do not depend on it.
  if (t.Via == kViaSecret) return !secretTag.empty() && tokenEqual(t.SecretTag, secretTag);
  return false;
}

std::string extTokenOrigin(const std::vector<ExtToken>& list, std::string_view token, std::string_view secretTag) {
  // Keeps an empty or short token from matching an entry whose own token is empty or short. An
  // empty result means the token is not accepted.
  if (token.size() < 32) return "";
  for (const auto& t : list)
    if (tokenEqual(t.Token, token) && extTokenValid(t, secretTag)) return t.Origin;
  return "";
}

std::string extTokenByKey(const std::vector<ExtToken>& list, std::string_view origin, std::string_view keyHash) {
  // The test for an empty keyHash is needed because two empty hashes would compare as equal.
  for (const auto& t : list)
    if (t.Origin == origin && t.Via == kViaConsent && !keyHash.empty() && tokenEqual(t.KeyHash, keyHash)) return t.Token;
  return "";
}

// Tells only that an entry for the origin exists; it does not check that the entry is still valid,
// as extTokenOrigin does.
bool extPaired(const std::vector<ExtToken>& list, std::string_view origin) {
  return std::any_of(list.begin(), list.end(), [&](const ExtToken& t) { return t.Origin == origin; });
}

bool extRevoke(std::vector<ExtToken>& list, std::string_view origin) {
  // Removes every entry of the origin, and the result tells whether there was one, so the caller
  // can skip saving when nothing changed.
  return std::erase_if(list, [&](const ExtToken& t) { return t.Origin == origin; }) > 0;
}

std::vector<ExtToken> extListPublic(const std::vector<ExtToken>& list) {
  std::vector<ExtToken> out = list;
  for (auto& t : out) {
    // Clears the secrets on a copy. In the JSON the token then appears as an empty text, while
    // toJson leaves out the other two keys.
    t.Token.clear();
    t.SecretTag.clear();
    t.KeyHash.clear();
  }
  return out;
}

std::string extTokensToJson(const std::vector<ExtToken>& list) {
  OJson a = OJson::array();
  // Writes the tokens as they stand in the list, so a list meant for display has to go through
  // extListPublic first.
  for (const auto& t : list) a.push_back(toJson(t));
  return dump(a, -1);
}

}  // namespace vtl::model
