/*
 * Checks how settings are repaired, looked up, merged and stored, by feeding each function small
 * hand-made inputs and comparing the results exactly. The Normalize cases share one loop: take the
 * defaults, change something, call normalize, check. The Merge fixture plays a round trip through
 * the interface: the old settings go out without passwords through publicSettings, a test edits
 * that copy, and merged() lays it over the old ones. The ConfigFile fixture works on real files in
 * a temporary folder, and HOME must point into that folder before the first save or load, since
 * the password key is kept under it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "internal/model/config.hpp"
#include "internal/plat/plat.hpp"
#include "support/layers.hpp"
#include "support/plat_env.hpp"
#include "support/tempdir.hpp"

namespace vtl::test {
namespace {

using test::ScopedEnv;
using test::slurp;
using test::spit;
using test::TempDir;

// Given to defaultSettings and also passed as the fallback folder to normalize,
// mergeIncomingSettings and loadConfig, so their results can be compared with defaults() directly.
const std::string kDl = "/home/u/Downloads";

Settings defaults() { return defaultSettings(kDl); }

// Takes the length in digits, so a token of 32 bytes is checked with 64. Upper-case digits fail.
bool isHex(const std::string& s, size_t len) {
  return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Reduces a list to its IDs, so that one comparison covers count, order and names.
std::vector<std::string> ids(const std::vector<Category>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.ID);
  return out;
}

std::vector<std::string> ids(const std::vector<QueueCfg>& qs) {
  std::vector<std::string> out;
  for (const auto& q : qs) out.push_back(q.ID);
  return out;
}

// ---- normalize ----

struct NormCase {
  // Shown through SCOPED_TRACE when a check fails, since all cases run inside one test.
  const char* name;
  std::function<void(Settings&)> change;
  std::function<void(const Settings&)> check;
};

TEST(Normalize, Rules) {
  using V = std::vector<std::string>;
  // The cases do not build on each other, so their order is free: the loop below starts each one
  // from new defaults.
  const NormCase cases[] = {
      {"empty texts",
       [](Settings& s) {
         s.Language = "";
         s.Theme = "";
         // Blanks only, not an empty text: a folder of spaces counts as missing too.
         s.DefaultDir = "  ";
         s.UIBrowser = "";
       },
       [](const Settings& s) {
         EXPECT_EQ(s.Language, "auto");
         EXPECT_EQ(s.Theme, "light");
         EXPECT_EQ(s.DefaultDir, kDl);
         EXPECT_EQ(s.UIBrowser, "auto");
       }},
      {"no categories use the table for the default folder",
       [](Settings& s) {
         // Differs from kDl on purpose. The checks then show that the table is built on the
         // settings' own folder and not on the fallback passed to normalize.
         s.DefaultDir = "/data/dl";
         s.Categories.clear();
       },
       [](const Settings& s) {
         EXPECT_EQ(ids(s.Categories), (V{"compressed", "documents", "music", "programs", "video", "general"}));
         EXPECT_EQ(s.Categories[0].Dir, "/data/dl/Compressed");
         EXPECT_EQ(s.Categories.back().Dir, "/data/dl");
       }},
      {"categories cleaned and general appended",
       [](Settings& s) { s.Categories = {{" books ", "Books", {" .EPUB", "..Mobi", "pdf"}, " "}}; },
       [](const Settings& s) {
         // The ID is trimmed, and because no category is called "general" one is added at the end,
         // without extensions.
         ASSERT_EQ(ids(s.Categories), (V{"books", "general"}));
         // Outer blanks and all leading dots go and the rest becomes lower case: " .EPUB" gives
         // "epub", "..Mobi" gives "mobi".
         EXPECT_EQ(s.Categories[0].Exts, (V{"epub", "mobi", "pdf"}));
         EXPECT_EQ(s.Categories[0].Dir, kDl);
         EXPECT_TRUE(s.Categories[1].Exts.empty());
         EXPECT_EQ(s.Categories[1].Dir, kDl);
       }},
      {"connections too few", [](Settings& s) { s.MaxConns = 0; }, [](const Settings& s) { EXPECT_EQ(s.MaxConns, 8); }},
      {"connections too many", [](Settings& s) { s.MaxConns = 33; },
       [](const Settings& s) { EXPECT_EQ(s.MaxConns, 32); }},
      {"negative speed limit", [](Settings& s) { s.SpeedLimitKB = -1; },
       [](const Settings& s) { EXPECT_EQ(s.SpeedLimitKB, 0); }},
      {"unknown proxy mode", [](Settings& s) { s.Proxy.Mode = "Manual"; },
       [](const Settings& s) { EXPECT_EQ(s.Proxy.Mode, "system"); }},
      {"manual proxy mode kept", [](Settings& s) { s.Proxy.Mode = "manual"; },
       [](const Settings& s) { EXPECT_EQ(s.Proxy.Mode, "manual"); }},
      {"absent capture list gives the default", [](Settings& s) { s.Capture.Exts.reset(); },
       [](const Settings& s) {
         ASSERT_TRUE(s.Capture.Exts);
         EXPECT_EQ(*s.Capture.Exts, defaultCaptureExts());
         // The line above would still hold if the default list itself changed; the fixed count
         // catches an entry added or lost.
         EXPECT_EQ(s.Capture.Exts->size(), 72u);
       }},
      {"empty capture list stays empty", [](Settings& s) { s.Capture.Exts = V{}; },
       [](const Settings& s) {
         // Present but empty means that no type is captured, which differs from an absent list,
         // for which normalize fills in the default.
         ASSERT_TRUE(s.Capture.Exts);
         EXPECT_TRUE(s.Capture.Exts->empty());
       }},
      {"capture extensions cleaned, deduplicated, sorted",
       [](Settings& s) { s.Capture.Exts = V{" ZIP", ".zip", "zip ", "", "  ", "Mp4", "..7Z"}; },
       [](const Settings& s) { EXPECT_EQ(*s.Capture.Exts, (V{"7z", "mp4", "zip"})); }},
      {"negative minimum size", [](Settings& s) { s.Capture.MinKB = -3; },
       [](const Settings& s) { EXPECT_EQ(s.Capture.MinKB, 0); }},
      {"retries below range", [](Settings& s) { s.MaxRetries = -1; },
       [](const Settings& s) { EXPECT_EQ(s.MaxRetries, 0); }},
      {"retries above range", [](Settings& s) { s.MaxRetries = 1001; },
       [](const Settings& s) { EXPECT_EQ(s.MaxRetries, 1000); }},
      {"idle time-out too short", [](Settings& s) { s.IdleTimeoutSec = 4; },
       [](const Settings& s) { EXPECT_EQ(s.IdleTimeoutSec, 45); }},
      {"idle time-out of 5 kept", [](Settings& s) { s.IdleTimeoutSec = 5; },
       [](const Settings& s) { EXPECT_EQ(s.IdleTimeoutSec, 5); }},
      {"no queues", [](Settings& s) { s.Queues.clear(); },
       [](const Settings& s) {
         ASSERT_EQ(ids(s.Queues), (V{"main"}));
         EXPECT_EQ(s.Queues[0].Name, "Main queue");
         EXPECT_EQ(s.Queues[0].MaxActive, 3);
       }},
      {"queue values repaired and main put first",
       [](Settings& s) {
         QueueCfg a;
         a.ID = "night";
         a.MaxActive = 0;
         a.OnDone = "reboot";
         a.Schedule.Start = "24:00";
         a.Schedule.Stop = "7:00";
         QueueCfg b;
         b.ID = "busy";
         b.MaxActive = 17;
         b.OnDone = "shutdown";
         b.Schedule.Start = "23:59";
         b.Schedule.Stop = "00:60";
         s.Queues = {a, b};
       },
       [](const Settings& s) {
         // Neither queue is "main", so one is put in front and the two given ones move to indexes
         // 1 and 2, keeping their order.
         ASSERT_EQ(ids(s.Queues), (V{"main", "night", "busy"}));
         // Out of range goes to the nearer end, 0 to 1 and 17 to 16. MaxConns works differently: 0
         // there gives the default of 8.
         EXPECT_EQ(s.Queues[1].MaxActive, 1);
         EXPECT_EQ(s.Queues[1].OnDone, "");
         // A time that is not valid falls back to its own default, 23:00 for the start and 07:00
         // for the stop. Each is judged alone: the second queue keeps its start of 23:59 while its
         // stop of 00:60 is replaced.
         EXPECT_EQ(s.Queues[1].Schedule.Start, "23:00");
         EXPECT_EQ(s.Queues[1].Schedule.Stop, "07:00");
         EXPECT_EQ(s.Queues[2].MaxActive, 16);
         EXPECT_EQ(s.Queues[2].OnDone, "shutdown");
         EXPECT_EQ(s.Queues[2].Schedule.Start, "23:59");
         EXPECT_EQ(s.Queues[2].Schedule.Stop, "07:00");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = defaults();
    c.change(s);
    normalize(s, kDl);
    c.check(s);
  }
}

TEST(Normalize, DefaultsAreStable) {
  Settings s = defaults();
  Settings n = s;
  normalize(n, kDl);
  // Comparing the whole JSON text means that a change to any stored field of the defaults, or to
  // the order of a list, fails here.
  EXPECT_EQ(settingsToJson(n), settingsToJson(s));
}

// The bounds the interface is sent are the ones the program applies: for
// every number setting, a value past the maximum is stored as the maximum,
// one below the minimum as what the bounds say, and the default is the
// default settings' value.
TEST(SettingBounds, AreTheOnesTheProgramApplies) {
  nlohmann::json bounds = nlohmann::json::parse(settingBoundsJson());
  ASSERT_TRUE(bounds.is_object());
  const std::vector<std::string> expected = {"maxConns",         "speedLimitKB",        "maxRetries",
                                             "idleTimeoutSec",   "capture.minKB",       "queues.maxActive",
                                             "torrent.port",     "torrent.seedMinutes", "torrent.seedRatio",
                                             "torrent.metadataSec"};
  // Only guards against a key going missing. The loop below runs over whatever the bounds contain,
  // so a setting added there is tested without a change here.
  for (const auto& key : expected) EXPECT_TRUE(bounds.contains(key)) << key;
  for (const auto& [key, b] : bounds.items()) {
    SCOPED_TRACE(key);
    // Numbers as the JSON has them: a whole number, or a fraction (the
    // seeding ratio).
    const double min = b.at("min"), max = b.at("max"), def = b.at("default");
    // The value at key ("record.field" for the records inside) in j.
    auto at = [&](nlohmann::json& j) -> nlohmann::json& {
      // The queue limit sits inside an array, so the general rule for dotted keys cannot reach it.
      // The defaults have one queue to try it on.
      if (key == "queues.maxActive") return j["queues"][0]["maxActive"];
      // "torrent.port" is split at the dot and becomes j["torrent"]["port"].
      if (auto dot = key.find('.'); dot != std::string::npos) return j[key.substr(0, dot)][key.substr(dot + 1)];
      return j[key];
    };
    // The value of the setting at key in s, through the JSON the program stores.
    auto valueAt = [&](const Settings& s) {
      nlohmann::json j = nlohmann::json::parse(settingsToJson(s));
      return at(j).get<double>();
    };
    // Puts v into the JSON of the defaults, reads that back as settings, normalizes them and
    // returns what was stored. It takes the same path as a value sent from outside, so reading and
    // repairing are tested together.
    auto withValue = [&](double v) {
      nlohmann::json j = nlohmann::json::parse(settingsToJson(defaults()));
      // JSON tells whole numbers from fractions, and a field that expects a whole number may
      // refuse 8.0. So 8 is written as an integer, and only a value such as 0.5 as a fraction.
      if (v == static_cast<double>(static_cast<std::int64_t>(v))) at(j) = static_cast<std::int64_t>(v);
      else at(j) = v;
      auto s = settingsFromJson(j.dump());
      EXPECT_TRUE(s);
      Settings n = *s;
      normalize(n, kDl);
      return valueAt(n);
    };
    // Below the minimum: one whole unit, or a tenth of a fraction's.
    const double step = min == static_cast<double>(static_cast<std::int64_t>(min)) ? 1 : min / 10;
    EXPECT_EQ(valueAt(defaults()), def);
    EXPECT_EQ(withValue(max), max);
    EXPECT_EQ(withValue(max + 1), max);
    EXPECT_EQ(withValue(min), min);
    double under = withValue(min - step);
    // Both answers are right, depending on the setting: -1 retries become the minimum 0, while an
    // idle time-out of 4 goes back to the default 45.
    EXPECT_TRUE(under == min || under == def) << under;
  }
}

TEST(ValidHHMM, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"00:00", true}, {"23:59", true}, {"07:05", true}, {"24:00", false}, {"7:00", false}, {"12:60", false},
      {"12-30", false}, {"1a:00", false}, {"", false},   {"12:000", false}, {" 1:00", false},
  };
  // The form is strict: five characters, two digits on each side of a colon, hours to 23 and
  // minutes to 59. "7:00" fails for its missing zero, although a reader would understand it.
  for (const auto& [t, ok] : cases) EXPECT_EQ(validHHMM(t), ok) << t;
}

// ---- lookups ----

TEST(CategoryFor, ByExtension) {
  Settings s = defaults();
  const std::pair<const char*, const char*> cases[] = {
      {"backup.TAR", "compressed"},  {"movie.mp4", "video"},        {"README", "general"},
      {"some.dir/README", "general"}, {"/x/y/report.PDF", "documents"}, {"trailing.", "general"},
      {"a.tar.gz", "compressed"},    {"song.unknownext", "general"},
  };
  // Only the last extension of the last path part counts, in any case. "a.tar.gz" is judged by
  // "gz", the dot in "some.dir/README" belongs to the folder, and "trailing." has an empty
  // extension, so both of these end in general.
  for (const auto& [name, id] : cases) EXPECT_EQ(CategoryFor(s, name).ID, id) << name;
}

TEST(CategoryFor, GeneralFallbacks) {
  Settings s = defaults();
  s.Categories = {{"general", "First", {"zip"}, "/a"}, {"docs", "Docs", {"pdf"}, "/d"}, {"general", "Last", {}, "/b"}};
  // "general" never wins by extension; the last one is the fallback
  EXPECT_EQ(CategoryFor(s, "x.zip").Name, "Last");
  EXPECT_EQ(CategoryFor(s, "x.pdf").ID, "docs");

  // With no general category in the list, CategoryFor makes one up and takes its folder from the
  // settings' DefaultDir.
  s.Categories = {{"docs", "Docs", {"pdf"}, "/d"}};
  Category c = CategoryFor(s, "x.bin");
  EXPECT_EQ(c.ID, "general");
  EXPECT_EQ(c.Name, "General");
  EXPECT_EQ(c.Dir, kDl);
}

TEST(LoginFor, FirstMatchWithUser) {
  Settings s = defaults();
  // The order matters. The first entry has no user and is passed over, the second matches its
  // subdomains too, and the third is the closer match for dl.example.com but comes too late.
  s.SiteLogins = {
      {"files.example.com", "", "nouser", "", false},
      {"example.com", "alice", "pw1", "", false},
      {"dl.example.com", "bob", "pw2", "", false},
  };
  // Mixed case checks that host names are compared without regard to it.
  SiteLoginMatch m = loginFor(s, "DL.Example.com");
  EXPECT_TRUE(m.found);
  EXPECT_EQ(m.user, "alice");
  EXPECT_EQ(m.pass, "pw1");
  // The entry with exactly this host has no user, so the search goes on and ends at the parent
  // domain's login.
  EXPECT_EQ(loginFor(s, "files.example.com").user, "alice");
  EXPECT_FALSE(loginFor(s, "example.org").found);
}

TEST(RandomToken, HexOfRequestedLength) {
  // The argument counts bytes, and each byte gives two hex digits: 32 make 64 characters, 3 make
  // 6.
  std::string a = randomToken(32), b = randomToken(32);
  EXPECT_TRUE(isHex(a, 64)) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(isHex(randomToken(3), 6));
  EXPECT_EQ(randomToken(0), "");
}

TEST(PublicSettings, HidesPasswords) {
  Settings s = defaults();
  s.Proxy.Pass = "proxy-secret";
  s.Proxy.PassEnc = "v1:xyz";
  s.SiteLogins = {{"a.com", "u", "login-secret", "v1:abc", false}, {"b.com", "v", "", "", true}};
  Settings p = publicSettings(s);
  EXPECT_TRUE(p.Proxy.HasPass);
  EXPECT_TRUE(p.SiteLogins[0].HasPass);
  // This login came in with the flag set but without a password. The flag is worked out anew and
  // not copied.
  EXPECT_FALSE(p.SiteLogins[1].HasPass);
  std::string json = settingsToJson(p);
  // Both plain passwords contain "secret" and both protected ones start with "v1:", so two
  // searches over the whole text find a leak in whatever field it appears.
  EXPECT_EQ(json.find("secret"), std::string::npos);
  EXPECT_EQ(json.find("v1:"), std::string::npos);
  EXPECT_EQ(s.Proxy.Pass, "proxy-secret");  // the source is untouched
}

TEST(CloneSettings, EmptyListsBecomeAbsent) {
  Settings s = defaults();
  s.Capture.Exts = std::vector<std::string>{};
  Settings c = cloneSettings(s);
  // Since normalize fills an absent list with the default, cloning an empty list and then
  // normalizing it brings the default types back.
  EXPECT_FALSE(c.Capture.Exts.has_value());
  s.Capture.Exts = std::vector<std::string>{"zip"};
  EXPECT_EQ(*cloneSettings(s).Capture.Exts, std::vector<std::string>{"zip"});
}

// ---- folders ----

TEST(Folders, TypedDirAndCleanDirOr) {
  ScopedEnv env;
  // The paths with a tilde are expanded from HOME, so it is fixed before the first call.
  env.set("HOME", "/home/tester");
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b", "/a/b"},
      {"  \"/a/b c/\"  ", "/a/b c"},
      {"\" /quoted/with/space \"", "/quoted/with/space"},
      {"/a//b/./c/../d/", "/a/b/d"},
      {"/..", "/"},
      {"~", "/home/tester"},
      {"~/Music", "/home/tester/Music"},
      {"~//\\Music/", "/home/tester/Music"},
      {"relative/dir", "FALLBACK"},
      {"", "FALLBACK"},
      {"\"\"", "FALLBACK"},
  };
  // Outer blanks, one pair of quotes, doubled slashes, "." and ".." parts and a closing slash are
  // all removed. For "~//\Music/" the separators after the tilde collapse as well. What is not
  // absolute after that, the empty text included, gives the fallback.
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanDirOr(in, "FALLBACK"), want) << in;
  // typedDir cleans the text but does not judge it: a relative path comes back as it is, where
  // cleanDirOr would give the fallback.
  EXPECT_EQ(typedDir(" \"rel\" "), "rel");
}

// ---- settings changes ----

class Merge : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", "/home/tester");
    old_ = defaults();
    old_.Proxy.Mode = "manual";
    old_.Proxy.URL = "proxy:3128";
    old_.Proxy.User = "pu";
    old_.Proxy.Pass = "old-proxy-pass";
    // Two users on one host: a stored password has to be found by host and user together, as the
    // host alone would give bob alice's password.
    old_.SiteLogins = {{"example.com", "alice", "old-alice", "", false}, {"example.com", "bob", "old-bob", "", false}};
    // What the interface would send back with nothing edited: empty passwords, with HasPass set
    // where one is stored.
    in_ = publicSettings(old_);
  }
  // Merges anew on each call, so a test can edit in_ and call it again.
  Settings merged() { return mergeIncomingSettings(in_, old_, kDl); }

  ScopedEnv env_;
  Settings old_, in_;
};

TEST_F(Merge, ProxyPasswordKeptOrCleared) {
  // An empty password with HasPass set means "unchanged", so the stored one is taken over.
  EXPECT_EQ(merged().Proxy.Pass, "old-proxy-pass");
  // The flag only serves the copy sent to the interface; merged settings carry the password
  // itself.
  EXPECT_FALSE(merged().Proxy.HasPass);

  // An empty password without the flag is how the interface asks for removal.
  in_.Proxy.HasPass = false;
  EXPECT_EQ(merged().Proxy.Pass, "");

  in_.Proxy.Pass = "new";
  in_.Proxy.HasPass = true;
  EXPECT_EQ(merged().Proxy.Pass, "new");
}

TEST_F(Merge, SiteLogins) {
  in_.SiteLogins = {
      {"  EXAMPLE.com ", "alice", "", "", true},  // keeps alice's stored password
      {"example.com", "bob", "", "", false},      // password removed
      {"example.com", "carol", "", "", true},     // nothing stored for carol
      {"nouser.com", "", "x", "", false},         // dropped
      {"   ", "dave", "x", "", false},            // dropped
  };
  Settings s = merged();
  // Five entries came in; the one without a user and the one with a blank host are gone.
  ASSERT_EQ(s.SiteLogins.size(), 3u);
  EXPECT_EQ(s.SiteLogins[0].Host, "example.com");
  // The host is trimmed and put in lower case before the stored login is looked up, or "
  // EXAMPLE.com " would lose its password.
  EXPECT_EQ(s.SiteLogins[0].Pass, "old-alice");
  EXPECT_EQ(s.SiteLogins[1].Pass, "");
  EXPECT_EQ(s.SiteLogins[2].User, "carol");
  // The flag claims a password, but none is stored for carol, so it stays empty instead of taking
  // one from another user of the host.
  EXPECT_EQ(s.SiteLogins[2].Pass, "");
  for (const auto& l : s.SiteLogins) EXPECT_FALSE(l.HasPass);
}

TEST_F(Merge, Folders) {
  in_.DefaultDir = "not/absolute";
  in_.Categories[0].Dir = "\"~/Archives\"";
  in_.Categories[1].Dir = "docs";
  Settings s = merged();
  EXPECT_EQ(s.DefaultDir, old_.DefaultDir);
  EXPECT_EQ(s.Categories[0].Dir, "/home/tester/Archives");
  // A category folder that is not absolute falls back to the default folder.
  EXPECT_EQ(s.Categories[1].Dir, s.DefaultDir);

  in_.DefaultDir = "~/New/";
  in_.Categories[1].Dir = "";
  s = merged();
  EXPECT_EQ(s.DefaultDir, "/home/tester/New");
  // The default folder has to be settled before the categories: the empty one takes the new
  // folder, not the old one.
  EXPECT_EQ(s.Categories[1].Dir, "/home/tester/New");
}

TEST_F(Merge, Queues) {
  QueueCfg a;
  a.ID = " night ";
  a.Name = "Night";
  a.Schedule.Days = {5, 0, 3};
  QueueCfg dup = a;
  // Equal to a's ID once that is trimmed. The first of two equal IDs is kept, as the name checked
  // below shows.
  dup.ID = "night";
  dup.Name = "Second night";
  QueueCfg fresh;
  fresh.Name = "New";
  in_.Queues = {a, dup, fresh, fresh};
  Settings s = merged();
  // Four came in, the duplicate goes and "main" is added in front.
  ASSERT_EQ(s.Queues.size(), 4u);  // main, night, two new ones
  EXPECT_EQ(s.Queues[0].ID, "main");
  EXPECT_EQ(s.Queues[1].ID, "night");
  EXPECT_EQ(s.Queues[1].Name, "Night");
  // Merging sorts the days, while loading a file keeps their order.
  EXPECT_EQ(s.Queues[1].Schedule.Days, (std::vector<int>{0, 3, 5}));
  for (int i : {2, 3}) {
    // A queue without an ID gets "q" and six hex digits, seven characters in all.
    EXPECT_EQ(s.Queues[i].ID.size(), 7u);
    EXPECT_EQ(s.Queues[i].ID[0], 'q');
    EXPECT_TRUE(isHex(s.Queues[i].ID.substr(1), 6)) << s.Queues[i].ID;
  }
  // The two new queues are identical and both lack an ID, yet neither is dropped as a duplicate:
  // each gets an ID of its own.
  EXPECT_NE(s.Queues[2].ID, s.Queues[3].ID);
}

TEST_F(Merge, EmptyCaptureListRestoresDefault) {
  // An empty list from the interface means "back to the default", although normalize alone would
  // leave it empty.
  in_.Capture.Exts = std::vector<std::string>{};
  EXPECT_EQ(*merged().Capture.Exts, defaultCaptureExts());
}

TEST(ProxyDiffers, Fields) {
  ProxyCfg a;
  a.Mode = "manual";
  a.URL = "h:1";
  EXPECT_FALSE(proxyDiffers(a, a));
  ProxyCfg b = a;
  b.HasPass = true;
  // The flag is only for display and does not change how a connection is made, so it is no
  // difference.
  EXPECT_FALSE(proxyDiffers(a, b));
  // One field is changed at a time, so a field left out of the comparison cannot hide behind
  // another.
  for (auto change : std::vector<std::function<void(ProxyCfg&)>>{
           [](ProxyCfg& p) { p.Mode = "none"; }, [](ProxyCfg& p) { p.URL = "h:2"; },
           [](ProxyCfg& p) { p.User = "u"; }, [](ProxyCfg& p) { p.Pass = "p"; },
           [](ProxyCfg& p) { p.Bypass = "x.com"; }}) {
    ProxyCfg c = a;
    change(c);
    EXPECT_TRUE(proxyDiffers(a, c));
  }
}

// ---- settings JSON for the interface ----

TEST(SettingsJson, ReadOverBase) {
  Settings base = defaults();
  auto r = settingsFromJson(R"({"maxConns": 4, "theme": 7, "capture": {"exts": null, "minKB": 10},
                                "queues": [{"id": "main", "name": "M"}]})",
                            base);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->MaxConns, 4);
  EXPECT_EQ(r->Theme, "light");       // wrong type keeps the base value
  EXPECT_TRUE(r->ResumeOnStart);      // missing keeps the base value
  EXPECT_FALSE(r->Capture.Exts);      // explicit null is absent
  EXPECT_EQ(r->Capture.MinKB, 10);
  EXPECT_TRUE(r->Capture.Dialog);
  ASSERT_EQ(r->Queues.size(), 1u);
  EXPECT_EQ(r->Queues[0].MaxActive, 3);
  EXPECT_EQ(r->Queues[0].Schedule.Start, "23:00");

  // The text has to be a JSON object: "[1]" and a lone string are valid JSON and still refused.
  for (const char* bad : {"", "[1]", "{", "\"x\""}) EXPECT_FALSE(settingsFromJson(bad, base)) << bad;
}

TEST(SettingsJson, RoundTrip) {
  Settings s = defaults();
  s.Capture.Exts = std::vector<std::string>{};
  s.SiteLogins = {{"a.com", "u", "", "", true}};
  s.Queues[0].Schedule.Days = {1, 2};
  // More than 32 bits can hold, so a narrower type anywhere on the way would change it.
  s.SpeedLimitKB = 5000000000;
  // The base is a blank Settings and not the defaults, which would fill in a field lost in writing
  // and hide the loss.
  auto r = settingsFromJson(settingsToJson(s), Settings{});
  ASSERT_TRUE(r);
  EXPECT_EQ(settingsToJson(*r), settingsToJson(s));
  ASSERT_TRUE(r->Capture.Exts);  // an empty list is not confused with an absent one
  EXPECT_TRUE(r->Capture.Exts->empty());
}

// ---- extension tokens ----

TEST(ExtTokens, Lookups) {
  const std::string t1 = randomToken(32), t2 = randomToken(32);
  // The first token was paired by secret and carries a tag, the others by consent with a key hash.
  // Origin "a" appears twice, one token is too short and one is empty, each for a check below.
  std::vector<ExtToken> list = {
      {"chrome-extension://a", t1, "A", 1, "", kViaSecret, "tag", ""},
      {"chrome-extension://b", t2, "B", 2, "", kViaConsent, "", "kh"},
      {"chrome-extension://a", "short", "", 3, "", kViaConsent, "", "kh"},
      {"chrome-extension://c", "", "C", 4, "", kViaConsent, "", "kh"}};
  EXPECT_EQ(extTokenOrigin(list, t1, "tag"), "chrome-extension://a");
  // A token paired by secret counts only while its tag matches the one passed in. The next line
  // shows that one paired by consent does not depend on the tag.
  EXPECT_EQ(extTokenOrigin(list, t1, "other"), "");
  EXPECT_EQ(extTokenOrigin(list, t2, ""), "chrome-extension://b");
  // The list does hold this token, but it is refused for its form. The empty one, which the fourth
  // entry holds, is refused likewise.
  EXPECT_EQ(extTokenOrigin(list, "short", "tag"), "");
  EXPECT_EQ(extTokenOrigin(list, "", "tag"), "");
  // The first 31 of 64 digits: a matching beginning is not enough.
  EXPECT_EQ(extTokenOrigin(list, t2.substr(0, 31), "tag"), "");
  EXPECT_EQ(extTokenByKey(list, "chrome-extension://b", "kh"), t2);
  // The first entry of this origin has no key hash, so the second one answers. Its token is
  // returned as stored, short or not.
  EXPECT_EQ(extTokenByKey(list, "chrome-extension://a", "kh"), "short");
  EXPECT_EQ(extTokenByKey(list, "chrome-extension://b", ""), "");
  EXPECT_TRUE(extPaired(list, "chrome-extension://c"));

  for (const auto& t : extListPublic(list)) EXPECT_EQ(t.Token, "");
  EXPECT_EQ(list[0].Token, t1);

  EXPECT_TRUE(extRevoke(list, "chrome-extension://a"));
  EXPECT_FALSE(extPaired(list, "chrome-extension://a"));
  // Revoking removes every entry of the origin, here two of four. A second call finds nothing and
  // returns false.
  EXPECT_EQ(list.size(), 2u);
  EXPECT_FALSE(extRevoke(list, "chrome-extension://a"));
}

// ---- the configuration file ----

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // the password key lives under the home folder: keep it in the test's own
    std::filesystem::create_directories(tmp_.file("home"));
    env_.set("HOME", tmp_.file("home"));
    // Set, these would take the place of the folders under HOME and lead out of the temporary
    // folder.
    env_.unset("XDG_DATA_HOME");
    env_.unset("XDG_CONFIG_HOME");
    std::filesystem::create_directories(dir());
  }
  std::string dir() { return tmp_.file("data"); }
  std::string path() { return dir() + "/config.json"; }
  // A failed load is recorded and a blank Config returned, so the calling test goes on to its own
  // checks. The message is only built when the expectation fails, so error() is not called on a
  // good result.
  Config load() {
    auto r = loadConfig(dir(), kDl);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Config{};
  }

  TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(ConfigFile, MissingFileGivesDefaultsAndToken) {
  Config c = load();
  EXPECT_EQ(c.Version, 1);
  EXPECT_TRUE(isHex(c.UIToken, 64));
  EXPECT_EQ(settingsToJson(c.Settings), settingsToJson(defaults()));
  EXPECT_TRUE(c.ExtTokens.empty());
}

TEST_F(ConfigFile, RoundTripProtectsPasswords) {
  Config c;
  c.Version = 3;
  c.Settings = defaults();
  c.Settings.Proxy.Mode = "manual";
  c.Settings.Proxy.Pass = "Proxy-Plain-Pw";
  c.Settings.Proxy.HasPass = true;
  c.Settings.SiteLogins = {{"example.com", "alice", "Login-Plain-Pw", "", true}, {"nopass.com", "bob", "", "", false}};
  c.Settings.MaxConns = 16;
  c.UIToken = randomToken(32);
  c.ExtTokens = {{"chrome-extension://abc", randomToken(32), "Ext", 1700000000123, "Chromium", kViaSecret, "tag1", ""},
                 {"moz-extension://def", randomToken(32), "Ext", 1700000000124, "Firefox", kViaConsent, "", "key1"},
                 // Paired when an Origin header was enough: dropped on reading.
                 {"chrome-extension://old", randomToken(32), "Ext", 1700000000125}};
  // saveConfig returns an error, so false means success.
  ASSERT_FALSE(saveConfig(dir(), c));

  std::string text = slurp(path());
  // Both passwords end in "Plain-Pw", so one search covers the proxy and the logins.
  EXPECT_EQ(text.find("Plain-Pw"), std::string::npos);
  EXPECT_NE(text.find("\"passEnc\""), std::string::npos);
  EXPECT_EQ(text.find("\"hasPass\": true"), std::string::npos);
  EXPECT_NE(text.find("\n  \"settings\": {\n    \"language\""), std::string::npos);  // two spaces per level
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // Only the owner may read and write; the mask leaves out the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(c.Settings.Proxy.Pass, "Proxy-Plain-Pw");  // the caller's copy is untouched

  Config back = load();
  EXPECT_EQ(back.Version, 3);
  EXPECT_EQ(back.UIToken, c.UIToken);
  EXPECT_EQ(back.Settings.MaxConns, 16);
  EXPECT_EQ(back.Settings.Proxy.Pass, "Proxy-Plain-Pw");
  // It was saved as true, but the flag is not kept in the file.
  EXPECT_FALSE(back.Settings.Proxy.HasPass);
  ASSERT_EQ(back.Settings.SiteLogins.size(), 2u);
  EXPECT_EQ(back.Settings.SiteLogins[0].Pass, "Login-Plain-Pw");
  EXPECT_EQ(back.Settings.SiteLogins[1].Pass, "");
  // Three were saved. The third has no Via and is left out.
  ASSERT_EQ(back.ExtTokens.size(), 2u);
  for (int i : {0, 1}) {
    EXPECT_EQ(back.ExtTokens[i].Token, c.ExtTokens[i].Token);
    EXPECT_EQ(back.ExtTokens[i].Created, c.ExtTokens[i].Created);
    EXPECT_EQ(back.ExtTokens[i].Browser, c.ExtTokens[i].Browser);
    EXPECT_EQ(back.ExtTokens[i].Via, c.ExtTokens[i].Via);
    EXPECT_EQ(back.ExtTokens[i].SecretTag, c.ExtTokens[i].SecretTag);
    EXPECT_EQ(back.ExtTokens[i].KeyHash, c.ExtTokens[i].KeyHash);
  }
}

TEST_F(ConfigFile, EmptyListsWrittenAsNull) {
  Config c;
  c.Settings = defaults();
  c.Settings.Capture.Exts = std::vector<std::string>{};
  c.UIToken = randomToken(32);
  ASSERT_FALSE(saveConfig(dir(), c));
  std::string text = slurp(path());
  EXPECT_NE(text.find("\"siteLogins\": null"), std::string::npos);
  EXPECT_NE(text.find("\"skipHosts\": null"), std::string::npos);
  EXPECT_NE(text.find("\"exts\": null"), std::string::npos);
  EXPECT_NE(text.find("\"days\": null"), std::string::npos);
  // The null in the file reads as an absent list, which loading fills with the default. An empty
  // list therefore does not survive saving, whereas an explicit [] in the file does, as the next
  // test shows.
  EXPECT_EQ(*load().Settings.Capture.Exts, defaultCaptureExts());
}

TEST_F(ConfigFile, EmptyCaptureListInFileStaysEmpty) {
  spit(path(), R"({"version":1,"settings":{"capture":{"exts":[]}},"uiToken":"short"})");
  Config c = load();
  ASSERT_TRUE(c.Settings.Capture.Exts);
  EXPECT_TRUE(c.Settings.Capture.Exts->empty());
  EXPECT_TRUE(isHex(c.UIToken, 64));  // too short: replaced
}

TEST_F(ConfigFile, UnreadablePasswordBecomesEmpty) {
  // One text has the expected prefix with a useless rest, the other not even the prefix. In both
  // cases only the password is lost, and the user and the rest of the entry stay.
  spit(path(), R"({"settings":{"proxy":{"mode":"manual","user":"u","passEnc":"v1:garbage"},
                   "siteLogins":[{"host":"a.com","user":"x","passEnc":"nonsense"}]}})");
  Config c = load();
  EXPECT_EQ(c.Settings.Proxy.User, "u");
  EXPECT_EQ(c.Settings.Proxy.Pass, "");
  ASSERT_EQ(c.Settings.SiteLogins.size(), 1u);
  EXPECT_EQ(c.Settings.SiteLogins[0].Pass, "");
}

TEST_F(ConfigFile, BadContentNeverFails) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not json", "this is not json"},
      {"truncated", R"({"version": 1, "settings": {"maxConns": 4, "categ)"},
      {"array", "[1, 2, 3]"},
      {"wrong types",
       R"({"version": "one", "settings": {"maxConns": "lots", "categories": 5, "proxy": [], "capture": {"exts": "zip"},
           "queues": [3, {"id": "x", "maxActive": "many", "schedule": {"days": ["mon", 2, 1.5]}}],
           "siteLogins": {"host": "a"}}, "uiToken": 7, "extTokens": "none"})"},
      {"absurd values",
       R"({"settings": {"maxConns": 1e12, "maxRetries": -9, "idleTimeoutSec": 0, "speedLimitKB": -1,
           "capture": {"minKB": -5, "exts": [" .ZIP", 3, ""]},
           "queues": [{"id": "x", "maxActive": 500, "onDone": "explode", "schedule": {"start": "99:99", "days": [99, -1]}}]}})"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    spit(path(), content);
    // A damaged file is replaced by its backup on loading, so one left from an earlier round would
    // hide the content under test.
    std::filesystem::remove(path() + ".bak");
    Config c = load();
    const Settings& s = c.Settings;
    EXPECT_TRUE(isHex(c.UIToken, 64));
    EXPECT_GE(s.MaxConns, 1);
    EXPECT_LE(s.MaxConns, 32);
    EXPECT_GE(s.MaxRetries, 0);
    EXPECT_GE(s.IdleTimeoutSec, 5);
    EXPECT_GE(s.SpeedLimitKB, 0);
    EXPECT_GE(s.Capture.MinKB, 0);
    ASSERT_TRUE(s.Capture.Exts);
    ASSERT_FALSE(s.Categories.empty());
    EXPECT_EQ(s.Categories.back().ID, "general");
    ASSERT_FALSE(s.Queues.empty());
    EXPECT_EQ(s.Queues[0].ID, "main");
    for (const auto& q : s.Queues) {
      EXPECT_TRUE(validHHMM(q.Schedule.Start));
      EXPECT_GE(q.MaxActive, 1);
      EXPECT_LE(q.MaxActive, 16);
    }
  }

  // what could be read was read
  spit(path(), cases[4].second);
  Config c = load();
  EXPECT_EQ(c.Settings.MaxConns, 8);
  // The bare 3 in the list is no queue and is dropped; "x" stays, behind the added "main".
  EXPECT_EQ(ids(c.Settings.Queues), (std::vector<std::string>{"main", "x"}));
  // From "mon", 2 and 1.5 the text is dropped and the fraction cut to 1.
  EXPECT_EQ(c.Settings.Queues[1].Schedule.Days, (std::vector<int>{2, 1}));
  EXPECT_EQ(c.Settings.Proxy.Mode, "system");

  spit(path(), cases[5].second);
  c = load();
  // " .ZIP" is cleaned to "zip"; the number and the empty text are dropped.
  EXPECT_EQ(*c.Settings.Capture.Exts, std::vector<std::string>{"zip"});
  EXPECT_EQ(c.Settings.Queues[1].MaxActive, 16);
  EXPECT_EQ(c.Settings.Queues[1].OnDone, "");
}

TEST_F(ConfigFile, DamagedFileFallsBackToBackup) {
  Config c;
  c.Settings = defaults();
  c.Settings.Theme = "dark";
  c.UIToken = randomToken(32);
  ASSERT_FALSE(saveConfig(dir(), c));
  ASSERT_FALSE(saveConfig(dir(), c));  // the first copy is now the ".bak"
  // Cut off in the middle of a value, as after an interrupted write.
  spit(path(), "{\"settings\": {\"theme\": \"li");
  Config back = load();
  EXPECT_EQ(back.Settings.Theme, "dark");
  // A newly made token would differ, so this shows that the whole backup was read and not just
  // defaults with a theme.
  EXPECT_EQ(back.UIToken, c.UIToken);
}

TEST_F(ConfigFile, ReadErrorIsReturned) {
  std::filesystem::create_directories(path());  // a folder where the file should be
  // Only a missing file gives defaults. One that is there but cannot be read is an error, so that
  // the caller does not mistake it for a first start.
  EXPECT_FALSE(loadConfig(dir(), kDl));
}

TEST_F(ConfigFile, SaveFailureIsReported) {
  Config c;
  c.Settings = defaults();
  spit(tmp_.file("blocker"), "a file, not a folder");
  // No file can be created below a plain file, so an error must come back.
  EXPECT_TRUE(saveConfig(tmp_.file("blocker"), c));
}

TEST_F(ConfigFile, PasswordThatCannotBeProtectedIsNeverWritten) {
  // a home folder that cannot exist: the password key cannot be made
  spit(tmp_.file("blocker"), "x");
  env_.set("HOME", tmp_.file("blocker") + "/home");
  // Once the process holds a key, protecting works whatever HOME says, and the failure cannot be
  // staged. Whether this test runs thus depends on what ran before it in the same process.
  if (plat::Protect("probe")) GTEST_SKIP() << "a key was already loaded by this process";
  Config c;
  c.Settings = defaults();
  c.Settings.Proxy.Pass = "Plain-Pw";
  c.UIToken = randomToken(32);
  EXPECT_TRUE(saveConfig(dir(), c));
  // Not even a file without the password may appear: protecting comes before anything is put at
  // the final path.
  EXPECT_FALSE(test::exists(path()));
}

}  // namespace
}  // namespace vtl::test
