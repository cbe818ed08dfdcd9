// The browser extension built into the program: writing it into a folder
// that the user loads into a Chromium-family browser as an unpacked
// extension, and telling which version a folder holds.
//
// The browser keeps running the extension from that folder while it is
// rewritten, so files are replaced one by one (each through a ".tmp" file and
// a rename) and "manifest.json" goes last: the extension reloads itself when
// it sees a newer manifest, and by then every other file is in place. The
// stamp ".vtl-version" (the digest of the built-in tree) is written after
// everything else, so an interrupted write is repeated in full next time.
//
// Sits below the API server and above base and plat only.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/base/embedded.hpp"
#include "internal/base/result.hpp"

namespace vtl::extension {

using Files = std::span<const base::EmbeddedFile>;

inline constexpr const char* kStampFile = ".vtl-version";
inline constexpr const char* kManifest = "manifest.json";
// The pairing secret of this install: {"secret": 64 hex digits}, mode 0600.
// Only the user's own processes can read it (the data folder is 0700), so
// an extension that presents it at hello runs from the folder this program
// wrote; an Origin header proves nothing on an address every user shares.
// It is not part of the built-in tree: Extract never removes it, and a copy
// of the extension without it must ask the user.
inline constexpr const char* kSecretFile = "pairing.json";

// What the program reads of a manifest.
struct manifestHead {
  std::string version;
  std::string key;  // base64 of the public key in DER form
  std::string name;
  bool ok = false;  // read without error, valid JSON, version not empty
};
// readOK false stands for a read error (the bytes are then ignored).
manifestHead readManifest(std::string_view bytes, bool readOK);

// 16 lower-case hexadecimal characters: the first 8 bytes of a SHA-256 over
// every file (path in byte order, a zero byte, the content).
std::string Digest(Files files);
std::string Digest();  // of the built-in tree

// Writes the tree into folder (see the file comment); does nothing when the
// stamp matches and "manifest.json" is there.
base::Error Extract(const std::string& folder, Files files);
base::Error Extract(const std::string& folder);  // the built-in tree

// The pairing secret kept in folder, made (and written, 0600) when there is
// none or the file does not hold a valid one: a new install or a reset gets
// a new secret, and extensions paired with the old one pair again.
base::Result<std::string> PairingSecret(const std::string& folder);

struct folderVersion {
  std::string version;  // empty unless ours
  bool ours = false;    // the folder holds this program's extension (same key)
};
folderVersion VersionIn(const std::string& folder, Files files);
folderVersion VersionIn(const std::string& folder);

// The ID Chromium-family browsers give an extension with this manifest key:
// SHA-256 of the decoded key, its first 32 hex digits written with the
// letters a-p for 0-f. Empty for a key that is not valid base64.
std::string IDFromKey(std::string_view base64Key);
// The ID of the built-in extension.
std::string BuiltInID();

}  // namespace vtl::extension
