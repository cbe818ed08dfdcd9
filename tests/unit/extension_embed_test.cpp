// Writing the built-in extension into a folder: nothing rewritten when
// nothing changed, the folder brought back to the built-in files when the
// stamp differs, the version a folder holds, and the extension ID.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

#include "internal/api/server.hpp"
#include "extension/embed.hpp"
#include "support/tempdir.hpp"

using namespace vtl;
using namespace vtl::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The tests rely on the positions: entry 0 is the manifest, and the digest test builds its
// variants by index. The key "AAAA" is what VersionIn compares a folder's manifest with.
const base::EmbeddedFile kTree[] = {
    {"manifest.json", R"({"version": "2.1.0", "key": "AAAA", "name": "Test"})"},
    {"background.js", "console.log(1)"},
    {"icons/a.png", "PNG-A"},
    {"deep/er/x.txt", "x"},
};

// Modification times of every file under dir, by relative path.
std::map<std::string, fs::file_time_type> times(const std::string& dir) {
  // Folders are left out, so two equal maps mean the same set of files with none of them written
  // in between.
  std::map<std::string, fs::file_time_type> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = e.last_write_time();
  return out;
}

std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  // The directory iterator gives no fixed order, so the names are sorted before they are compared
  // with a written list; the dot of ".vtl-version" sorts before letters.
  std::sort(out.begin(), out.end());
  return out;
}

// Sets every file under dir to a modification time long past, so that any
// later write shows as a changed time however coarse the clock of the file
// system is.
void backdate(const std::string& dir) {
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) fs::last_write_time(e.path(), past);
}

}  // namespace

TEST(ExtensionPackage, WritesTheTreeWithItsStamp) {
  TempDir t;
  // The parent folder "data" does not exist yet either, so Extract has to create the whole path.
  // Its result tests false on success, which is why the checks here use ASSERT_FALSE.
  std::string dir = t.file("data/extension");
  ASSERT_FALSE(extension::Extract(dir, kTree)) << "first write";
  EXPECT_EQ(filesUnder(dir), (std::vector<std::string>{".vtl-version", "background.js", "deep/er/x.txt",
                                                        "icons/a.png", "manifest.json"}));
  EXPECT_EQ(slurp(dir + "/icons/a.png"), "PNG-A");
  EXPECT_EQ(slurp(dir + "/.vtl-version"), extension::Digest(kTree) + "\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/background.js").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir + "/deep/er").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(ExtensionPackage, UnchangedFolderIsLeftAlone) {
  TempDir t;
  std::string dir = t.file("ext");
  ASSERT_FALSE(extension::Extract(dir, kTree));
  backdate(dir);
  auto before = times(dir);
  ASSERT_FALSE(extension::Extract(dir, kTree));
  EXPECT_EQ(times(dir), before);

  // While the stamp matches, a file changed by hand stays as it is.
  spit(dir + "/background.js", "changed by hand");
  ASSERT_FALSE(extension::Extract(dir, kTree));
  EXPECT_EQ(slurp(dir + "/background.js"), "changed by hand");
}

// A matching stamp alone does not make a folder current; the manifest must be there too. The file
// changed by hand is also put back, which shows that the whole tree is gone through again and not
// just the missing file.
TEST(ExtensionPackage, MissingManifestWritesAgain) {
  TempDir t;
  std::string dir = t.file("ext");
  ASSERT_FALSE(extension::Extract(dir, kTree));
  fs::remove(dir + "/manifest.json");
  spit(dir + "/background.js", "changed by hand");
  ASSERT_FALSE(extension::Extract(dir, kTree));
  EXPECT_EQ(slurp(dir + "/manifest.json"), std::string(kTree[0].data));
  EXPECT_EQ(slurp(dir + "/background.js"), "console.log(1)");
}

TEST(ExtensionPackage, ChangedStampBringsTheFolderBack) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> spoil;
  } cases[] = {
      {"stamp edited", [](const std::string& d) { spit(d + "/.vtl-version", "0000000000000000\n"); }},
      {"stamp deleted", [](const std::string& d) { fs::remove(d + "/.vtl-version"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::string dir = t.file("ext");
    ASSERT_FALSE(extension::Extract(dir, kTree));
    spit(dir + "/background.js", "changed by hand");
    spit(dir + "/extra.js", "placed by hand");
    fs::create_directories(dir + "/deep/er/more");
    spit(dir + "/deep/er/more/stray.txt", "placed by hand");
    spit(dir + "/deep/.vtl-version", "kept");
    spit(dir + "/icons/a.png.tmp", "left over");
    c.spoil(dir);
    backdate(dir);
    auto before = times(dir);
    ASSERT_FALSE(extension::Extract(dir, kTree));
    auto after = times(dir);
    EXPECT_EQ(slurp(dir + "/background.js"), "console.log(1)") << "changed file replaced";
    EXPECT_FALSE(exists(dir + "/extra.js"));
    EXPECT_FALSE(exists(dir + "/deep/er/more/stray.txt"));
    EXPECT_FALSE(exists(dir + "/icons/a.png.tmp"));
    EXPECT_TRUE(fs::is_directory(dir + "/deep/er/more")) << "folders are never removed";
    EXPECT_EQ(slurp(dir + "/deep/.vtl-version"), "kept");
    EXPECT_EQ(after["icons/a.png"], before["icons/a.png"]) << "identical file not touched";
    EXPECT_EQ(after["manifest.json"], before["manifest.json"]);
    EXPECT_EQ(slurp(dir + "/.vtl-version"), extension::Digest(kTree) + "\n");
  }
}

// The manifest and the stamp together mark a complete folder, so neither may exist after a write
// that stopped halfway. The next start then sees a folder that is not current and writes it again.
TEST(ExtensionPackage, AFailedWriteLeavesNoManifestAndNoStamp) {
  // A file where a folder of the tree belongs: the walk stops there, before
  // the manifest, and no stamp claims the folder is current.
  TempDir t;
  std::string dir = t.file("ext");
  fs::create_directories(dir);
  spit(dir + "/deep", "a file, not a folder");
  ASSERT_TRUE(extension::Extract(dir, kTree));
  EXPECT_FALSE(exists(dir + "/manifest.json"));
  EXPECT_FALSE(exists(dir + "/.vtl-version"));
  // Put right, the next start writes everything.
  fs::remove(dir + "/deep");
  ASSERT_FALSE(extension::Extract(dir, kTree));
  EXPECT_EQ(slurp(dir + "/deep/er/x.txt"), "x");
}

// This is the exception to folders being left in place: an empty one that bears the name of a file
// in the tree has to give way. The check for the .tmp name makes sure no half-finished write stays
// behind.
TEST(ExtensionPackage, AnEmptyFolderInAFilesPlaceIsReplaced) {
  TempDir t;
  std::string dir = t.file("ext");
  fs::create_directories(dir + "/background.js");
  ASSERT_FALSE(extension::Extract(dir, kTree));
  EXPECT_EQ(slurp(dir + "/background.js"), "console.log(1)");
  EXPECT_FALSE(exists(dir + "/background.js.tmp"));
}

TEST(ExtensionPackage, DigestFollowsNamesAndContents) {
  const std::string base = extension::Digest(kTree);
  // Sixteen lowercase hex digits, that is 64 bits, the same length as the edited stamp used in the
  // test above.
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Order of the list does not matter.
  const base::EmbeddedFile reordered[] = {kTree[3], kTree[1], kTree[0], kTree[2]};
  // The same four entries in another order must give the same stamp, or merely listing the files
  // differently would cause a rewrite.
  EXPECT_EQ(extension::Digest(reordered), base);
  const base::EmbeddedFile renamed[] = {kTree[0], kTree[1], {"icons/b.png", "PNG-A"}, kTree[3]};
  EXPECT_NE(extension::Digest(renamed), base);
  const base::EmbeddedFile edited[] = {kTree[0], kTree[1], {"icons/a.png", "PNG-B"}, kTree[3]};
  EXPECT_NE(extension::Digest(edited), base);
  // Path and content are kept apart: moving a byte across the border changes it.
  const base::EmbeddedFile a[] = {{"ab", "c"}}, b[] = {{"a", "bc"}};
  // Joined without a border, both entries would read "abc" and get the same digest.
  EXPECT_NE(extension::Digest(a), extension::Digest(b));
}

TEST(ExtensionPackage, ReadManifest) {
  // A head is ok when a version could be read as a string; key and name may be absent. The number
  // 3 counts as no version, though the key beside it is still returned. Broken JSON, or JSON that
  // is not an object, gives empty fields, and readOK false discards even a good text.
  struct Case {
    std::string text;
    bool readOK;
    std::string version, key, name;
    bool ok;
  } cases[] = {
      {R"({"version":"1.0.3","key":"K","name":"N","other":1})", true, "1.0.3", "K", "N", true},
      {R"({"version":"1.0.3"})", true, "1.0.3", "", "", true},
      {R"({"key":"K"})", true, "", "K", "", false},
      {R"({"version":3,"key":"K"})", true, "", "K", "", false},
      {R"({"version":"1.0)", true, "", "", "", false},
      {R"(["version"])", true, "", "", "", false},
      {R"({"version":"1.0.3"})", false, "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = extension::readManifest(c.text, c.readOK);
    EXPECT_EQ(h.version, c.version);
    EXPECT_EQ(h.key, c.key);
    EXPECT_EQ(h.name, c.name);
    EXPECT_EQ(h.ok, c.ok);
  }
}

TEST(ExtensionPackage, VersionIn) {
  TempDir t;
  // A folder is ours when its manifest has a version and the same key as the built-in one.
  // Otherwise the version stays empty as well: "other key" holds 2.0.9 but yields "", so a caller
  // cannot mistake a foreign extension's version for its own.
  struct Case {
    std::string name;
    std::string manifest;  // "" writes none
    std::string version;
    bool ours;
  } cases[] = {
      {"ours", R"({"version":"2.0.9","key":"AAAA"})", "2.0.9", true},
      {"other key", R"({"version":"2.0.9","key":"BBBB"})", "", false},
      {"no key", R"({"version":"2.0.9"})", "", false},
      {"no version", R"({"key":"AAAA"})", "", false},
      {"broken", R"({"version":)", "", false},
      {"no manifest", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = t.file(c.name);
    fs::create_directories(dir);
    // For "no manifest" the folder exists but stays empty.
    if (!c.manifest.empty()) spit(dir + "/manifest.json", c.manifest);
    auto v = extension::VersionIn(dir, kTree);
    EXPECT_EQ(v.version, c.version);
    EXPECT_EQ(v.ours, c.ours);
  }
  // A built-in manifest without a key recognises no folder.
  const base::EmbeddedFile keyless[] = {{"manifest.json", R"({"version":"1.0.0"})"}};
  std::string dir = t.file("keyless");
  fs::create_directories(dir);
  spit(dir + "/manifest.json", R"({"version":"1.0.0"})");
  // Both manifests lack a key here, and two missing keys must not count as equal.
  EXPECT_FALSE(extension::VersionIn(dir, keyless).ours);
}

TEST(ExtensionPackage, TheBuiltInExtension) {
  const auto files = base::extensionFiles();
  for (const char* p : {"manifest.json", "background.js", "content.js", "i18n.js", "update.js", "popup.html",
                        "popup.js", "popup.css", "icons/icon-16.png", "icons/icon-32.png", "icons/icon-48.png",
                        "icons/icon-128.png", "icons/off-16.png", "icons/off-32.png"})
    EXPECT_NE(base::findEmbedded(files, p), nullptr) << p;
  auto head = extension::readManifest(base::findEmbedded(files, "manifest.json")->data, true);
  ASSERT_TRUE(head.ok);
  // The manifest and the program carry the version separately, so raising one without the other
  // fails here.
  EXPECT_EQ(head.version, api::kVersion);
  EXPECT_EQ(head.name, "Vantrel");
  // 392 base64 characters are 98 groups of four, at most 294 bytes, so a key that was cut short
  // shows up here.
  EXPECT_EQ(head.key.size(), 392u);
  // The ID Chromium derives from this key, worked out once with openssl
  // (sha256 of the DER key, first 32 hex digits, 0-f written as a-p) and
  // seen by the browser tests.
  EXPECT_EQ(extension::BuiltInID(), "pplmgiibpehdidgocjgcbmifimmheikk");
  EXPECT_EQ(extension::IDFromKey(head.key), extension::BuiltInID());
  // A key that cannot be decoded gives an empty ID instead of one worked out from partial data.
  EXPECT_EQ(extension::IDFromKey("not base64!"), "");

  // Written into a folder, it is this program's extension in its version.
  TempDir t;
  // Without a tree argument, Extract, VersionIn and Digest work on the built-in files, so this
  // covers the real extension from writing to recognising it.
  ASSERT_FALSE(extension::Extract(t.file("extension")));
  auto v = extension::VersionIn(t.file("extension"));
  EXPECT_TRUE(v.ours);
  EXPECT_EQ(v.version, api::kVersion);
  EXPECT_EQ(slurp(t.file("extension/.vtl-version")), extension::Digest() + "\n");
}

TEST(ExtensionPackage, PairingSecretIsPrivateKeptAndRenewedWhenBroken) {
  TempDir t;
  std::string dir = t.file("data/extension");
  ASSERT_FALSE(extension::Extract(dir, kTree));
  auto first = extension::PairingSecret(dir);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 64u) << "256 random bits in hexadecimal";
  std::string path = dir + "/" + extension::kSecretFile;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the user reads it";
  EXPECT_EQ(nlohmann::json::parse(slurp(path))["secret"], *first);

  // Kept across starts, also when the folder is brought back to the tree.
  spit(dir + "/.vtl-version", "other\n");
  ASSERT_FALSE(extension::Extract(dir, kTree));
  EXPECT_EQ(*extension::PairingSecret(dir), *first);

  // A file someone broke, or a reset (deleted): a new secret.
  spit(path, R"({"secret": "short"})");
  auto renewed = extension::PairingSecret(dir);
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *first);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto again = extension::PairingSecret(dir);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *renewed);
  // Another folder, another install: its own secret.
  EXPECT_NE(*extension::PairingSecret(t.file("other/extension")), *again);
}
