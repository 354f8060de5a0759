// Turning an exception caught at a task boundary into an error.
#pragma once

#include <string_view>

#include "foundation/errors/error.h"

namespace qel::async::detail {

// "<where> panic recovered: %v stack: %v" for the exception being handled:
// its value (what() for standard exceptions, the text of a thrown string, the
// number of a thrown integer, else the exception's type name) and the calling
// thread's stack, one frame per line. Call only inside a catch block.
Error RecoveredPanic(std::string_view where);

}  // namespace qel::async::detail
