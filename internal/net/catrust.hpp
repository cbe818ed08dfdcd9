// Which certificate authorities TLS connections trust.
//
// The base is what curl itself would use: CURL_CA_BUNDLE names the bundle
// file; without it SSL_CERT_FILE names the file and SSL_CERT_DIR the hashed
// folder (each may be set alone); what is not named stays libcurl's built-in
// default. A private CA file from the settings is trusted besides that base,
// never instead of it, and nothing ever turns verification off.
//
// Pure functions; the file work (caBundleText, checkCAFile) must not run
// under a lock others wait on.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/base/error.hpp"

namespace vtl::net {

using envLookup = std::function<std::optional<std::string>(const char*)>;

struct caTrust {
  std::string File;   // bundle file replacing libcurl's built-in one; "" keeps it
  std::string Dir;    // hashed folder replacing libcurl's built-in one; "" keeps it
  std::string Extra;  // private CA file trusted besides them; "" none
};

// The environment's choice (getenv unset: the process environment; empty
// values count as unset) plus the private CA file.
caTrust caTrustFrom(const envLookup& getenv, std::string extra);

// libcurl's built-in bundle file and folder ("" when it has none).
std::string defaultCAFile();
std::string defaultCAPath();

// The certificates of a private CA file as PEM text ("" when it is
// unusable or holds none); keys and other blocks are left out.
std::string caFileCerts(const std::string& path);
// A bundle file's text as it is ("" when unreadable).
std::string bundleFileText(const std::string& path);

// The PEM text of the base bundle file (t.File, else the built-in one)
// followed by the private CA file's certificates: what a connection is
// given when a private CA is set. "" when there is no private CA or it is
// unusable (the base alone then applies).
std::string caBundleText(const caTrust& t);

// Checks a private CA file as the settings are saved: an absolute path to a
// readable regular file of at most 4 MiB holding at least one PEM
// certificate. Errors carry the code "cafile".
base::Error checkCAFile(const std::string& path);

}  // namespace vtl::net
