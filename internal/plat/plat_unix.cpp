#include "internal/plat/plat_unix.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <sys/mount.h>
#include <sys/param.h>
#else
#include <sys/statfs.h>
#endif

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <map>
#include <memory>
#include <mutex>

namespace vtl::plat {

using base::Error;
using base::Result;

// ---------------------------------------------------------------- paths

std::string resolveExecutablePath(const std::string& reported, const std::string& startDir) {
  if (reported.empty() || reported.front() == '/') return reported;
  std::string rel = reported;
  if (rel.rfind("./", 0) == 0) rel.erase(0, 2);
  if (startDir.empty()) return "";
  return joinPath(startDir, rel);
}

// ---------------------------------------------------------------- lock

namespace {

struct HeldLock {
  std::mutex mu;
  int fd = -1;
};

}  // namespace

InstanceLock AcquireSingleInstance(const std::string& dataDir) {
  std::string path = joinPath(dataDir, kLockFileName);
  // Close-on-exec: a child started later (a tool, a detached helper) must not
  // keep the lock alive after this process has gone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return InstanceLock{true, [] {}};  // run without the lock
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return InstanceLock{false, [] {}};
  }
  auto held = std::make_shared<HeldLock>();
  held->fd = fd;
  // Runs once: callers release on every exit path, and a second close could
  // hit a descriptor that has been reused meanwhile.
  return InstanceLock{true, [held] {
                        std::lock_guard<std::mutex> g(held->mu);
                        if (held->fd < 0) return;
                        ::flock(held->fd, LOCK_UN);
                        ::close(held->fd);
                        held->fd = -1;
                      }};
}

// ---------------------------------------------------------------- free space

Result<std::uint64_t> FreeSpace(const std::string& path) {
  struct statfs st{};
  if (::statfs(path.c_str(), &st) != 0) return Error::fromErrno("statfs " + path, errno);
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_bsize);
}

// ---------------------------------------------------------------- language

std::string systemLanguageFrom(const EnvFn& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE", "LANG"}) {
    std::string v = env(name);
    if (v.empty()) continue;
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    return v.rfind("vi", 0) == 0 ? "vi" : "en";
  }
  return "en";
}

std::string SystemLanguage() { return systemLanguageFrom(processEnv); }

// ---------------------------------------------------------------- base64

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];
    out += kB64[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pad = 0;
    if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = 0;
      if (k < 4 - pad) {
        d = b64Value(clean[i + k]);
        if (d < 0) return std::nullopt;  // also '=' in the middle
      }
      v = v << 6 | static_cast<unsigned>(d);
    }
    out += static_cast<char>(v >> 16 & 0xff);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

// ---------------------------------------------------------------- key file

namespace {

// Creates dir and missing parents, private to the user.
Error makePrivateDirs(const std::string& dir) {
  if (dir.empty() || isDir(dir)) return {};
  std::string parent = parentDir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (Error err = makePrivateDirs(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && !(errno == EEXIST && isDir(dir)))
    return Error::fromErrno("create folder " + dir, errno);
  return {};
}

// Reads a key file; a missing file is an error carrying ENOENT.
Result<SecretKey> readKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open secret key " + path, errno);
  unsigned char buf[sizeof(SecretKey) + 1];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Error::fromErrno("read secret key " + path, e);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != sizeof(SecretKey)) {
    OPENSSL_cleanse(buf, sizeof buf);
    return Error::make("secret key " + path + " is damaged");
  }
  SecretKey key;
  std::copy(buf, buf + key.size(), key.begin());
  OPENSSL_cleanse(buf, sizeof buf);
  return key;
}

Error writeAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Error::fromErrno("write secret key", errno);
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Writes a fresh key to a private temporary name and links it into place;
// link never replaces an existing file, so when two creators race the first
// one wins and the other reads its key.
Error publishNewKey(const std::string& path) {
  SecretKey key;
  unsigned char tag[8];
  if (RAND_bytes(key.data(), key.size()) != 1 || RAND_bytes(tag, sizeof tag) != 1)
    return Error::make("no secure random source");
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-";
  for (unsigned char b : tag) {
    tmp += "0123456789abcdef"[b >> 4];
    tmp += "0123456789abcdef"[b & 15];
  }
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    OPENSSL_cleanse(key.data(), key.size());
    return Error::fromErrno("create secret key " + tmp, errno);
  }
  Error err = writeAll(fd, key.data(), key.size());
  OPENSSL_cleanse(key.data(), key.size());
  if (!err && ::fsync(fd) != 0) err = Error::fromErrno("flush secret key", errno);
  ::close(fd);
  if (!err && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST)
    err = Error::fromErrno("install secret key " + path, errno);
  ::unlink(tmp.c_str());
  return err;
}

}  // namespace

Result<SecretKey> loadOrCreateKey(const std::string& path, bool create) {
  if (path.empty()) return Error::make("no home folder for the secret key");
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto key = readKeyFile(path);
    if (key || key.error().sysErrno() != ENOENT || !create) return key;
    if (Error err = makePrivateDirs(parentDir(path))) return err;
    if (Error err = publishNewKey(path)) return err;
    // Loop to read whichever key won.
  }
  return Error::make("secret key " + path + " could not be set up");
}

Result<SecretKey> cachedKey(const std::string& path, bool create) {
  static std::mutex mu;
  static std::map<std::string, SecretKey> cache;
  std::lock_guard<std::mutex> g(mu);
  if (auto it = cache.find(path); it != cache.end()) return it->second;
  auto key = loadOrCreateKey(path, create);
  if (key) cache.emplace(path, *key);
  return key;
}

// ---------------------------------------------------------------- protection

namespace {

constexpr int kNonceLen = 12;
constexpr int kTagLen = 16;
// Binds the ciphertext to its form, so a value cannot be replayed as another.
constexpr std::string_view kAad = "vantrel secret v1";

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<std::string> protectWithKey(const std::string& plain, const std::string& keyPath) {
  if (plain.empty()) return std::string();
  if (plain.size() > static_cast<size_t>(INT_MAX) - kNonceLen - kTagLen) return Error::make("secret too long");
  auto key = cachedKey(keyPath, true);
  if (!key) return Error::wrap("protect", key.error());

  std::string blob(kNonceLen + plain.size() + kTagLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  if (RAND_bytes(out, kNonceLen) != 1) return Error::make("protect: no secure random source");

  CipherCtx ctx;
  int len = 0, fin = 0;
  if (!ctx.p || EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, key->data(), out) != 1 ||
      EVP_EncryptUpdate(ctx.p, nullptr, &len, bytes(kAad), static_cast<int>(kAad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.p, out + kNonceLen, &len, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.p, out + kNonceLen + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kTagLen, out + kNonceLen + plain.size()) != 1)
    return Error::make("protect: encryption failed");
  return std::string(kProtectedPrefix) + base64Encode(blob);
}

Unprotected unprotectWithKey(const std::string& stored, const std::string& keyPath) {
  if (stored.empty()) return {"", true};
  std::string_view s = stored;
  if (s.rfind(kBase64Prefix, 0) == 0) {
    auto plain = base64Decode(s.substr(std::string_view(kBase64Prefix).size()));
    if (!plain) return {};
    return {std::move(*plain), true};
  }
  if (s.rfind(kProtectedPrefix, 0) != 0) return {};
  auto blob = base64Decode(s.substr(std::string_view(kProtectedPrefix).size()));
  if (!blob || blob->size() < static_cast<size_t>(kNonceLen + kTagLen)) return {};
  // Reading never creates a key: without one nothing can be recovered anyway.
  auto key = cachedKey(keyPath, false);
  if (!key) return {};

  const auto* in = bytes(*blob);
  size_t ctLen = blob->size() - kNonceLen - kTagLen;
  std::string plain(ctLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::array<unsigned char, kTagLen> tag;
  std::copy(in + kNonceLen + ctLen, in + blob->size(), tag.begin());

  CipherCtx ctx;
  int len = 0, fin = 0;
  bool good = ctx.p && EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.p, nullptr, nullptr, key->data(), in) == 1 &&
              EVP_DecryptUpdate(ctx.p, nullptr, &len, bytes(kAad), static_cast<int>(kAad.size())) == 1 &&
              EVP_DecryptUpdate(ctx.p, out, &len, in + kNonceLen, static_cast<int>(ctLen)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.p, out + len, &fin) == 1;
  if (!good) {
    // Wrong key or altered value: hand back nothing, not half-decrypted bytes.
    OPENSSL_cleanse(plain.data(), plain.size());
    return {};
  }
  return {std::move(plain), true};
}

Result<std::string> Protect(const std::string& plain) { return protectWithKey(plain, secretKeyPath()); }

Unprotected Unprotect(const std::string& stored) { return unprotectWithKey(stored, secretKeyPath()); }

}  // namespace vtl::plat
