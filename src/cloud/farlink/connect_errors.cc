/*
 * Marks an error with a kind by wrapping it in a class whose integer parameter makes each kind a
 * separate type. The checks look for that type along the chain of causes, so a mark survives
 * further wrapping. The message passes through unchanged.
 */
#include "cloud/farlink/connect_errors.h"

#include <memory>

namespace qel::farlink {

namespace {

template <int Kind>
class KindError final : public ErrorImpl {
 public:
  explicit KindError(Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  // Points at a member, so it is valid only as long as this object lives.
  const Error* Cause() const override { return &cause_; }
  std::string TypeName() const override {
    return Kind == 0 ? "farlink.errRetryable" : "farlink.errGatherTimeout";
  }

 private:
  Error cause_;
};

using Retryable = KindError<0>;
using GatherTimeout = KindError<1>;

}  // namespace

Error RetryableError(Error cause) { return Error(std::make_shared<Retryable>(std::move(cause))); }
Error GatherTimeoutError(Error cause) {
  return Error(std::make_shared<GatherTimeout>(std::move(cause)));
}
bool IsRetryable(const Error& err) { return As<Retryable>(err) != nullptr; }
bool IsGatherTimeout(const Error& err) { return As<GatherTimeout>(err) != nullptr; }

}  // namespace qel::farlink
