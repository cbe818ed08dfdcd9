// Failures as values.
//
// Rules every module follows:
//  - An operation that can fail returns `Error` (empty when it succeeded) or
//    `Result<T>` (a value or an error). Nothing is thrown across modules;
//    exceptions of libraries are caught at the call and turned into errors.
//  - An error carries a message and, optionally, the error it wraps. `wrap`
//    builds "prefix: cause message" and keeps the cause reachable, so a caller
//    can ask `is(ErrSomething)` through any number of wrappings.
//  - Sentinel errors (such as "download not found") are made once with
//    `Error::sentinel` and compared by identity with `is`.
//  - Errors with extra fields (the transfer errors, say) derive from
//    `ErrorInfo`; `as<T>()` finds the first such link of the chain.
//  - Errors are immutable and cheap to copy; any thread may hold them.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace vtl::base {

class Error;

// One link of an error chain. Derive from it for errors with fields of their own.
struct ErrorInfo {
  std::string msg;                         // the full message of this link
  std::shared_ptr<const ErrorInfo> cause;  // wrapped error, or null
  int sysErrno = 0;                        // errno of a system call, 0 if none
  virtual ~ErrorInfo() = default;
};

class Error {
 public:
  Error() = default;  // no error

  static Error make(std::string msg);
  // An error from a failed system call: "msg: strerror(errnum)", keeping errnum.
  static Error fromErrno(std::string msg, int errnum);
  // "msg: <cause message>", with the cause reachable through `is` and `as`.
  static Error wrap(std::string msg, const Error& cause);
  // A sentinel is a plain error meant to be compared with `is`.
  static Error sentinel(std::string msg) { return make(std::move(msg)); }
  static Error fromInfo(std::shared_ptr<const ErrorInfo> info) { return Error(std::move(info)); }

  explicit operator bool() const { return info_ != nullptr; }
  bool ok() const { return info_ == nullptr; }
  const std::string& message() const;
  // errno of the first link that has one, 0 if none.
  int sysErrno() const;
  Error cause() const;
  // True when target is this error or any error it wraps (identity).
  bool is(const Error& target) const;

  template <class T>
  const T* as() const {
    for (const ErrorInfo* p = info_.get(); p; p = p->cause.get())
      if (auto* t = dynamic_cast<const T*>(p)) return t;
    return nullptr;
  }

  const std::shared_ptr<const ErrorInfo>& info() const { return info_; }

 private:
  explicit Error(std::shared_ptr<const ErrorInfo> info) : info_(std::move(info)) {}
  std::shared_ptr<const ErrorInfo> info_;
};

// Context is cancelled (by its owner or a parent).
extern const Error ErrCancelled;
// Context's deadline passed.
extern const Error ErrDeadline;

}  // namespace vtl::base
