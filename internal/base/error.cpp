/*
 * Builds error chains from shared links, each holding its full message and a pointer to the link
 * it wraps. Lookups walk from the outermost link inwards, comparing addresses for identity or
 * taking the first nonzero errno. An empty Error is a null pointer.
 */
#include "internal/base/error.hpp"

#include <cstring>

namespace vtl::base {

// The allocated link's address is the sentinel's identity, so another error made with the same
// text does not match it.
const Error ErrCancelled = Error::sentinel("context canceled");
const Error ErrDeadline = Error::sentinel("context deadline exceeded");

Error Error::make(std::string msg) {
  auto info = std::make_shared<ErrorInfo>();
  info->msg = std::move(msg);
  return Error(std::move(info));
}

Error Error::fromErrno(std::string msg, int errnum) {
  auto info = std::make_shared<ErrorInfo>();
  char buf[256];
  // GNU strerror_r returns the text (maybe not in buf).
  const char* text = strerror_r(errnum, buf, sizeof buf);
  info->msg = msg.empty() ? std::string(text) : msg + ": " + text;
  info->sysErrno = errnum;
  return Error(std::move(info));
}

Error Error::wrap(std::string msg, const Error& cause) {
  // Wrapping an empty error still yields a failure, so callers must test for success before they
  // wrap.
  if (!cause) return make(std::move(msg));
  auto info = std::make_shared<ErrorInfo>();
  info->msg = msg.empty() ? cause.message() : msg + ": " + cause.message();
  info->cause = cause.info_;
  return Error(std::move(info));
}

const std::string& Error::message() const {
  static const std::string none;
  return info_ ? info_->msg : none;
}

int Error::sysErrno() const {
  for (const ErrorInfo* p = info_.get(); p; p = p->cause.get())
    if (p->sysErrno) return p->sysErrno;
  return 0;
}

Error Error::cause() const { return info_ ? Error(info_->cause) : Error(); }

bool Error::is(const Error& target) const {
  // An empty target matches only an empty error, never the end of a chain.
  if (!target.info_) return !info_;
  for (const ErrorInfo* p = info_.get(); p; p = p->cause.get())
    if (p == target.info_.get()) return true;
  return false;
}

}  // namespace vtl::base
