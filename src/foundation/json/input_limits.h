// Size limits for JSON that comes from outside the program, and a file reader
// that keeps to them.
//
// A parsed document costs up to 13 to 40 times its text in memory (an element
// of an array is a 40-byte Value; an object member about 120 bytes), so a
// file or body is refused by its size before it is read whole or parsed.
//
// Pure functions apart from the file reads; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"

namespace qel::json {

// A configuration layer file: "localconfig.json", "remoteconfig.json" and the
// legacy user configuration (a few kilobytes in practice).
inline constexpr size_t kMaxOverrideFileBytes = 1 << 20;
// One recipe document.
inline constexpr size_t kMaxRecipeBytes = 256 << 10;
// A request or response body of an API (cloud or local), read whole.
inline constexpr size_t kMaxApiBodyBytes = 4 << 20;
// One JSON-RPC request of the sensor's MCP endpoint.
inline constexpr size_t kMaxMcpRequestBytes = 1 << 20;

// The input is larger than its limit; found with Is() through wrapping.
extern const Error kErrTooLarge;

// Ok when `size` is at most `max_bytes`; else kErrTooLarge wrapped as
// "<what> of <size> bytes is larger than the limit of <max_bytes> bytes",
// `what` naming the input ("request body").
Status CheckSize(std::string_view what, size_t size, size_t max_bytes);

// Builds the error of a failed open or read: `op` is "open" or "read", `err`
// the errno value. Callers that test errors by type pass their own maker.
using PathErrorMaker = Error (*)(std::string op, std::string path, int err);
// "<op> <path>: <system text, lower case>", as Go's *fs.PathError writes it.
Error PlainPathError(std::string op, std::string path, int err);

// Reads the file at `path` whole. Fails with `path_error("open"|"read", path,
// errno)` when the system call fails, or, when the file holds more than
// `max_bytes`, with kErrTooLarge wrapped as "read <path>: file of at least
// <n> bytes is larger than the limit of <max_bytes> bytes" (without reading
// more than max_bytes + 1 bytes: a file that grows while read is caught too).
Expected<std::string> ReadFileLimited(const std::string& path, size_t max_bytes,
                                      PathErrorMaker path_error = &PlainPathError);

}  // namespace qel::json
