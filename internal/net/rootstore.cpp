#include "internal/net/rootstore.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "internal/net/catrust.hpp"
#include "internal/net/pool.hpp"

namespace vtl::net {

namespace {

// Every certificate of a PEM text into the store; how many were taken.
int addPem(X509_STORE* st, const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!in) return 0;
  int n = 0;
  if (STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr)) {
    for (int i = 0; i < sk_X509_INFO_num(infos); i++) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 && X509_STORE_add_cert(st, info->x509) == 1) n++;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  BIO_free(in);
  ERR_clear_error();  // duplicates and the end of the text read as errors
  return n;
}

}  // namespace

std::shared_ptr<rootStore> rootStore::of(const tlsRoots& r, std::function<void()> onRead) {
  auto out = std::shared_ptr<rootStore>(new rootStore());
  out->blob_ = r.Blob;
  out->file_ = r.File;
  out->dir_ = r.Dir;
  out->noDir_ = r.NoDir;
  out->onRead_ = std::move(onRead);
  return out;
}

void rootStore::build() {
  X509_STORE* st = X509_STORE_new();
  if (!st) return;
  if (!blob_.empty()) {
    addPem(st, blob_);
  } else {
    std::string file = file_.empty() ? defaultCAFile() : file_;
    // An unreadable bundle leaves the store without it: connections then
    // fail verification, as they would with the file given to libcurl.
    if (!file.empty()) X509_STORE_load_file(st, file.c_str());
  }
  if (!noDir_) {
    std::string dir = dir_.empty() ? defaultCAPath() : dir_;
    if (!dir.empty()) X509_STORE_load_path(st, dir.c_str());
  }
  // As libcurl sets up its own store: a trusted intermediate certificate
  // may end a chain.
  X509_STORE_set_flags(st, X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();
  store_ = st;
  if (onRead_) onRead_();
}

rootStore::~rootStore() {
  if (store_) X509_STORE_free(store_);
}

CURLcode rootStore::install(CURL*, void* sslCtx, void* self) {
  auto* me = static_cast<rootStore*>(self);
  if (!me || !sslCtx) return CURLE_SSL_CACERT_BADFILE;
  std::call_once(me->built_, [me] { me->build(); });
  if (!me->store_) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), me->store_);  // takes a reference
  return CURLE_OK;
}

}  // namespace vtl::net
