#include "internal/plat/plat_darwin.hpp"

#include "internal/plat/other.hpp"

namespace vtl::plat {

std::string userConfigDirDarwin(const EnvFn& env) {
  std::string home = env("HOME");
  if (home.empty()) return "";
  return joinPath(home, "Library/Application Support");
}

std::string defaultDataDirDarwin(const EnvFn& env) {
  return defaultDataDirFor(userConfigDirDarwin(env), env("HOME"));
}

std::string downloadsDirDarwin(const EnvFn& env) {
  std::string home = env("HOME");
  return home.empty() ? "." : joinPath(home, "Downloads");
}

std::string secretKeyPathDarwin(const EnvFn& env) {
  std::string config = userConfigDirDarwin(env);
  if (config.empty()) return "";
  return joinPath(config, "com.vantrel.vtl/secret.key");
}

}  // namespace vtl::plat
