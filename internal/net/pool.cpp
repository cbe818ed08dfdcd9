/*
 * Works out which certificate authorities a transport trusts: the options are turned into named
 * sources first, then one store is attached for them.
 */
#include "internal/net/pool.hpp"

#include "internal/net/catrust.hpp"
#include "internal/net/rootstore.hpp"

namespace vtl::net {

namespace {

tlsRoots rootsNamed(const netOptions& o) {
  tlsRoots r;
  std::string extra = o.CAFile ? o.CAFile() : std::string();
  if (!o.RootCAs.empty()) {
    r.NoDir = true;
    // A bundle path stays a path unless the private CA file adds certificates; then the bundle's
    // text is read so that both fit in Blob.
    std::string certs = caFileCerts(extra);
    bool text = o.RootCAs.rfind("-----BEGIN", 0) == 0;
    if (text) r.Blob = o.RootCAs + "\n" + certs;
    else if (!certs.empty()) r.Blob = bundleFileText(o.RootCAs) + certs;
    else r.File = o.RootCAs;
    return r;
  }
  caTrust t = caTrustFrom(o.Getenv, extra);
  r.File = t.File;
  r.Dir = t.Dir;
  r.Blob = caBundleText(t);
  return r;
}

}  // namespace

tlsRoots rootsFor(const netOptions& o) {
  tlsRoots r = rootsNamed(o);
  r.Store = rootStore::of(r, o.RootsRead);
  return r;
}

}  // namespace vtl::net
