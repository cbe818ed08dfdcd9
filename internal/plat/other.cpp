#include "internal/plat/other.hpp"

#include "internal/plat/plat_darwin.hpp"
#include "internal/plat/plat_linux.hpp"

namespace vtl::plat {

std::string defaultDataDirFor(const std::string& configDir, const std::string& home) {
  if (!configDir.empty()) return joinPath(configDir, kAppFolder);
  if (!home.empty()) return joinPath(joinPath(home, ".config"), kAppFolder);
  return kAppFolder;  // "." joined with the folder name
}

std::string DefaultDataDir() {
#ifdef __APPLE__
  return defaultDataDirDarwin(processEnv);
#else
  return defaultDataDirLinux(processEnv);
#endif
}

}  // namespace vtl::plat
