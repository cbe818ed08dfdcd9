/*
 * Reads checksums as a user types them and computes digests with OpenSSL's EVP interface. hashFile
 * opens the file and hands hashStream a reader; hashStream gets a hash from newHash, feeds it
 * block by block until the reader returns 0, and returns the hex digest. The table of names and
 * digit counts serves parsing and digestSize, while mdFor has its own list of names, so a new
 * algorithm has to be added to both.
 */
#include "internal/model/checksum.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vtl::model {

namespace {

constexpr size_t kBlock = 1 << 20;

struct algoInfo {
  const char* name;
  int hexDigits;
};
// The digit counts must stay distinct: parseChecksum takes the first entry of the right length, so
// two algorithms of equal length could not be told apart.
constexpr algoInfo kAlgos[] = {{"md5", 32}, {"sha1", 40}, {"sha256", 64}, {"sha512", 128}};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWS(s.back())) s.remove_suffix(1);
  return s;
}

const EVP_MD* mdFor(const std::string& algo) {
  if (algo == "md5") return EVP_md5();
  if (algo == "sha1") return EVP_sha1();
  if (algo == "sha256") return EVP_sha256();
  if (algo == "sha512") return EVP_sha512();
  return nullptr;
}

// Takes ownership of a context that newHash has already initialised and frees it in the
// destructor. A failed final step gives an empty string.
class evpHash final : public Hash {
 public:
  explicit evpHash(EVP_MD_CTX* ctx) : ctx_(ctx) {}
  ~evpHash() override { EVP_MD_CTX_free(ctx_); }
  void update(const void* data, size_t n) override { EVP_DigestUpdate(ctx_, data, n); }
  std::string finalHex() override {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) return {};
    return hexLower(std::string_view(reinterpret_cast<const char*>(md), len));
  }

 private:
  EVP_MD_CTX* ctx_;
};

base::Error unknownAlgo(std::string_view algo) {
  return base::Error::make("unknown checksum type " + std::string(algo));
}

}  // namespace

std::optional<ParsedChecksum> parseChecksum(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  std::string name;
  std::string_view value = text;
  for (char sep : {':', '='}) {
    size_t p = text.find(sep);
    // The longest names with a dash, such as "sha-256", have 7 characters, so a separator further
    // on is not taken as the end of a name. A missing separator gives npos, which fails this test
    // too.
    if (p >= 1 && p <= 7) {
      for (char c : trim(text.substr(0, p)))
        if (c != '-') name += c;
      name = lower(name);
      value = trim(text.substr(p + 1));
      break;
    }
  }
  std::string digits;
  for (char c : value) {
    // White space between digits is skipped, so a digest copied in groups such as "d41d 8cd9"
    // still counts.
    if (isWS(c)) continue;
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f'))) return std::nullopt;
    digits += l;
  }
  for (const auto& a : kAlgos) {
    if (static_cast<size_t>(a.hexDigits) != digits.size()) continue;
    // A name has to agree with the length: "md5:" followed by 40 digits is refused rather than
    // read as sha1.
    if (!name.empty() && name != a.name) return std::nullopt;
    return ParsedChecksum{a.name, digits};
  }
  return std::nullopt;
}

int digestSize(std::string_view algo) {
  std::string a = lower(algo);
  for (const auto& x : kAlgos)
    if (a == x.name) return x.hexDigits / 2;
  return 0;
}

std::string hexLower(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::unique_ptr<Hash> newHash(std::string_view algo) {
  const EVP_MD* md = mdFor(lower(algo));
  if (!md) return nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return nullptr;
  // OpenSSL can refuse an algorithm it knows by name, so null may also mean that the set-up
  // failed.
  if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  return std::make_unique<evpHash>(ctx);
}

base::Result<std::string> hashStream(const base::Context& ctx, const HashReadFn& read, std::string_view algo) {
  auto h = newHash(algo);
  if (!h) return unknownAlgo(algo);
  std::vector<char> buf(kBlock);
  for (;;) {
    if (ctx.done()) return ctx.err();
    auto n = read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    h->update(buf.data(), *n);
  }
  return h->finalHex();
}

base::Result<std::string> hashFile(const base::Context& ctx, const std::string& path, std::string_view algo) {
  // Checked before opening, so that a wrong name is reported as such even when the file cannot be
  // opened.
  if (!mdFor(lower(algo))) return unknownAlgo(algo);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::fromErrno("open " + path, errno);
  // Fill whole blocks so that cancellation is checked once per MiB.
  auto readBlock = [&](char* buf, size_t cap) -> base::Result<size_t> {
    size_t got = 0;
    while (got < cap) {
      ssize_t r = ::read(fd, buf + got, cap - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Error::fromErrno("read " + path, errno);
      }
      // At the end of the file a partly filled block is still returned; the next call then reads 0
      // bytes and ends hashStream's loop.
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  };
  auto res = hashStream(ctx, readBlock, algo);
  ::close(fd);
  return res;
}

bool checksumMatches(std::string_view expected, std::string_view actual) {
  expected = trim(expected);
  if (expected.size() != actual.size()) return false;
  return lower(expected) == lower(actual);
}

}  // namespace vtl::model
