/*
 * Builds the error chains that the rest of the code passes around by value. An Error shares one
 * immutable implementation object, and a wrapping implementation holds its causes as Error values,
 * so a cause lives as long as anything that wraps it. Is walks such a chain through Cause and
 * branches where an error has two causes.
 */
#include "foundation/errors/error.h"

#include "foundation/errors/join.h"

namespace qel {
namespace {

class PlainError final : public ErrorImpl {
 public:
  explicit PlainError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class WrappedError final : public ErrorImpl {
 public:
  WrappedError(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  const Error* Cause() const override { return &cause_; }
  std::string TypeName() const override { return "*fmt.wrapError"; }

 private:
  std::string message_;
  Error cause_;
};

class JoinedError final : public ErrorImpl {
 public:
  JoinedError(Error first, Error second) : first_(std::move(first)), second_(std::move(second)) {}
  std::string Message() const override { return first_.Message() + ": " + second_.Message(); }
  const Error* Cause() const override { return &second_; }
  const Error& first() const { return first_; }
  std::string TypeName() const override { return "*fmt.wrapErrors"; }

 private:
  Error first_;
  Error second_;
};

}  // namespace

// Each call allocates a new implementation object, so two errors built from the same text are
// still different to Is; only copies match.
Error::Error(std::string message) : impl_(std::make_shared<PlainError>(std::move(message))) {}

Error::Error(std::string message, Error cause)
    : impl_(std::make_shared<WrappedError>(std::move(message), std::move(cause))) {}

Error Error::Wrap(std::string_view action, const Error& cause) {
  std::string message(action);
  message += ": ";
  message += cause.Message();
  return Error(std::move(message), cause);
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
    // Cause leads to the second error only, so the first needs its own recursive search. For
    // WrapBoth(a, b) this call finds a, and the next step of the loop finds b.
    if (const auto* joined = dynamic_cast<const JoinedError*>(&e->impl());
        joined != nullptr && Is(joined->first(), target)) {
      return true;
    }
  }
  return false;
}

Error WrapBoth(const Error& first, const Error& second) {
  return Error(std::make_shared<JoinedError>(first, second));
}

}  // namespace qel
