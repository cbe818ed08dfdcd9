/*
 * Supplies the basics the platform code builds on: environment access, path and file tests, the
 * choice between macOS and Linux rules, and the program's own location. onHost feeds the real
 * environment to the rule for this build, and the folder functions are thin calls through it. The
 * data folder also depends on executablePath, because a portable copy keeps its data beside the
 * program.
 */
#include "internal/plat/plat.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/plat/other.hpp"
#include "internal/plat/plat_darwin.hpp"
#include "internal/plat/plat_linux.hpp"
#include "internal/plat/plat_unix.hpp"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace vtl::plat {

#ifdef __APPLE__
namespace {
// The executable path macOS reports may be relative to the working folder the
// process started in; remember that folder before anyone changes it.
std::string currentDirAtStart() {
  std::vector<char> buf(4096);
  // ERANGE means only that the buffer is too small, so it doubles from 4096 to 8192 and so on;
  // another error gives "".
  while (!::getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}
const std::string gStartDir = currentDirAtStart();
}  // namespace
#endif

// An unset variable and an empty one both come back as "", so callers cannot tell them apart.
std::string processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::string onHost(EnvRule darwin, EnvRule linuxRule) {
#ifdef __APPLE__
  (void)linuxRule;
  return darwin(processEnv);
#else
  (void)darwin;
  return linuxRule(processEnv);
#endif
}

// Puts one slash at the joint: "/a/" with "/b" gives "/a/b", and "a" with "b" gives "a/b". An
// empty side adds no slash, so a relative path stays relative.
std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.back() == '/') return b.front() == '/' ? a + b.substr(1) : a + b;
  return b.front() == '/' ? a + b : a + "/" + b;
}

// "/opt/vtl" gives "/opt", "/vtl" gives "/" and "vtl" gives ".". A trailing slash counts as a
// separator, so "/opt/" gives "/opt".
std::string parentDir(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  // Both ends are inclusive, hence the + 1: text at positions 2 to 4 has length 3. e is valid
  // because b found a character.
  return std::string(s.substr(b, e - b + 1));
}

bool isDir(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True for whatever is not a folder, devices and sockets included. stat follows links, so a
// dangling link counts as missing.
bool fileExists(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string dataDirFrom(const EnvFn& env, const std::string& exePath,
                        const std::function<std::string()>& fallback) {
  std::string fromEnv = trimSpace(env("VTL_DATA_DIR"));
  // An explicit setting wins without a check that the folder exists, unlike the portable folder
  // below.
  if (!fromEnv.empty()) return fromEnv;
  if (!exePath.empty()) {
    // Portable layout: a "data" folder next to the program.
    std::string portable = joinPath(parentDir(exePath), "data");
    if (isDir(portable)) return portable;
  }
  // Called only when both earlier choices fail, so the default is not worked out needlessly.
  return fallback();
}

std::string DataDir() { return dataDirFrom(processEnv, executablePath(), DefaultDataDir); }

std::string DownloadsDir() { return onHost(downloadsDirDarwin, downloadsDirLinux); }

std::string secretKeyPath() { return onHost(secretKeyPathDarwin, secretKeyPathLinux); }

const char* hostOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

const char* hostArch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

void limitAllocatorArenas() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 2);
#endif
}

std::string executablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // This first call is meant to fail: with no room given, it stores the needed size in size.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  return resolveExecutablePath(buf.data(), gStartDir);
#elif defined(__linux__)
  std::vector<char> buf(1024);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    // readlink cuts a long path silently and adds no terminator. A result that fills the buffer
    // may be cut, so only a shorter one is accepted, with its length n; otherwise 1024 grows to
    // 2048 and the read is repeated.
    if (static_cast<size_t>(n) < buf.size()) return resolveExecutablePath(std::string(buf.data(), n), "");
    buf.resize(buf.size() * 2);
  }
#else
  return "";
#endif
}

}  // namespace vtl::plat
