/*
 * Works out which CA files TLS should use and turns them into PEM text. caTrustFrom only records
 * paths and touches no file; reading happens later, in caBundleText and checkCAFile. Both pass a
 * private CA file through readSmallFile and certificatesOf with the same limit, so the check and
 * the later use judge it by the same rules. The text functions answer any failure with an empty
 * string, while checkCAFile turns the reason into a "cafile" error. Nothing is kept between calls.
 */
#include "internal/net/catrust.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/model/srcerror.hpp"

namespace vtl::net {

using base::Error;
using model::makeSrcErr;

namespace {

// Both limits (4,194,304 and 67,108,864 bytes) fit an int, which certificatesOf relies on when it
// casts the text's size.
constexpr off_t kMaxCAFile = 4 << 20;
constexpr off_t kMaxBundle = 64 << 20;

Error caErr(std::string msg) { return makeSrcErr({.Code = "cafile", .Msg = std::move(msg), .Fatal = true}); }

// A regular file of at most limit bytes; the reason in words on failure.
bool readSmallFile(const std::string& path, off_t limit, std::string& out, std::string& why) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test below
  // then turns it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = "not a regular file";
    return false;
  }
  if (st.st_size > limit) {
    ::close(fd);
    why = "too large";
    return false;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The reason is taken before the close, which may change errno.
      why = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked again while reading, because the file can grow after fstat or report a smaller size
    // than it yields. Exactly limit bytes still pass.
    if (out.size() > static_cast<size_t>(limit)) {
      ::close(fd);
      why = "too large";
      return false;
    }
  }
  ::close(fd);
  return true;
}

// The certificates of a PEM text, each written out again as PEM (keys and
// anything else in the file are left behind); "" when there is none.
std::string certificatesOf(const std::string& pem) {
  // This BIO reads pem in place without a copy, so pem must outlive it.
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  BIO* out = BIO_new(BIO_s_mem());
  std::string text;
  if (in && out) {
    while (X509* c = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
      PEM_write_bio_X509(out, c);
      X509_free(c);
    }
    ERR_clear_error();  // the end of the text reads as an error
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    // data points into memory that out owns, so the text is copied before BIO_free.
    if (n > 0) text.assign(data, static_cast<size_t>(n));
  }
  BIO_free(in);
  BIO_free(out);
  return text;
}

std::string curlDefault(CURLINFO what) {
  CURL* h = curl_easy_init();
  if (!h) return {};
  char* p = nullptr;
  std::string out;
  // The string belongs to the handle and must be copied before the cleanup.
  if (curl_easy_getinfo(h, what, &p) == CURLE_OK && p) out = p;
  curl_easy_cleanup(h);
  return out;
}

}  // namespace

caTrust caTrustFrom(const envLookup& getenv, std::string extra) {
  auto get = [&](const char* name) -> std::string {
    std::optional<std::string> v;
    if (getenv) {
      v = getenv(name);
    } else if (const char* p = std::getenv(name)) {
      v = p;
    }
    return v ? *v : std::string();
  };
  caTrust t;
  // A non-empty CURL_CA_BUNDLE decides alone: SSL_CERT_DIR and SSL_CERT_FILE are then not even
  // looked up, and Dir stays empty.
  if (std::string bundle = get("CURL_CA_BUNDLE"); !bundle.empty()) {
    t.File = bundle;
  } else {
    t.Dir = get("SSL_CERT_DIR");
    t.File = get("SSL_CERT_FILE");
  }
  t.Extra = std::move(extra);
  return t;
}

std::string defaultCAFile() { return curlDefault(CURLINFO_CAINFO); }
std::string defaultCAPath() { return curlDefault(CURLINFO_CAPATH); }

std::string caFileCerts(const std::string& path) {
  std::string pem, why;
  if (path.empty() || !readSmallFile(path, kMaxCAFile, pem, why)) return {};
  return certificatesOf(pem);
}

std::string bundleFileText(const std::string& path) {
  std::string text, why;
  if (path.empty() || !readSmallFile(path, kMaxBundle, text, why)) return {};
  // caBundleText appends certificates directly to this text. Without the line break, the first
  // BEGIN line would be glued to the bundle's last line and not be recognised.
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  return text;
}

std::string caBundleText(const caTrust& t) {
  std::string extra = caFileCerts(t.Extra);
  if (extra.empty()) return {};
  // The base bundle is given as it is (libcurl would read it so); an
  // unreadable one leaves the private CA and the folder.
  return bundleFileText(t.File.empty() ? defaultCAFile() : t.File) + extra;
}

Error checkCAFile(const std::string& path) {
  if (path.empty() || path.front() != '/') return caErr("the certificate file must be given with its full path");
  std::string pem, why;
  if (!readSmallFile(path, kMaxCAFile, pem, why)) return caErr("the certificate file " + path + " cannot be read: " + why);
  if (certificatesOf(pem).empty()) return caErr("the file " + path + " holds no PEM certificate");
  return {};
}

}  // namespace vtl::net
