#include "foundation/errors/error.h"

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

}  // namespace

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
  }
  return false;
}

}  // namespace qel
