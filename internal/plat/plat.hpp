// Platform services: where the program keeps its files, where downloads go,
// the one-copy-per-data-folder lock, protection of stored secrets, free space
// and the user's language.
//
// The entry points below read the real environment and file system on every
// call (nothing is cached except the secret key, see Protect). The rules
// behind them are pure functions in plat_linux.hpp, plat_darwin.hpp,
// plat_unix.hpp and other.hpp that take their roots as arguments, so the
// rules of every platform can be tested on any host.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/result.hpp"

namespace vtl::plat {

// The data folder: VTL_DATA_DIR (trimmed, returned as it stands when not
// empty), else the folder "data" beside the executable (portable layout),
// else DefaultDataDir(). Never creates anything.
std::string DataDir();
// The per-user default data folder (not created here).
std::string DefaultDataDir();
// The user's downloads folder (neither tested nor created).
std::string DownloadsDir();

// Holds the lock on "vtl.lock" in a data folder. release is always callable
// and safe to call more than once.
struct InstanceLock {
  bool acquired = false;
  std::function<void()> release;
  // Set when the lock could not be taken for another reason than a copy
  // holding it (the file cannot be opened, the volume has no locks): running
  // unlocked could let two copies write one state file.
  base::Error error;
};
// acquired == false when another process holds the lock (error empty) or the
// lock cannot be had at all (error set).
InstanceLock AcquireSingleInstance(const std::string& dataDir);

// An existing data folder that others may write to is made private (0700)
// when it belongs to this user; one of another user, or a shared (sticky)
// folder, is refused.
base::Error SecureDataDir(const std::string& dir);

// "" stays "". Anything else becomes "v1:" + base64(nonce || ciphertext || tag),
// AES-256-GCM under the per-user key file (see secretKeyPath), which is
// created on first use.
base::Result<std::string> Protect(const std::string& plain);
struct Unprotected {
  std::string plain;
  bool ok = false;
};
// "" -> ok; "b64:<base64>" -> the decoded bytes; "v1:..." -> decrypted;
// anything else, a bad encoding, another key or a tampered value -> ok=false
// with an empty plain text.
Unprotected Unprotect(const std::string& stored);

// Bytes available to an unprivileged user on the volume holding path.
base::Result<std::uint64_t> FreeSpace(const std::string& path);

// "vi" or "en", from LC_ALL, LC_MESSAGES, LANGUAGE, LANG (first non-empty).
std::string SystemLanguage();

// False for "" and for folders; true when path exists as anything else.
bool fileExists(const std::string& path);

// A program named in the settings may be run only when nobody but the user
// (or the system) can change what runs: path, with every symbolic link
// resolved, is a regular executable file owned by the user or by root and
// not writable by its group or others, and so is every folder above it
// (owned by the user or root, not writable by group or others unless it is
// sticky, where nobody removes or renames what is not theirs). The
// resolved path on success, the reason otherwise.
base::Result<std::string> TrustedProgram(const std::string& path);

// Renames from to to, failing with EEXIST instead of replacing a file that
// is there (RENAME_NOREPLACE on Linux, RENAME_EXCL on macOS). A volume that
// cannot rename that way gets a link and an unlink, which refuse the same.
// 0 or the errno.
int renameNoReplace(const std::string& from, const std::string& to);

// Raises the soft limit of open files to the hard limit (on macOS at most
// OPEN_MAX, which the kernel takes as the real cap). The limit in force after.
std::uint64_t RaiseOpenFileLimit();
// The soft limit of open files in force now.
std::uint64_t OpenFileLimit();
// Hands memory the allocator keeps free back to the system (after a burst of
// work, heap freed by many threads otherwise stays with the process).
void ReleaseFreeMemory();
// The running program's absolute path ("" when unknown).
std::string executablePath();
// The system and processor this program was built for, as "darwin",
// "linux" or "windows" and "amd64", "arm64" or "386".
const char* hostOS();
const char* hostArch();

// Keeps the C library's allocator to two arenas. It would otherwise give
// most threads an arena of their own, and each of a burst of connection
// threads leaves one behind half used (about a third of the program's
// memory in a queue of small files). Call before the first thread starts;
// does nothing where the allocator has no such setting.
void limitAllocatorArenas();

// Where the per-user secret key lives; "" when no home folder is known.
// Kept outside every data folder so a copied data folder reveals nothing.
std::string secretKeyPath();

// ---- helpers shared by the platform rules ----

// Looks up an environment variable; "" when unset.
using EnvFn = std::function<std::string(const std::string&)>;
// The process environment as an EnvFn.
std::string processEnv(const std::string& name);
// A path rule of each system; onHost applies the one of the system this
// program was built for to the process environment.
using EnvRule = std::string (*)(const EnvFn&);
std::string onHost(EnvRule darwin, EnvRule linuxRule);

// a + "/" + b without doubling a separator; "" parts are dropped.
std::string joinPath(const std::string& a, const std::string& b);
// Folder part of a path ("." when there is none).
std::string parentDir(const std::string& path);
std::string trimSpace(std::string_view s);
bool isDir(const std::string& path);

// The data-folder rule with its roots passed in. exePath is the absolute
// executable path ("" when unknown); fallback gives the default folder.
std::string dataDirFrom(const EnvFn& env, const std::string& exePath,
                        const std::function<std::string()>& fallback);
// The language rule over any environment.
std::string systemLanguageFrom(const EnvFn& env);

}  // namespace vtl::plat
