// The speed-test endpoints: "GET /__down" sends N random bytes, "POST /__up"
// reads and discards up to N bytes and says how many arrived. Both are plain
// HTTP handlers, so the measurement server and the sensor API mount the same
// code.
//
// N is the "bytes" query value, a decimal integer from 0 to 1,000,000,000.
// Handlers keep no state; the download body comes from one process-wide
// random buffer (random_payload.h), so a request allocates nothing for its
// payload. They run on the HTTP server's worker threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "foundation/errors/error.h"
#include "net/http/server.h"

namespace qel::measureserver {

// The largest "bytes" value served.
inline constexpr int64_t kMaxBytesParam = 1'000'000'000;
// How long one download may stream before it is cut short.
inline constexpr std::chrono::seconds kDownloadTimeLimit{20};

// The "bytes" query value of `target` (path and query). Fails with "missing
// 'bytes' query parameter" (absent or empty) or "invalid 'bytes' value: %q"
// (not a base-10 64-bit integer, negative, or above kMaxBytesParam).
Expected<int64_t> ParseBytesParam(std::string_view target);

// Sets the headers that keep speed-test replies out of every cache, and the
// octet-stream content type.
void SetNoStoreHeaders(http::Header& header);

// Writes a plain-text error reply: `message` and a line end, with `status`.
void WriteTextError(http::ResponseWriter& w, std::string_view message, int status);

// GET or HEAD: 200 with exactly N random bytes (none for HEAD or N = 0) and
// "Content-Length" N; other methods 405 "method not allowed"; a bad "bytes"
// 400 with the parser's text. A body still streaming after
// kDownloadTimeLimit is cut short (the reply then ends before its declared
// length, and the connection closes).
void MeasureDownloadHandler(http::ServerRequest& r, http::ResponseWriter& w);
// The same with another time limit (tests).
http::Handler DownloadHandlerWithLimit(std::chrono::nanoseconds time_limit);

// POST: reads and discards the body, refusing beyond N bytes. Answers the
// JSON line {"received":R,"expected":N}: 200 when the body was read whole;
// 413 (and "Connection: close" over HTTP/1.x) when it was longer than N, with
// R = N; 400 when reading failed otherwise. Other methods 405, a bad "bytes"
// 400.
void MeasureUploadHandler(http::ServerRequest& r, http::ResponseWriter& w);

}  // namespace qel::measureserver
