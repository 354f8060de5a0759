// Turning an exception caught at a task boundary into an error.
#pragma once

#include <string_view>

#include "foundation/errors/error.h"

namespace qel::async::detail {

// "<where> panic recovered: %v stack: %v" for the exception being handled:
// its value (what() for standard exceptions, the text of a thrown string, the
// number of a thrown integer, else the exception's type name) and the stack
// where it was thrown, one frame per line ("binary(symbol+offset) [address]";
// addresses inside the program resolve with addr2line). When the throw was
// not recorded on this thread (an exception_ptr rethrown elsewhere), the
// stack is the calling thread's, headed "(where it was caught)". Call only
// inside a catch block.
Error RecoveredPanic(std::string_view where);

}  // namespace qel::async::detail
