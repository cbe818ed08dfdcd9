// The trusted roots of a transport as one certificate store, built once, at
// its first TLS handshake, and shared by every TLS connection it opens (a
// transport that speaks only plain HTTP never reads them; a transport is
// made again after every settings change). Given
// as file names instead, each connection would read and parse the whole
// bundle again during its handshake (and the TLS library's locks around that
// work are contended by every connection at once). Private to this folder.
//
// Thread-safe: the first handshakes wait for the one build (they need its
// result, and nothing else waits on it); the store is only read after it is
// built, and the TLS library guards its own lookups (a hashed folder's
// certificates are read on first use and kept in the store).
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct x509_store_st;  // OpenSSL's X509_STORE

namespace vtl::net {

struct tlsRoots;

class rootStore {
 public:
  // A store of what the roots name: PEM text, a bundle file (or libcurl's
  // built-in one) and a hashed folder (or libcurl's built-in one), read
  // when the first connection needs them (then onRead is told).
  static std::shared_ptr<rootStore> of(const tlsRoots& r, std::function<void()> onRead);
  ~rootStore();
  rootStore(const rootStore&) = delete;
  rootStore& operator=(const rootStore&) = delete;

  // For CURLOPT_SSL_CTX_FUNCTION with this store as the data: the
  // connection's TLS context verifies against the store.
  static CURLcode install(CURL* easy, void* sslCtx, void* self);

 private:
  rootStore() = default;
  void build();
  std::string blob_, file_, dir_;
  bool noDir_ = false;
  std::function<void()> onRead_;
  std::once_flag built_;
  ::x509_store_st* store_ = nullptr;  // null until built, or when it could not be
};

}  // namespace vtl::net
