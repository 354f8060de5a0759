// Error values: a message and an optional wrapped cause.
//
// Errors are cheap to copy (one shared pointer) and immutable. A copy of an
// error is the same error: `Is` compares identity, so a named constant such as
// `kOverrideUnchanged` is found again through any depth of wrapping, just as a
// caller would test for a sentinel error.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

namespace qel {

// The part of an error that subclasses may override: how its message is made
// and which error it wraps. Most errors use the plain implementation below;
// grouped errors (such as the errors of several tasks) compute their text.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string Message() const = 0;
  // The wrapped cause, or nullptr.
  virtual const class Error* Cause() const { return nullptr; }
  // The name printed for %T.
  virtual std::string TypeName() const { return "*errors.errorString"; }
};

class Error {
 public:
  // An error with the given message and no cause.
  explicit Error(std::string message);
  // An error with the given full message that wraps `cause` (the %w form).
  Error(std::string message, Error cause);
  // An error backed by a custom implementation.
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  // "action: cause".
  static Error Wrap(std::string_view action, const Error& cause);

  std::string Message() const { return impl_->Message(); }
  // The error this one wraps, or nullptr.
  const Error* Cause() const { return impl_->Cause(); }
  std::string TypeName() const { return impl_->TypeName(); }
  const ErrorImpl& impl() const { return *impl_; }

  // True when both are the same error value (copies of one another).
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// True when `err` is `target` or wraps it at any depth.
bool Is(const Error& err, const Error& target);

// The first error in the chain of `err` whose implementation is of type T,
// or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (auto* p = dynamic_cast<const T*>(&e->impl())) return p;
  }
  return nullptr;
}

// Fallible results. `Status` is "an error or nothing".
template <class T>
using Expected = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Unexpected(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Unexpected(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline Status Ok() { return {}; }

}  // namespace qel
