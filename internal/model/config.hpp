// Settings records, their repair rules and the configuration file
// "config.json" (settings plus the access tokens of the local API).
//
// Members are named as their JSON keys with an upper-case start (MaxConns is
// "maxConns"); the encoders live in config.cpp. Passwords are plain in memory
// (`Pass`) and reach the file only protected (`PassEnc`).
//
// Lists: an empty list of a copy made by cloneSettings is "absent" and is
// written as null. For the capture extensions the difference matters: absent
// means "the default list", an empty list means "capture nothing by type".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.hpp"

namespace vtl::model {

using base::Error;
using base::Result;

struct Category {
  std::string ID;
  std::string Name;
  std::vector<std::string> Exts;  // lower case, no dot
  std::string Dir;                // absolute folder
};

struct ProxyCfg {
  std::string Mode = "system";  // "system", "none" or "manual"
  std::string URL;
  std::string User;
  std::string Pass;     // plain, in memory only
  std::string PassEnc;  // Pass through plat::Protect, as stored
  bool HasPass = false;  // public form: a password is stored
  std::string Bypass;    // host patterns that go direct
};

struct CaptureCfg {
  bool Enabled = true;
  std::optional<std::vector<std::string>> Exts;  // nullopt: the default list
  std::int64_t MinKB = 0;
  bool Media = true;
  bool Dialog = true;
  std::vector<std::string> SkipHosts;
};

struct SiteLogin {
  std::string Host;  // host pattern, lower case
  std::string User;
  std::string Pass;
  std::string PassEnc;
  bool HasPass = false;
};

struct Schedule {
  bool Enabled = false;
  std::string Start = "23:00";
  std::vector<int> Days;  // 0 Sunday .. 6 Saturday, ascending; empty: every day
  bool StopOn = false;
  std::string Stop = "07:00";
};

struct QueueCfg {
  std::string ID;
  std::string Name;
  int MaxActive = 3;  // 1..16
  ::vtl::model::Schedule Schedule;
  std::string OnDone;  // "", "exit" or "shutdown"
};

// Torrents: the library's network and what happens once one is complete.
struct TorrentCfg {
  int Port = 0;  // the listen port; 0: a random one of 49152-65535 at each start
  bool DHT = true;
  bool PEX = true;  // peer exchange
  bool LSD = true;  // local peer discovery
  bool UPnP = false;  // port mapping by UPnP and NAT-PMP
  std::string Encryption = "prefer";  // "prefer", "require" or "off"
  // Once complete: "stop" at once, seed until "ratio" (sent / size) or for
  // "time" minutes, or seed on ("forever").
  std::string Seed = "ratio";
  double SeedRatio = 1.0;
  int SeedMinutes = 60;
  // How long a magnet link's file list is waited for before its run fails.
  int MetadataSec = 180;
};

inline constexpr std::int64_t kUnknownSizeMaxMB = 64 << 10;  // 64 GiB

struct Settings {
  std::string Language = "auto";
  std::string Theme = "light";
  std::string DefaultDir;
  std::vector<Category> Categories;
  int MaxConns = 8;
  bool SpeedLimitOn = false;
  std::int64_t SpeedLimitKB = 0;
  ProxyCfg Proxy;
  CaptureCfg Capture;
  std::vector<SiteLogin> SiteLogins;
  bool ResumeOnStart = true;
  bool CompleteDialog = true;
  std::string UserAgent;
  std::string CAFile;  // a private CA's PEM file trusted besides the usual roots; "" none
  int MaxRetries = 20;
  int IdleTimeoutSec = 45;
  bool AutoRetry = true;
  bool ServerTime = false;
  bool Clipboard = true;
  bool Autostart = false;
  bool Notify = true;
  std::string UIBrowser = "auto";
  std::string YtDlpPath;
  std::string FfmpegPath;
  bool HLSToMP4 = true;
  // New video and sound files (by their category) are fetched front to
  // back, to be watched while they come; other files never are by default.
  bool SequentialMedia = false;
  std::vector<QueueCfg> Queues;
  // The most a download of unknown size (no length, or a compressed answer)
  // may write, in MB; the free space of its volume bounds it as well.
  std::int64_t UnknownSizeMaxMB = kUnknownSizeMaxMB;
  TorrentCfg Torrent;
};

// A paired browser extension. It proved itself once, in one of two ways,
// and its token holds only while that proof does:
//   Via "secret":  it presented the pairing secret of the extension folder;
//                  SecretTag is a digest of that secret, so a new secret (a
//                  new install, a reset) ends the pairing.
//   Via "consent": the user allowed it; KeyHash is the digest of the random
//                  key its hello carried, and only a hello with that key gets
//                  the token (an Origin header alone never does).
// Entries without either (paired when an Origin header was enough) are
// dropped when the file is read.
struct ExtToken {
  std::string Origin;
  std::string Token;
  std::string Name;     // the name the extension gave
  std::int64_t Created = 0;  // Unix milliseconds
  std::string Browser;  // the browser it said it runs in
  std::string Via;      // "secret" or "consent"
  std::string SecretTag;
  std::string KeyHash;
};
inline constexpr const char* kViaSecret = "secret";
inline constexpr const char* kViaConsent = "consent";

struct Config {
  int Version = 1;
  ::vtl::model::Settings Settings;
  std::string UIToken;
  std::vector<ExtToken> ExtTokens;
};

// ---- defaults ----

// The 72 extensions capture takes over by default, sorted.
const std::vector<std::string>& defaultCaptureExts();
std::vector<Category> defaultCategories(const std::string& downloadsDir);
QueueCfg defaultQueue();  // "main"
Settings defaultSettings(const std::string& downloadsDir);
Settings defaultSettings();  // with plat::DownloadsDir()

// ---- repair and lookups ----

// Repairs s in place; blank folders fall back to downloadsDir.
void normalize(Settings& s, const std::string& downloadsDir);
void normalize(Settings& s);  // with plat::DownloadsDir()

// "HH:MM", 00:00 to 23:59, exactly five characters.
bool validHHMM(std::string_view t);

// The category a file of this name is sorted into (by its extension).
Category CategoryFor(const Settings& s, std::string_view fileName);
// The category or queue with this ID, or null.
const Category* categoryByID(const Settings& s, std::string_view id);
const QueueCfg* queueByID(const Settings& s, std::string_view id);

struct SiteLoginMatch {
  std::string user;
  std::string pass;
  bool found = false;
};
SiteLoginMatch loginFor(const Settings& s, std::string_view host);

// 2n lower-case hex characters from n secure random bytes. Aborts the
// program when the system has no working secure random source.
std::string randomToken(std::size_t n);

// Deep copy; empty lists other than Categories and Queues become absent.
Settings cloneSettings(const Settings& s);
// The form the interface sees: no passwords, HasPass telling whether one is stored.
Settings publicSettings(const Settings& s);

// ---- folders ----

// A folder as the user typed it: trimmed, surrounding double quotes removed,
// a leading "~" replaced by the home folder.
std::string typedDir(std::string_view text);
// typedDir of folder when that is absolute (cleaned), else fallback.
std::string cleanDirOr(std::string_view folder, std::string_view fallback);

// ---- the configuration file ----

// Reads "config.json" of folder (or its backup). A missing or undecodable file
// gives the defaults; other read errors are returned. The result is repaired,
// its passwords unprotected, and it always has an interface token.
Result<Config> loadConfig(const std::string& folder, const std::string& downloadsDir);
Result<Config> loadConfig(const std::string& folder);  // with plat::DownloadsDir()
// Writes "config.json" (0600) with every password protected; fails rather
// than store a password that could not be protected.
Error saveConfig(const std::string& folder, const Config& cfg);

// Indented file form of cfg as given (passwords are not touched here).
std::string encodeConfig(const Config& cfg);

// ---- settings through the API ----

// Compact JSON of s as given; pass publicSettings(s) for the interface.
std::string settingsToJson(const Settings& s);

// The bounds of a number setting: a value below min becomes `under` (the
// default, or min itself), one above max becomes max.
struct numberBounds {
  std::int64_t min = 0, max = 0, under = 0;
  std::int64_t apply(std::int64_t v) const { return v < min ? under : v > max ? max : v; }
};
// The bounds of every number setting, for the interface to check its form
// by: {"maxConns":{"min":1,"max":32,"default":8},...,"capture.minKB":{...},
// "queues.maxActive":{...}}.
std::string settingBoundsJson();
// A settings object read over base: keys missing (or of a wrong type) keep the
// value of base. Fails only when text is not a JSON object.
Result<Settings> settingsFromJson(const std::string& text, const Settings& base);
Result<Settings> settingsFromJson(const std::string& text);  // over defaultSettings()

// Steps of a settings change before it is stored: deep copy, passwords kept
// where the interface said one is stored, site logins cleaned, folders
// resolved, queue IDs made unique, then normalize.
Settings mergeIncomingSettings(const Settings& incoming, const Settings& old, const std::string& downloadsDir);
// Whether connections must be made anew after a change from a to b.
bool proxyDiffers(const ProxyCfg& a, const ProxyCfg& b);

// ---- extension tokens ----

// Whether the entry's proof still holds: a consent with its key, or the
// secret whose tag is secretTag (an empty tag: no secret, nothing holds).
bool extTokenValid(const ExtToken& t, std::string_view secretTag);
// Origin holding exactly this token with a proof that holds; tokens shorter
// than 32 never match.
std::string extTokenOrigin(const std::vector<ExtToken>& list, std::string_view token, std::string_view secretTag);
// The token the user allowed for origin and the key with this hash, or "".
std::string extTokenByKey(const std::vector<ExtToken>& list, std::string_view origin, std::string_view keyHash);
bool extPaired(const std::vector<ExtToken>& list, std::string_view origin);
// Removes every entry of origin; true when one was removed.
bool extRevoke(std::vector<ExtToken>& list, std::string_view origin);
// Copy with the tokens emptied.
std::vector<ExtToken> extListPublic(const std::vector<ExtToken>& list);
// JSON list [{"origin","token","name","created","browser","via",...}...].
std::string extTokensToJson(const std::vector<ExtToken>& list);

}  // namespace vtl::model
