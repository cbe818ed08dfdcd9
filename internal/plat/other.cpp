#include "internal/plat/other.hpp"

#include <sys/stat.h>

#include "internal/plat/plat_darwin.hpp"
#include "internal/plat/plat_linux.hpp"

namespace vtl::plat {

std::string defaultDataDirFor(const std::string& configDir, const std::string& home) {
  if (!configDir.empty()) return joinPath(configDir, kAppFolder);
  if (!home.empty()) return joinPath(joinPath(home, ".config"), kAppFolder);
  return kAppFolder;  // "." joined with the folder name
}

std::string DefaultDataDir() { return onHost(defaultDataDirDarwin, defaultDataDirLinux); }

namespace {

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The running program's path is looked up only once a candidate exists: the
// state endpoint asks on every poll and usually there is none.
std::optional<OtherCopy> findOtherCopy(const EnvFn& env, const std::function<std::string()>& selfExe) {
  std::string dir = trimSpace(env("VTL_OTHER_INSTALL"));
  if (dir.empty()) return std::nullopt;
  std::string exe = joinPath(dir, "vtl");
  if (!fileExists(exe)) return std::nullopt;
  if (sameFile(exe, selfExe())) return std::nullopt;
  OtherCopy c;
  c.Dir = dir;
  c.Exe = exe;
  if (std::string un = joinPath(dir, "uninstall"); fileExists(un)) c.Uninstaller = un;
  return c;
}

}  // namespace

std::optional<OtherCopy> findOtherCopyFrom(const EnvFn& env, const std::string& selfExe) {
  return findOtherCopy(env, [&selfExe] { return selfExe; });
}

std::optional<OtherCopy> FindOtherCopy() { return findOtherCopy(processEnv, executablePath); }

}  // namespace vtl::plat
