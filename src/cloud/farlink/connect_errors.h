// The two error kinds of an outgoing farlink attempt. Each wraps one error:
// its text is the wrapped error's text and the wrapped error stays reachable
// through the chain of causes (Is, As).
//   - retryable: the attempt failed in a way worth repeating with relay
//     candidates only;
//   - gather timeout: the initial ICE gathering wait ended without the
//     expected candidates.
#pragma once

#include "foundation/errors/error.h"

namespace qel::farlink {

Error RetryableError(Error cause);
Error GatherTimeoutError(Error cause);

// Whether `err` has that kind anywhere in its chain of causes.
bool IsRetryable(const Error& err);
bool IsGatherTimeout(const Error& err);

}  // namespace qel::farlink
