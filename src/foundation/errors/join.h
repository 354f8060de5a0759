// Errors that wrap two causes.
#pragma once

#include "foundation/errors/error.h"

namespace qel {

// "<first>: <second>", wrapping both (the "%w: %w" form): Is finds either of
// them at any depth; Cause is `second`.
Error WrapBoth(const Error& first, const Error& second);

}  // namespace qel
