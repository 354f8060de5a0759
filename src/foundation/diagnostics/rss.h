// The process's resident memory, as the system counts it.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/errors/error.h"

namespace qel::diagnostics {

// The resident set size of this process in bytes, read from the "VmRSS" line
// of /proc/self/status. Fails when the file cannot be read or holds no such
// line. Any thread.
Expected<uint64_t> RSS();

// The VmRSS figure of a /proc/<pid>/status text, in bytes.
Expected<uint64_t> ParseVmRSS(std::string_view status);

}  // namespace qel::diagnostics
