// Result<T>: a value or an error (see error.hpp for the rules).
//
//   Result<int> r = parse(text);
//   if (!r) return r.error();
//   use(*r);
//
// Accessing the value of a failed result is a programming fault (asserted).
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "internal/base/error.hpp"

namespace vtl::base {

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) { assert(err_); }  // NOLINT

  explicit operator bool() const { return value_.has_value(); }
  bool ok() const { return value_.has_value(); }
  const Error& error() const { return err_; }

  T& value() & { assert(value_); return *value_; }
  const T& value() const& { assert(value_); return *value_; }
  T&& value() && { assert(value_); return std::move(*value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T valueOr(T fallback) const { return value_ ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace vtl::base
