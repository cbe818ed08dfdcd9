// The trusted roots of a transport as one certificate store, built once when
// the transport is made and shared by every TLS connection it opens. Given
// as file names instead, each connection would read and parse the whole
// bundle again during its handshake (and the TLS library's locks around that
// work are contended by every connection at once). Private to this folder.
//
// Thread-safe: the store is only read after it is built, and the TLS library
// guards its own lookups (a hashed folder's certificates are read on first
// use and kept in the store).
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

struct x509_store_st;  // OpenSSL's X509_STORE

namespace vtl::net {

struct tlsRoots;

class rootStore {
 public:
  // Reads what the roots name: PEM text, a bundle file (or libcurl's
  // built-in one) and a hashed folder (or libcurl's built-in one). File
  // work: never under a lock others wait on. Null when no store can be made.
  static std::shared_ptr<rootStore> build(const tlsRoots& r);
  ~rootStore();
  rootStore(const rootStore&) = delete;
  rootStore& operator=(const rootStore&) = delete;

  // For CURLOPT_SSL_CTX_FUNCTION with this store as the data: the
  // connection's TLS context verifies against the store.
  static CURLcode install(CURL* easy, void* sslCtx, void* self);

 private:
  rootStore() = default;
  ::x509_store_st* store_ = nullptr;
};

}  // namespace vtl::net
