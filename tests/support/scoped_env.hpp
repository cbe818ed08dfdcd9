// Environment variables unset for a scope, put back afterwards. Only for
// tests that start no threads reading the environment meanwhile.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vtl::test {

class UnsetEnv {
 public:
  UnsetEnv(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
      ::unsetenv(n);
    }
  }
  ~UnsetEnv() {
    for (const auto& [n, v] : saved_) ::setenv(n.c_str(), v.c_str(), 1);
  }
  UnsetEnv(const UnsetEnv&) = delete;
  UnsetEnv& operator=(const UnsetEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The certificate variables curl reads (the machine running the tests may
// set them).
inline std::initializer_list<const char*> certEnvNames() {
  static const std::initializer_list<const char*> names = {"CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"};
  return names;
}

}  // namespace vtl::test
