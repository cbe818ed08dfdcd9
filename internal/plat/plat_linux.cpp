#include "internal/plat/plat_linux.hpp"

#include <fstream>
#include <sstream>

#include "internal/plat/other.hpp"

namespace vtl::plat {

namespace {

// XDG variables count only when they hold an absolute path.
std::string absoluteEnv(const EnvFn& env, const char* name) {
  std::string v = env(name);
  return (!v.empty() && v.front() == '/') ? v : std::string();
}

bool readWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

void skipBlanks(std::string_view line, size_t& i) {
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
}

}  // namespace

std::string userConfigDirLinux(const EnvFn& env) {
  std::string xdg = absoluteEnv(env, "XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg;
  std::string home = env("HOME");
  return home.empty() ? "" : joinPath(home, ".config");
}

std::string defaultDataDirLinux(const EnvFn& env) {
  return defaultDataDirFor(userConfigDirLinux(env), env("HOME"));
}

std::optional<std::string> parseUserDirs(std::string_view content, std::string_view key,
                                         const std::string& home) {
  std::optional<std::string> found;
  size_t start = 0;
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;

    size_t i = 0;
    skipBlanks(line, i);
    if (line.substr(i, key.size()) != key) continue;
    i += key.size();
    skipBlanks(line, i);
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    skipBlanks(line, i);
    if (i >= line.size() || line[i] != '"') continue;
    ++i;

    std::string_view rest = line.substr(i);
    bool relative = false;
    constexpr std::string_view homePrefix = "$HOME/";
    if (rest.substr(0, homePrefix.size()) == homePrefix) {
      relative = true;
      i += homePrefix.size();
    } else if (rest.empty() || rest.front() != '/') {
      continue;  // only "$HOME/..." and absolute paths are allowed
    }
    if (relative && home.empty()) continue;

    std::string value;
    for (; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    if (relative) value = value.empty() ? home : joinPath(home, value);
    found = value;
  }
  return found;
}

std::string downloadsDirLinux(const EnvFn& env) {
  std::string home = env("HOME");
  std::string config = userConfigDirLinux(env);
  std::string content;
  if (!config.empty() && readWhole(joinPath(config, "user-dirs.dirs"), content)) {
    if (auto dir = parseUserDirs(content, "XDG_DOWNLOAD_DIR", home)) return *dir;
  }
  return home.empty() ? "." : joinPath(home, "Downloads");
}

std::string secretKeyPathLinux(const EnvFn& env) {
  std::string base = absoluteEnv(env, "XDG_DATA_HOME");
  if (base.empty()) {
    std::string home = env("HOME");
    if (home.empty()) return "";
    base = joinPath(home, ".local/share");
  }
  return joinPath(base, std::string(kAppFolder) + "/secret.key");
}

}  // namespace vtl::plat
