#include "internal/plat/plat_unix.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/select.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <malloc/malloc.h>
#include <sys/sysctl.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/syslimits.h>
#else
#include <malloc.h>
#include <sys/prctl.h>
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
#include <system_error>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace vtl::plat {

using base::Error;
using base::Result;

// ---------------------------------------------------------------- paths

std::string resolveExecutablePath(const std::string& reported, const std::string& startDir) {
  // An empty or absolute path is returned as it stands. Otherwise "./vtl" with start folder /opt
  // becomes /opt/vtl; parts such as ".." are kept, not collapsed.
  if (reported.empty() || reported.front() == '/') return reported;
  std::string rel = reported;
  if (rel.rfind("./", 0) == 0) rel.erase(0, 2);
  if (startDir.empty()) return "";
  return joinPath(startDir, rel);
}

// ---------------------------------------------------------------- lock

namespace {

// Lives behind a shared_ptr because a std::function can be copied: all copies of release see the
// same descriptor, and fd == -1 means already released.
struct HeldLock {
  std::mutex mu;
  int fd = -1;
};

}  // namespace

InstanceLock AcquireSingleInstance(const std::string& dataDir) {
  // The lock is tied to the open file, not to the file's existence, so the file stays behind after
  // release. Deleting it would let one process lock the old file and another a new one of the same
  // name.
  std::string path = joinPath(dataDir, kLockFileName);
  // Close-on-exec: a child started later (a tool, a detached helper) must not
  // keep the lock alive after this process has gone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The empty lambda keeps release callable on the failure paths as well.
  if (fd < 0) return InstanceLock{false, [] {}, Error::fromErrno("open " + path, errno)};
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved at once, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return InstanceLock{false, [] {}, {}};  // another copy holds it
    return InstanceLock{false, [] {}, Error::fromErrno("lock " + path, e)};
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
                      },
                      {}};
}

Error SecureDataDir(const std::string& dir) {
  // The checks and the mode change below work on this descriptor, so they concern the same folder
  // even if the path is renamed in between.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open " + dir, errno);
  struct stat st{};
  // Stays empty for a folder that neither group nor others may write to, whoever owns it: mode
  // 0755 is left alone, while 0775 owned by this user becomes 0700.
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = Error::fromErrno("stat " + dir, errno);
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    // Others could replace the files of the program (its settings, the
    // instance file) in a folder they may write to.
    if (st.st_uid != ::geteuid()) err = Error::make("it belongs to another user and others may write to it");
    // A shared folder such as /tmp is not made private: that would lock
    // everyone else out of it.
    else if (st.st_mode & S_ISVTX) err = Error::make("it is a folder shared with others");
    else if (::fchmod(fd, 0700) != 0) err = Error::fromErrno("others may write to it and it cannot be made private", errno);
  }
  ::close(fd);
  return err;
}

// ---------------------------------------------------------------- free space

Result<std::uint64_t> FreeSpace(const std::string& path) {
  struct statfs st{};
  if (::statfs(path.c_str(), &st) != 0) return Error::fromErrno("statfs " + path, errno);
  // f_bavail leaves out blocks reserved for the superuser. Both factors are widened before the
  // product, so 32-bit fields cannot overflow: 1000 blocks of 4096 give 4096000.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_bsize);
}

// ---------------------------------------------------------------- language

std::string systemLanguageFrom(const EnvFn& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE", "LANG"}) {
    std::string v = env(name);
    // The first variable with a value decides alone: LC_ALL=C with LANG=vi_VN.UTF-8 gives "en".
    if (v.empty()) continue;
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    // A prefix test, so vi_VN.UTF-8 and a LANGUAGE list such as vi:en both count.
    return v.rfind("vi", 0) == 0 ? "vi" : "en";
  }
  return "en";
}

std::string SystemLanguage() { return systemLanguageFrom(processEnv); }

// ---------------------------------------------------------------- base64

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of indexing kB64. The padding sign gives -1 like any foreign character, so the
// decoder must deal with padding before it asks.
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
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts stop a byte of 0x80 or more from being sign-extended over its neighbours. "Man"
    // packs to 0x4D616E, splits into 19, 22, 5 and 46, and comes out as TWFu.
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];
    out += kB64[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One byte fills two characters and two padding signs: "M" gives TQ==.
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
  // Line breaks are gone by now; other white space still counts and fails the lookup below. Empty
  // text passes and decodes to an empty string, which differs from nullopt.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pad = 0;
    // Padding is recognised in the last group only. TQ== has pad 2, yields v = 0x4D0000 and writes
    // the single byte "M".
    if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = 0;
      if (k < 4 - pad) {
        d = b64Value(clean[i + k]);
        if (d < 0) return std::nullopt;  // also '=' in the middle
      }
      // Padding positions shift in zero bits, so the real bytes stay at the top of the 24-bit
      // value.
      v = v << 6 | static_cast<unsigned>(d);
    }
    out += static_cast<char>(v >> 16 & 0xff);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

// ---------------------------------------------------------------- key file

Error makeDirsWithMode(const std::string& dir, mode_t mode) {
  // Works from the top down by creating missing parents first, each with the same mode. Folders
  // that already exist keep their mode.
  if (dir.empty() || isDir(dir)) return {};
  std::string parent = parentDir(dir);
  // These tests end the recursion where a path has no further parent.
  if (parent != dir && parent != "." && parent != "/") {
    if (Error err = makeDirsWithMode(parent, mode)) return err;
  }
  // EEXIST is accepted when a folder is there, because another creator may have made it since the
  // first check.
  if (::mkdir(dir.c_str(), mode) != 0 && !(errno == EEXIST && isDir(dir)))
    return Error::fromErrno("create folder " + dir, errno);
  return {};
}

namespace {

// Reads a key file; a missing file is an error carrying ENOENT.
Result<SecretKey> readKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open secret key " + path, errno);
  // One byte larger than a key, so a file that is too long shows up as a wrong length instead of
  // being cut to fit.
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
    // End of file before the buffer is full is the normal case here: a good key file leaves the
    // extra byte unused.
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

// A write may accept fewer bytes than asked for, so pointer and count advance by what was taken
// until nothing is left.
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
  // The process ID and 16 random hex digits keep creators apart, including two threads of one
  // process. A byte 0x3f adds "3f".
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
  // Flushing comes before the link, so that the final name does not appear while the key bytes are
  // still unwritten on disk.
  if (!err && ::fsync(fd) != 0) err = Error::fromErrno("flush secret key", errno);
  ::close(fd);
  // EEXIST counts as success: someone else's key is in place, and loadOrCreateKey reads that one
  // on its next pass.
  if (!err && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST)
    err = Error::fromErrno("install secret key " + path, errno);
  ::unlink(tmp.c_str());
  return err;
}

}  // namespace

Result<SecretKey> loadOrCreateKey(const std::string& path, bool create) {
  if (path.empty()) return Error::make("no home folder for the secret key");
  // Normally two passes are enough: the first finds no file and publishes a key, the second reads
  // it. The bound ends the loop if the file keeps disappearing.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto key = readKeyFile(path);
    // Only a missing file leads to creation. A damaged or unreadable key is reported, since
    // replacing it would make everything protected under it unrecoverable.
    if (key || key.error().sysErrno() != ENOENT || !create) return key;
    if (Error err = makeDirsWithMode(parentDir(path), 0700)) return err;
    if (Error err = publishNewKey(path)) return err;
    // Loop to read whichever key won.
  }
  return Error::make("secret key " + path + " could not be set up");
}

Result<SecretKey> cachedKey(const std::string& path, bool create) {
  static std::mutex mu;
  // Keyed by path and kept until the process ends, so a key file changed on disk later is not
  // noticed. Failures are not stored, and the next call tries again.
  static std::map<std::string, SecretKey> cache;
  {
    std::lock_guard<std::mutex> g(mu);
    if (auto it = cache.find(path); it != cache.end()) return it->second;
  }
  // The file work runs unlocked: loadOrCreateKey is safe for racing callers,
  // and they all end with the same key.
  auto key = loadOrCreateKey(path, create);
  if (!key) return key;
  std::lock_guard<std::mutex> g(mu);
  // emplace keeps an entry that another thread added meanwhile, and that one is returned.
  return cache.emplace(path, *key).first->second;
}

// ---------------------------------------------------------------- protection

namespace {

constexpr int kNonceLen = 12;
constexpr int kTagLen = 16;
// Binds the ciphertext to its form, so a value cannot be replayed as another.
constexpr std::string_view kAad = "vantrel secret v1";

// Owns one OpenSSL context. p is null when allocation failed, which callers must test; freeing
// null is allowed. Copying is disabled because two owners would free the same context twice.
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
  // OpenSSL takes lengths as int, so anything larger must be stopped before the casts below.
  if (plain.size() > static_cast<size_t>(INT_MAX) - kNonceLen - kTagLen) return Error::make("secret too long");
  auto key = cachedKey(keyPath, true);
  if (!key) return Error::wrap("protect", key.error());

  // GCM output is as long as its input. Five bytes of plain text need 12 + 5 + 16 = 33: nonce at 0
  // to 11, ciphertext at 12 to 16, tag at 17 to 32.
  std::string blob(kNonceLen + plain.size() + kTagLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  // Each call needs a fresh nonce, because reusing one under the same key breaks GCM. It also
  // makes equal secrets produce different stored text.
  if (RAND_bytes(out, kNonceLen) != 1) return Error::make("protect: no secure random source");

  CipherCtx ctx;
  int len = 0, fin = 0;
  // The order is fixed: cipher, nonce length, key and nonce, then the associated data (null
  // output), the plain text, the final step and last the tag. The plain text call overwrites len,
  // so the final step gets the right offset.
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
  // This form is merely encoded, so it is read without a key.
  if (s.rfind(kBase64Prefix, 0) == 0) {
    auto plain = base64Decode(s.substr(std::string_view(kBase64Prefix).size()));
    if (!plain) return {};
    return {std::move(*plain), true};
  }
  if (s.rfind(kProtectedPrefix, 0) != 0) return {};
  auto blob = base64Decode(s.substr(std::string_view(kProtectedPrefix).size()));
  // Anything under 28 bytes cannot hold a nonce and a tag, and ctLen below would wrap around.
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
  // Update writes plain text before anything has been verified; the tag is compared in the final
  // call, so the output counts only when the whole chain succeeds. Nonce length and associated
  // data must equal those in protectWithKey, or values already stored can no longer be read.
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

// ---------------------------------------------------------------- processes

struct Process::State {
  // Guards reaped and code. pid and group are set in startProcess before the handle is handed out
  // and do not change afterwards, so they are read without it.
  std::mutex mu;
  pid_t pid = -1;
  bool group = false;
  bool reaped = false;
  // Has a meaning only once reaped is true.
  int code = 0;
};

// Keeps giving the old number after the child was reaped, when the system may have reused it;
// KillTree checks for that before it sends a signal.
pid_t Process::pid() const { return st_ ? st_->pid : -1; }
bool Process::ownGroup() const { return st_ && st_->group; }

// Reports whether some wait() has collected the child, without asking the system. A child that
// died with nobody waiting still reads as running.
bool Process::exited() const {
  if (!st_) return false;
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->reaped;
}

Result<int> Process::wait() const {
  if (!st_) return Error::make("process was never started");
  {
    // Held just for this look. Keeping it during the blocking wait would shut out KillTree, which
    // may be what ends the child.
    std::lock_guard<std::mutex> g(st_->mu);
    if (st_->reaped) return st_->code;
  }
  // Wait without reaping first: while the child is an unreaped zombie its
  // pid (and group id) cannot be reused, so KillTree never hits a stranger.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(st_->pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  int waitErr = rc != 0 ? errno : 0;

  std::lock_guard<std::mutex> g(st_->mu);
  // This comes before the error test: a waiter whose waitid failed because the child was already
  // collected still gets the exit code.
  if (st_->reaped) return st_->code;  // another waiter got there first
  if (waitErr != 0) return Error::fromErrno("wait for process", waitErr);
  int status = 0;
  pid_t got;
  // The child has ended by now, so this call returns at once and may run under the lock.
  do {
    got = ::waitpid(st_->pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Error::fromErrno("wait for process", errno);
  st_->reaped = true;
  // A normal exit gives its own status. A signal gives 128 plus its number, as shells do: SIGKILL
  // (9) becomes 137.
  if (WIFEXITED(status)) st_->code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) st_->code = 128 + WTERMSIG(status);
  else st_->code = -1;
  return st_->code;
}

void KillTree(const Process& p) {
  if (!p.st_) return;
  // wait() reaps under the same mutex, so the pid cannot be given up between the check and the
  // kill.
  std::lock_guard<std::mutex> g(p.st_->mu);
  if (p.st_->reaped || p.st_->pid <= 0) return;
  // A negative pid addresses the whole group. If that fails, the child alone is signalled.
  if (p.st_->group && ::kill(-p.st_->pid, SIGKILL) == 0) return;
  ::kill(p.st_->pid, SIGKILL);
}

namespace {

// posix_spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t acts;
  // Separate flags, because destroying an object whose init failed is not allowed.
  bool attrOk = false, actsOk = false;
  SpawnSetup() {
    attrOk = ::posix_spawnattr_init(&attr) == 0;
    actsOk = ::posix_spawn_file_actions_init(&acts) == 0;
  }
  ~SpawnSetup() {
    if (attrOk) ::posix_spawnattr_destroy(&attr);
    if (actsOk) ::posix_spawn_file_actions_destroy(&acts);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The pointers lead into the strings of v, so v must outlive the result and stay unchanged. The
// closing null is the end mark posix_spawn expects.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// ---- children tied to this program's life
//
// A tool child must not outlive us: a converter left running after a crash
// keeps writing into a file the next run uses. On Linux the kernel kills the
// child when the thread that started it ends (PR_SET_PDEATHSIG; the starter
// waits for its child, so that is when we end). Elsewhere a small guard
// process, forked from us, leads the child's group and watches a pipe whose
// only writer is this program: when it reads the end of the pipe, we are gone
// and it kills the group. Between fork and exec only async-signal-safe calls
// are made; everything is prepared before the fork.

// The write end of the life pipe (kept open for the process's life) and its
// read end (what the guards watch); made once per process: a forked copy
// that starts children makes its own, and lets go of the one it inherited.
struct lifePipe {
  int rd = -1, wr = -1;
  pid_t owner = -1;
};
lifePipe theLifePipe() {
  static std::mutex mu;
  static lifePipe p;
  std::lock_guard<std::mutex> g(mu);
  if (p.owner == ::getpid()) return p;
  if (p.owner >= 0) {
    ::close(p.rd);
    ::close(p.wr);
  }
  p = {};
  int fds[2];
  if (::pipe(fds) == 0) {
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    p = {fds[0], fds[1], ::getpid()};
  }
  return p;
}

struct tiedSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdio[3];      // -1: /dev/null
  int devNull;       // opened before the fork
  int errWr;         // CLOEXEC: tells the parent why exec failed
  bool ownGroup;
  pid_t parent;
  int maxFd;         // highest descriptor to close when close_range is missing
};

const int kDefaultSigs[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD};

// Closes every descriptor from lowest up, but keep (-1: none).
void closeFrom(int lowest, int keep, int maxFd) {
#if defined(__linux__) && defined(SYS_close_range)
  auto range = [](unsigned from, unsigned to) { return ::syscall(SYS_close_range, from, to, 0) == 0; };
  bool done = keep < lowest ? range(static_cast<unsigned>(lowest), ~0U)
                            : (keep == lowest || range(static_cast<unsigned>(lowest), static_cast<unsigned>(keep - 1))) &&
                                  range(static_cast<unsigned>(keep + 1), ~0U);
  if (done) return;
#endif
  for (int fd = lowest; fd <= maxFd; ++fd)
    if (fd != keep) ::close(fd);
}

void childFail(int errWr, int err) {
  (void)!::write(errWr, &err, sizeof err);
  ::_exit(127);
}

// In the forked child: standard streams, signals, then exec. Never returns.
[[noreturn]] void execTool(const tiedSetup& t) {
  int src[3];
  for (int i = 0; i < 3; ++i) src[i] = t.stdio[i] >= 0 ? t.stdio[i] : t.devNull;
  // Sources sitting on 0..2 would be overwritten by an earlier dup2.
  for (int i = 0; i < 3; ++i) {
    if (src[i] > 2) continue;
    int moved = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) childFail(t.errWr, errno);
    for (int k = i; k < 3; ++k)
      if (src[k] == src[i] && k != i) src[k] = moved;
    src[i] = moved;
  }
  for (int i = 0; i < 3; ++i)
    if (::dup2(src[i], i) < 0) childFail(t.errWr, errno);
  closeFrom(3, t.errWr, t.maxFd);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : kDefaultSigs) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(t.path, t.argv, t.envp);
  childFail(t.errWr, errno);
  ::_exit(127);
}

volatile sig_atomic_t guardChildEnded = 0;
void onGuardChild(int) { guardChildEnded = 1; }

// The guard: leads the group, runs the tool in it, passes on its exit status,
// and kills the group once the life pipe ends. Never returns.
[[noreturn]] void runGuard(const tiedSetup& t, int lifeRd, int lifeWr) {
  ::close(lifeWr);
  ::setpgid(0, 0);
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, &old);
  struct sigaction sa {};
  sa.sa_handler = onGuardChild;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_NOCLDSTOP;
  ::sigaction(SIGCHLD, &sa, nullptr);
  pid_t tool = ::fork();
  if (tool < 0) childFail(t.errWr, errno);
  if (tool == 0) execTool(t);
  // Nothing of ours stays open in the guard but the pipe it watches.
  closeFrom(3, lifeRd, t.maxFd);
  sigset_t wake;
  sigemptyset(&wake);
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(tool, &status, WNOHANG);
    if (got == tool) {
      if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
      ::_exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 127);
    }
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(lifeRd, &rd);
    int n = ::pselect(lifeRd + 1, &rd, nullptr, nullptr, nullptr, &wake);
    if (n > 0 && FD_ISSET(lifeRd, &rd)) {
      char c;
      if (::read(lifeRd, &c, 1) <= 0) {
        ::kill(-::getpid(), SIGKILL);  // our program is gone: so is the group
        ::_exit(137);
      }
    }
  }
}

// Forks and execs path with the tie made; the child's pid (group tells
// whether it leads a group of its own).
Result<pid_t> spawnTied(const std::string& path, std::vector<char*>& argv, std::vector<char*>* envp,
                        const SpawnOptions& opts, bool& group) {
  const lifePipe life = theLifePipe();
  bool guard = opts.GuardByPipe;
#if !defined(__linux__)
  guard = true;
#endif
  if (guard && life.rd < 0) return Error::make("start " + path + ": cannot create the life pipe");
  int err[2];
  if (::pipe(err) != 0) return Error::fromErrno("start " + path, errno);
  ::fcntl(err[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(err[1], F_SETFD, FD_CLOEXEC);
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) {
    int e = errno;
    ::close(err[0]);
    ::close(err[1]);
    return Error::fromErrno("start " + path, e);
  }
  struct rlimit rl {};
  int maxFd = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                  ? static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 65536))
                  : 65536;
  tiedSetup t{path.c_str(), argv.data(), envp ? envp->data() : environ,
              {opts.Stdin, opts.Stdout, opts.Stderr}, devNull, err[1],
              opts.OwnGroup || guard, ::getpid(), maxFd};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(err[0]);
    if (guard) runGuard(t, life.rd, life.wr);
#if defined(__linux__)
    if (t.ownGroup) ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != t.parent) ::_exit(127);  // we ended before the tie was made
#endif
    execTool(t);
  }
  int forkErr = errno;
  ::close(err[1]);
  ::close(devNull);
  if (pid < 0) {
    ::close(err[0]);
    return Error::fromErrno("start " + path, forkErr);
  }
  // The child group exists at once (so KillTree reaches it) even if the
  // child has not run setpgid yet.
  if (t.ownGroup) (void)::setpgid(pid, pid);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(err[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(err[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error::fromErrno("start " + path, childErr);
  }
  group = t.ownGroup;
  return pid;
}

}  // namespace

base::Result<std::string> TrustedProgram(const std::string& path) {
  if (path.empty() || path.front() != '/') return Error::make("give the program with its full path");
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return Error::fromErrno(path, errno);
  std::string real = buf;
  const uid_t me = ::geteuid();
  auto ownedWell = [me](const struct stat& st) { return st.st_uid == me || st.st_uid == 0; };
  struct stat st{};
  if (::stat(real.c_str(), &st) != 0) return Error::fromErrno(real, errno);
  if (!S_ISREG(st.st_mode)) return Error::make(real + " is not a file");
  if ((st.st_mode & 0111) == 0 || ::access(real.c_str(), X_OK) != 0) return Error::make(real + " is not executable");
  if (!ownedWell(st)) return Error::make(real + " belongs to another user");
  if (st.st_mode & 022) return Error::make(real + " can be changed by other users (its group or everyone may write it)");
  for (std::string dir = parentDir(real);; dir = parentDir(dir)) {
    struct stat ds{};
    if (::stat(dir.c_str(), &ds) != 0) return Error::fromErrno(dir, errno);
    if (!ownedWell(ds)) return Error::make("the folder " + dir + " belongs to another user");
    if ((ds.st_mode & 022) && !(ds.st_mode & S_ISVTX))
      return Error::make("the folder " + dir + " can be changed by other users (its group or everyone may write it)");
    if (dir == "/") break;
  }
  return real;
}

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  // The regular-file test matters because folders usually carry the execute bit too. stat follows
  // symbolic links, so a link to a program counts.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::string findOnPath(const std::string& name, const std::string& pathVar) {
  if (name.empty()) return "";
  // A name with a slash is taken as a path and is not searched for.
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : "";
  size_t start = 0;
  while (start <= pathVar.size()) {
    size_t end = pathVar.find(':', start);
    if (end == std::string::npos) end = pathVar.size();
    std::string dir = pathVar.substr(start, end - start);
    start = end + 1;
    // An empty entry means the current folder: "/a::/b" tries /a/name, ./name and /b/name. The
    // browser search in splitPathVar drops such entries instead.
    std::string cand = joinPath(dir.empty() ? "." : dir, name);
    if (isExecutableFile(cand)) return cand;
  }
  return "";
}

std::vector<std::string> currentEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Result<std::pair<int, int>> makePipe() {
  // The first descriptor is the reading end, the second the writing end; the caller has to close
  // both.
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::fromErrno("create pipe", errno);
#else
  if (::pipe(fds) != 0) return Error::fromErrno("create pipe", errno);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return std::pair<int, int>{fds[0], fds[1]};
}

Result<Process> startProcess(const std::string& program, const std::vector<std::string>& args,
                             const SpawnOptions& opts) {
  std::string path = findOnPath(program, processEnv("PATH"));
  if (path.empty()) return Error::fromErrno("start " + program, ENOENT);

  SpawnSetup su;
  if (!su.attrOk || !su.actsOk) return Error::make("start " + program + ": cannot prepare the process");

  // The program blocks SIGINT/SIGTERM in every thread and may ignore
  // SIGPIPE; both masks and ignored dispositions survive exec, so reset them.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  int rc = ::posix_spawnattr_setsigmask(&su.attr, &empty);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&su.attr, &defaults);
  bool group = opts.OwnGroup || opts.NewSession;
  if (opts.NewSession) {
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID;
#else
    flags |= POSIX_SPAWN_SETPGROUP;  // the nearest this system offers
#endif
  } else if (opts.OwnGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&su.attr, 0);
  }
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  // Only the descriptors set up below reach the child.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  if (rc == 0) rc = ::posix_spawnattr_setflags(&su.attr, flags);

  if (!opts.NewSession) {
    // Every child but a detached one ends with us.
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envCopy = opts.Env ? *opts.Env : std::vector<std::string>{};
    auto cargv = cStrings(argv);
    auto cenv = cStrings(envCopy);
    bool tiedGroup = false;
    auto pid = spawnTied(path, cargv, opts.Env ? &cenv : nullptr, opts, tiedGroup);
    if (!pid) return pid.error();
    Process p;
    p.st_ = std::make_shared<Process::State>();
    p.st_->pid = *pid;
    p.st_->group = tiedGroup;
    return p;
  }

  const int wanted[3] = {opts.Stdin, opts.Stdout, opts.Stderr};
  for (int target = 0; target < 3 && rc == 0; ++target) {
    if (wanted[target] < 0) {
      rc = ::posix_spawn_file_actions_addopen(&su.acts, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (wanted[target] == target) {
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
      rc = ::posix_spawn_file_actions_addinherit_np(&su.acts, target);
#endif
    } else {
      rc = ::posix_spawn_file_actions_adddup2(&su.acts, wanted[target], target);
    }
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // A browser or tool that outlives us must not hold our sockets and files
  // (the API port above all).
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&su.acts, 3);
#endif
  if (rc != 0) return Error::fromErrno("start " + program, rc);

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envCopy = opts.Env ? *opts.Env : std::vector<std::string>{};
  auto cargv = cStrings(argv);
  auto cenv = cStrings(envCopy);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, path.c_str(), &su.acts, &su.attr, cargv.data(), opts.Env ? cenv.data() : environ);
  if (rc != 0) return Error::fromErrno("start " + program, rc);

  Process p;
  p.st_ = std::make_shared<Process::State>();
  p.st_->pid = pid;
  p.st_->group = group;
  return p;
}

std::string processIdentity(pid_t pid) {
  if (pid <= 0) return "";
#if defined(__linux__)
  // Field 22 of /proc/<pid>/stat, counted after the name (which may hold
  // blanks and parentheses, so from the last ')').
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return "";
  std::string_view st(buf, static_cast<size_t>(n));
  size_t close = st.rfind(')');
  if (close == std::string_view::npos) return "";
  st.remove_prefix(close + 1);
  // Fields from the state (3rd) on; the start time is the 22nd.
  int field = 2;
  std::string_view start;
  for (size_t i = 0; i < st.size() && field < 22;) {
    while (i < st.size() && st[i] == ' ') ++i;
    size_t j = st.find(' ', i);
    if (j == std::string_view::npos) j = st.size();
    ++field;
    if (field == 3 && st.substr(i, j - i) == "Z") return "";  // ended, not yet reaped
    if (field == 22) start = st.substr(i, j - i);
    i = j;
  }
  if (start.empty()) return "";
  return std::to_string(pid) + " " + std::string(start);
#elif defined(__APPLE__)
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc kp {};
  size_t len = sizeof kp;
  if (::sysctl(mib, 4, &kp, &len, nullptr, 0) != 0 || len == 0 || kp.kp_proc.p_stat == SZOMB) return "";
  return std::to_string(pid) + " " + std::to_string(kp.kp_proc.p_starttime.tv_sec) + "." +
         std::to_string(kp.kp_proc.p_starttime.tv_usec);
#else
  return ::kill(pid, 0) == 0 ? std::to_string(pid) : "";
#endif
}

Error startDetached(const std::string& program, const std::vector<std::string>& args) {
  SpawnOptions opts;
  opts.NewSession = true;
  auto p = startProcess(program, args, opts);
  if (!p) return p.error();
  // Collects the exit status so no zombie is left behind; touches nothing else.
  try {
    // The thread holds its own copy of the handle, which keeps the shared state alive after this
    // function returns. Success therefore means the program started and says nothing about how it
    // ends.
    std::thread([proc = *p] { (void)proc.wait(); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child still runs, only its exit goes uncollected.
  }
  return {};
}

Result<Captured> captureOutput(const base::Ctx& ctx, const std::string& program,
                               const std::vector<std::string>& args, size_t maxBytes) {
  if (ctx->done()) return ctx->err();
  auto out = makePipe();
  if (!out) return Error::wrap("run " + program, out.error());
  // poll cannot wait on a context, so a cancel is turned into a byte on this second pipe.
  auto wake = makePipe();
  if (!wake) {
    ::close(out->first);
    ::close(out->second);
    return Error::wrap("run " + program, wake.error());
  }
  int rd = out->first, wakeRd = wake->first, wakeWr = wake->second;

  SpawnOptions opts;
  // A group of its own lets KillTree reach helpers the child starts, which could otherwise hold
  // the output pipe open.
  opts.OwnGroup = true;
  opts.Stdout = out->second;
  // Arguments are argv entries of their own: no text of them can change what runs.
  auto p = startProcess(program, args, opts);
  ::close(out->second);
  // The writing end is closed here before anything is read: while this process held it, the reader
  // would not see end of file after the child exits.
  if (!p) {
    ::close(rd);
    ::close(wakeRd);
    ::close(wakeWr);
    return p.error();
  }

  Captured result;
  bool cancelled = false;
  {
    // Cancelling ends the child's whole process group and wakes the reader.
    Process proc = *p;
    auto hook = ctx->onCancel([proc, wakeWr] {
      KillTree(proc);
      char c = 1;
      (void)!::write(wakeWr, &c, 1);
    });
    char buf[4096];
    for (;;) {
      if (ctx->done()) {
        cancelled = true;
        break;
      }
      auto left = ctx->remaining();
      // One extra millisecond makes poll return after the deadline and not just before it, which
      // would cause a few empty rounds: 1500 left gives 1501. The maximum value means no deadline
      // and becomes -1, wait without limit.
      int timeout = left == std::chrono::milliseconds::max()
                        ? -1
                        : static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
      struct pollfd fds[2] = {{rd, POLLIN, 0}, {wakeRd, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (fds[1].revents) continue;  // the check above reports the cancel
      if (fds[0].revents == 0) continue;
      ssize_t got = ::read(rd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // end of output
      // Output past the limit is still read but dropped, so the child does not block on a full
      // pipe. With a limit of 4096 and 4000 bytes stored, a read of 200 keeps 96.
      size_t room = maxBytes > result.out.size() ? maxBytes - result.out.size() : 0;
      result.out.append(buf, std::min(room, static_cast<size_t>(got)));
    }
    if (cancelled) KillTree(proc);
    ::close(rd);
    // The hook stays registered while waiting, so a cancel now still ends a
    // child that closed its output but keeps running.
    auto code = proc.wait();
    // A cancel during the wait also counts, because the exit code may then come from the kill.
    if (ctx->done()) cancelled = true;
    // The hook is removed before its pipe is closed; a later cancel would otherwise write to a
    // closed or reused descriptor.
    hook.reset();
    ::close(wakeRd);
    ::close(wakeWr);
    // Cancelling outranks any output and exit code collected so far.
    if (cancelled) return ctx->err();
    if (!code) return Error::wrap("run " + program, code.error());
    result.code = *code;
  }
  return result;
}

Result<std::string> runCapture(const base::Ctx& ctx, const std::string& program,
                               const std::vector<std::string>& args, size_t maxBytes) {
  auto r = captureOutput(ctx, program, args, maxBytes);
  if (!r) return r.error();
  // Output collected before a failing exit is dropped. A child ended by SIGKILL is reported here
  // as status 137.
  if (r->code != 0) return Error::make(program + " exited with status " + std::to_string(r->code));
  // The move is spelled out because a member of a local is not moved by a plain return.
  return std::move(r->out);
}

// ---------------------------------------------------------------- shutdown timer

ShutdownTimer::ShutdownTimer(Runner run) : run_(std::move(run)) {}

// The timer thread uses this object, so it must be joined before the members are destroyed.
ShutdownTimer::~ShutdownTimer() {
  std::unique_lock<std::mutex> lk(mu_);
  stopLocked(lk);
}

// Entered and left with lk held, but released during the join, so callers cannot rely on state
// they read before. The runner executes on the thread joined here and therefore must not call
// schedule or abort itself.
void ShutdownTimer::stopLocked(std::unique_lock<std::mutex>& lk) {
  // A thread that has finished sleeping but not yet taken the lock sees a different generation and
  // gives up.
  ++gen_;
  pending_ = false;
  // Loops because another caller may schedule while the lock is let go.
  while (ctx_ || th_.joinable()) {
    if (ctx_) ctx_->cancel();
    ctx_.reset();
    // Moving the handle out leaves th_ empty, so one caller alone joins this thread.
    std::thread old = std::move(th_);
    lk.unlock();
    // The waiting thread wakes at once; the command (a quick start) may be
    // running, so join outside the lock it needs.
    if (old.joinable()) old.join();
    lk.lock();
    // Another schedule slipped in while the lock was free, so its timer is invalidated too and the
    // loop goes round again.
    if (ctx_ || th_.joinable()) {
      ++gen_;
      pending_ = false;
    }
  }
}

Error ShutdownTimer::schedule(std::chrono::milliseconds after) {
  std::unique_lock<std::mutex> lk(mu_);
  // A new schedule replaces the earlier one; two timers do not run side by side.
  stopLocked(lk);
  if (after.count() < 0) after = std::chrono::milliseconds(0);
  auto ctx = base::Context::withCancel(base::Context::background());
  std::uint64_t gen = ++gen_;
  ctx_ = ctx;
  pending_ = true;
  try {
    // Even with a delay of zero the thread stops at mu_ until this method is done, so it finds th_
    // and the state complete.
    th_ = std::thread([this, ctx, gen, after] {
      if (!ctx->sleepFor(after)) return;
      Runner run;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (gen != gen_ || ctx->done()) return;  // aborted as the time came
        pending_ = false;
        // Copied so the command runs without the lock, leaving pending() and setRunner() free to
        // proceed. pending is already false when it starts.
        run = run_;
      }
      if (run) (void)run();
    });
  } catch (const std::system_error& e) {
    pending_ = false;
    ctx_.reset();
    return Error::make(std::string("cannot start the shutdown timer: ") + e.what());
  }
  return {};
}

void ShutdownTimer::abort() {
  std::unique_lock<std::mutex> lk(mu_);
  stopLocked(lk);
}

bool ShutdownTimer::pending() const {
  std::lock_guard<std::mutex> g(mu_);
  return pending_;
}

// Also affects a timer that is already scheduled, since the runner is read when the time comes.
void ShutdownTimer::setRunner(Runner run) {
  std::lock_guard<std::mutex> g(mu_);
  run_ = std::move(run);
}

// ---------------------------------------------------------------- files

int renameNoReplace(const std::string& from, const std::string& to) {
#if defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return 0;
#else
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
#endif
  int e = errno;
  // These codes say that the exclusive rename is not supported, which leads to the fallback.
  // Others, EEXIST among them, are the final answer.
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return e;
  // The volume has no such rename: a hard link refuses an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) {
    e = errno;
    if (e != EPERM && e != ENOTSUP && e != EOPNOTSUPP) return e;
    // Nor links (FAT and the like): look first, then rename.
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link at the target also counts as
    // existing.
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  if (::unlink(from.c_str()) != 0) {
    // The file now has both names. Removing the new one restores the starting state before the
    // error is returned.
    e = errno;
    ::unlink(to.c_str());
    return e;
  }
  return 0;
}

// ---------------------------------------------------------------- limits

void ReleaseFreeMemory() {
#if defined(__APPLE__)
  ::malloc_zone_pressure_relief(nullptr, 0);
#elif defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

std::uint64_t OpenFileLimit() {
  struct rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  // "No limit" becomes the largest value, so callers can compare plain numbers; 0 means the limit
  // could not be read.
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(rl.rlim_cur);
}

std::uint64_t RaiseOpenFileLimit() {
  struct rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  rlim_t want = rl.rlim_max;
#if defined(__APPLE__)
  if (want == RLIM_INFINITY || want > OPEN_MAX) want = OPEN_MAX;
#endif
  // A soft limit of 1024 under a hard limit of 4096 is raised to 4096. An unlimited soft limit is
  // replaced by want as well, which applies the cap above.
  if (rl.rlim_cur < want || rl.rlim_cur == RLIM_INFINITY) {
    struct rlimit up = rl;
    up.rlim_cur = want;
    (void)::setrlimit(RLIMIT_NOFILE, &up);  // on failure the old limit stays
  }
  // Read back from the system, so a refused change shows as the old limit.
  return OpenFileLimit();
}

}  // namespace vtl::plat
