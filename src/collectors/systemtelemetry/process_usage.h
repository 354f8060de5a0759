// The sensor's own use of the machine: its CPU time, and the bytes its files
// take on disk. Plain functions over the operating system, for the system
// telemetry collector.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"

namespace qel::collectors {

// This process's user plus system CPU time in microseconds (getrusage of the
// calling process); the system's error text when it cannot be read. Any
// thread.
Expected<uint64_t> CPUMicros();

// The number of logical CPUs the machine has online (at least 1).
unsigned LogicalCPUs();

// The sum of the sizes of every regular file below `root` (links, folders
// and special files count nothing). A failure at `root` itself fails; a path
// that vanished during the walk is skipped; any other failure fails with
// "op path: errno" text. Stops early with the context's error when `ctx`
// ends. Blocks for as long as the walk takes.
Expected<uint64_t> DirSize(const std::string& root, const runtime::Context& ctx);

// The size of the running executable (/proc/self/exe); "cannot find
// executable path" when the process's path is unknown, the file status's
// error otherwise.
Expected<uint64_t> BinarySize();

}  // namespace qel::collectors
