// Writing the built-in extension into a folder, and reading a folder's version.
#include "extension/embed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/plat/plat.hpp"
#include "internal/plat/plat_unix.hpp"

namespace vtl::extension {

using base::Error;
namespace fs = std::filesystem;

namespace {

// Returns the 32 raw bytes of the hash, not text; hexOf makes them readable.
std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

// Two digits per byte, high half first: 0xAF gives "af". The loop variable is unsigned so that the
// shift cannot yield a negative index.
std::string hexOf(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the call before any data arrived; it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Truncates and writes in place, so a failure can leave a partial file. Callers therefore pass a
// temporary path and unlink it on error.
Error writeAll(const std::string& path, std::string_view data, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::fromErrno("create " + path, errno);
  // The mode of a file left over from an earlier run is set again.
  ::fchmod(fd, mode);
  // write may take fewer bytes than offered; the loop goes on from where the last call stopped.
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Error::fromErrno("write " + path, e);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return Error::fromErrno("write " + path, errno);
  return {};
}

// One file: left alone when it already holds data, else written beside it
// and renamed over it, so the browser never reads half a file.
Error writeOne(const std::string& path, std::string_view data) {
  if (auto cur = readAll(path); cur && *cur == data) return {};
  std::string tmp = path + ".tmp";
  if (Error err = writeAll(tmp, data)) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) == 0) return {};
  // Kept for the message: the removal and the second rename may change errno, while the first
  // failure is the one to report.
  int first = errno;
  // A target that cannot be replaced in place (an empty folder of that
  // name, say) is removed and the rename tried once more.
  std::error_code ec;
  fs::remove(path, ec);
  if (::rename(tmp.c_str(), path.c_str()) == 0) return {};
  ::unlink(tmp.c_str());
  return Error::fromErrno("rename " + tmp, first);
}

std::string join(const std::string& folder, std::string_view rel) { return folder + "/" + std::string(rel); }

// stat follows symbolic links, so a link to a regular file counts; a missing path gives false.
bool isFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

manifestHead readManifest(std::string_view bytes, bool readOK) {
  manifestHead h;
  if (!readOK) return h;
  // Exceptions are switched off, so broken JSON comes back as a discarded value.
  base::Json j = base::Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return h;
  base::readField(j, "version", h.version);
  base::readField(j, "key", h.key);
  base::readField(j, "name", h.name);
  // Only the version decides; key and name may be empty in a head that is ok, and callers that
  // need the key must check it.
  h.ok = !h.version.empty();
  return h;
}

std::string Digest(Files files) {
  std::vector<const base::EmbeddedFile*> sorted;
  for (const auto& f : files) sorted.push_back(&f);
  // Sorting makes the digest independent of the order in which the files are listed.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->path < b->path; });
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (auto* f : sorted) {
    EVP_DigestUpdate(ctx, f->path.data(), f->path.size());
    // Separates path from content: without it, path "a" with content "bc" would hash the same as
    // path "ab" with content "c".
    const char zero = 0;
    EVP_DigestUpdate(ctx, &zero, 1);
    EVP_DigestUpdate(ctx, f->data.data(), f->data.size());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  return hexOf(std::string_view(reinterpret_cast<const char*>(md), n)).substr(0, 16);
}

std::string Digest() { return Digest(base::extensionFiles()); }

Error Extract(const std::string& folder, Files files) {
  const std::string digest = Digest(files);
  const std::string stampPath = join(folder, kStampFile);
  const std::string manifestPath = join(folder, kManifest);
  // The stamp is written with a newline, hence the trim. The manifest must exist as well, so
  // deleting it is enough to force a full pass.
  if (auto stamp = readAll(stampPath); stamp && plat::trimSpace(*stamp) == digest && isFile(manifestPath))
    return {};

  // Checked before the folder is touched, so a tree without a manifest changes nothing on disk.
  const base::EmbeddedFile* manifest = base::findEmbedded(files, kManifest);
  if (!manifest) return Error::make("the built-in extension has no manifest.json");
  if (Error err = plat::makeDirsWithMode(folder, 0755)) return err;

  std::set<std::string> expected;
  for (const auto& f : files) {
    if (f.path == kManifest) continue;
    std::string path = join(folder, f.path);
    // A slash beyond the folder's own length means a subfolder. With folder "/x/ext" (6
    // characters), "/x/ext/js/a.js" has its last slash at 9, so "/x/ext/js" is made; "/x/ext/a.js"
    // has it at 6 and needs nothing.
    if (auto slash = path.rfind('/'); slash != std::string::npos && slash > folder.size()) {
      if (Error err = plat::makeDirsWithMode(path.substr(0, slash), 0755)) return err;
    }
    if (Error err = writeOne(path, f.data)) return err;
    expected.insert(path);
  }
  if (Error err = writeOne(manifestPath, manifest->data)) return err;
  expected.insert(manifestPath);

  // What the tree no longer holds goes; folders stay (the browser may hold
  // them open), and so does every stamp.
  std::error_code ec;
  // Collected first and removed after the walk, so the iterator never runs over a tree that is
  // changing beneath it.
  std::vector<fs::path> stale;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // A link to a folder is not skipped: it is listed as stale, and removing it deletes the link,
    // not what it points to.
    if (it->is_directory(sec) && !it->is_symlink(sec)) continue;
    const fs::path& p = it->path();
    // Stamps are spared by name at any depth, the secret only directly in the folder. Leftover
    // ".tmp" files that are not in the tree are swept up here.
    if (p.filename() == kStampFile || expected.count(p.string())) continue;
    if (p == fs::path(join(folder, kSecretFile))) continue;
    stale.push_back(p);
  }
  for (const auto& p : stale) fs::remove(p, ec);

  return writeOne(stampPath, digest + "\n");
}

Error Extract(const std::string& folder) { return Extract(folder, base::extensionFiles()); }

namespace {

// Exactly the form hexOf gives for 32 bytes; upper-case digits are refused.
bool validSecret(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// A missing, unreadable or malformed file all lead to the same place: a new secret that replaces
// it. The secret is returned only once it is on disk, so a failed write gives an error instead of
// a value the next call would not find.
base::Result<std::string> PairingSecret(const std::string& folder) {
  const std::string path = join(folder, kSecretFile);
  if (auto text = readAll(path)) {
    base::Json j = base::Json::parse(text->begin(), text->end(), nullptr, false);
    std::string secret;
    if (j.is_object()) base::readField(j, "secret", secret);
    if (validSecret(secret)) {
      // Others must not read it, whoever wrote it.
      ::chmod(path.c_str(), 0600);
      return secret;
    }
  }
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return Error::make("no secure random source for the pairing secret");
  std::string secret = hexOf(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  if (Error err = plat::makeDirsWithMode(folder, 0755)) return err;
  std::string tmp = path + ".tmp";
  // writeAll sets the mode before the first byte goes out, and the rename keeps it, so the secret
  // is never exposed under wider permissions.
  if (Error err = writeAll(tmp, "{\"secret\": \"" + secret + "\"}\n", 0600)) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::fromErrno("rename " + tmp, e);
  }
  return secret;
}

folderVersion VersionIn(const std::string& folder, Files files) {
  const base::EmbeddedFile* own = base::findEmbedded(files, kManifest);
  manifestHead builtIn = own ? readManifest(own->data, true) : manifestHead{};
  auto text = readAll(join(folder, kManifest));
  manifestHead there = readManifest(text ? *text : std::string(), text.has_value());
  // The empty-key test matters: two manifests without a key would otherwise compare equal and pass
  // as the same extension.
  if (builtIn.ok && there.ok && !builtIn.key.empty() && builtIn.key == there.key) return {there.version, true};
  return {};
}

folderVersion VersionIn(const std::string& folder) { return VersionIn(folder, base::extensionFiles()); }

std::string IDFromKey(std::string_view base64Key) {
  auto der = plat::base64Decode(base64Key);
  if (!der || der->empty()) return "";
  // The first 32 hex digits stand for the first 16 bytes of the hash.
  std::string hex = hexOf(sha256(*der)).substr(0, 32);
  // Shifts each digit to a letter: '0' becomes 'a', '9' becomes 'j', 'a' becomes 'k' and 'f'
  // becomes 'p', so "3f" turns into "dp".
  for (char& c : hex) c = static_cast<char>('a' + (c <= '9' ? c - '0' : c - 'a' + 10));
  return hex;
}

std::string BuiltInID() {
  // Worked out once, on the first call; the language makes this initialisation thread-safe.
  // Without a built-in manifest the ID stays empty.
  static const std::string id = [] {
    const base::EmbeddedFile* own = base::findEmbedded(base::extensionFiles(), kManifest);
    return own ? IDFromKey(readManifest(own->data, true).key) : std::string();
  }();
  return id;
}

}  // namespace vtl::extension
