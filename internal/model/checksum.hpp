// Checksums: the forms a user may type, incremental hashing (md5, sha1,
// sha256, sha512) of a stream or a file, and the comparison of digests.
// Digests are lower-case hexadecimal throughout.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/result.hpp"

namespace vtl::model {

struct ParsedChecksum {
  std::string algo;      // md5, sha1, sha256 or sha512
  std::string expected;  // lower-case hex digits
  bool operator==(const ParsedChecksum&) const = default;
};

// "sha-256: ABCD...", "md5=...", or bare hex digits (the algorithm follows
// from their number). nullopt when the text is empty or unusable.
std::optional<ParsedChecksum> parseChecksum(std::string_view text);

// Digest length in bytes of an algorithm name (any case), 0 when unknown.
int digestSize(std::string_view algo);

// Lower-case hexadecimal of raw bytes.
std::string hexLower(std::string_view bytes);

// An incremental hash.
class Hash {
 public:
  virtual ~Hash() = default;
  virtual void update(const void* data, size_t n) = 0;
  // Lower-case hex digest; the hash is spent afterwards.
  virtual std::string finalHex() = 0;
};

// A hash of the named algorithm (any case), or null for an unknown name.
std::unique_ptr<Hash> newHash(std::string_view algo);

// Digest of a whole file, read in 1 MiB blocks; ctx is checked before each
// block, so a cancelled hash stops within one block with ctx's error.
base::Result<std::string> hashFile(const base::Context& ctx, const std::string& path, std::string_view algo);

// Digest of a stream: read fills the buffer and returns the bytes read,
// 0 at the end, or an error.
using HashReadFn = std::function<base::Result<size_t>(char* buf, size_t cap)>;
base::Result<std::string> hashStream(const base::Context& ctx, const HashReadFn& read, std::string_view algo);

// True when actual equals expected, ignoring case and white space around
// expected.
bool checksumMatches(std::string_view expected, std::string_view actual);

}  // namespace vtl::model
