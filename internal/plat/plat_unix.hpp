// Unix-wide pieces: the instance lock, secret protection, free space and the
// executable path resolution.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.hpp"
#include "internal/plat/plat.hpp"

namespace vtl::plat {

inline constexpr const char* kLockFileName = "vtl.lock";
inline constexpr const char* kProtectedPrefix = "v1:";
inline constexpr const char* kBase64Prefix = "b64:";

using SecretKey = std::array<unsigned char, 32>;

// An executable path as the system reported it, made absolute: a relative
// one loses a leading "./" and is joined to startDir. "" stays "".
std::string resolveExecutablePath(const std::string& reported, const std::string& startDir);

// Standard base64 with padding.
std::string base64Encode(std::string_view bytes);
// nullopt for anything that is not valid padded standard base64 (line breaks
// are skipped).
std::optional<std::string> base64Decode(std::string_view text);

// Reads the key at path; when absent and create is set, makes a fresh one
// (folder 0700, file 0600). Safe against concurrent first use by threads or
// processes: all of them end with the same key. Not cached.
base::Result<SecretKey> loadOrCreateKey(const std::string& path, bool create);
// Same, cached in memory per path (thread-safe).
base::Result<SecretKey> cachedKey(const std::string& path, bool create);

// Protect / Unprotect with the key file given.
base::Result<std::string> protectWithKey(const std::string& plain, const std::string& keyPath);
Unprotected unprotectWithKey(const std::string& stored, const std::string& keyPath);

}  // namespace vtl::plat
