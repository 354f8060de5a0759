// The HTTP client of a tester and the request helpers every engine uses.
//
// A tester's client speaks HTTP/1.1 only, so each request in flight has a
// connection of its own; binds every socket to the configured interface;
// closes idle connections after 2 seconds; never asks for compressed bodies;
// keeps a cookie jar for its life; and sets no overall time limit (callers
// bound each request with a context).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "net/http/client.h"
#include "probes/bandwidth/types.h"

namespace qel::bandwidth {

// How long an unused connection is kept for reuse.
inline constexpr std::chrono::seconds kIdleConnectionTimeout{2};
// The most unsent bytes a tester's socket holds.
inline constexpr size_t kNotSentLowWater = 131'072;

// The options of a tester's client. `buffer_size` above 0 becomes both the
// read and the write buffer size of each connection; otherwise connections
// read http::kBulkReadBufferSize at a time and write libcurl's default. A
// connection's socket holds at most kNotSentLowWater unsent bytes, so that
// upload bytes counted as the body is read are bytes on their way, not
// megabytes parked in the socket's buffer.
//
// Trust: with SkipVerification any certificate is accepted. With
// AdditionalRootCAs (the process CA pool) a server chain is first verified
// against the system roots for the host name and, failing that, against the
// additional roots alone without a host name. This is how sensors measure
// against each other's measurement servers, which present device
// certificates that name no host, so it stays. A chain that passes neither
// fails the request with "failed to verify certificate against system or
// additional root CAs: ..." wrapping the second failure. Otherwise the
// system roots and the host name decide, as usual.
http::ClientOptions TesterClientOptions(size_t buffer_size, const Config& config);

// A new client with TesterClientOptions. Fails only when the client cannot
// be made.
Expected<std::shared_ptr<http::Client>> SetupHttpClient(size_t buffer_size, const Config& config);

// Sets "Content-Type: application/octet-stream" and the program's
// "User-Agent".
void SetRequestHeaders(http::Header& header);

// Sends `request` (its body source, sink and head callback as the caller set
// them) as `method` to `url` with the standard headers; a `length` other
// than 0 is declared as the body's length (otherwise a body goes out
// chunked). Fails with "http client is nil", "error creating <method>
// request: <cause>" for a method or URL that cannot make a request, or the
// client's error unchanged. Runs on the calling thread.
Expected<http::Response> MakeHttpRequest(const runtime::Context& ctx, http::Client* client,
                                         std::string_view url, std::string_view method,
                                         http::Request request = {}, int64_t length = 0);

// A sink that reads a body into nothing.
http::BodySink DiscardBody();

// Nothing for a 2xx reply; "upload failed with HTTP status N" otherwise.
// (The reply's body went to DiscardBody.)
Status ConsumeUploadResponse(const http::Response& response);

// Sends a HEAD request for `url` so that caches on the way hold the object
// before it is measured: a debug record "Warming cache" with "url" first; an
// error record "warm cache error" with "err" when the request cannot be
// made; a failed request is ignored. Nothing without a client. Callers wait
// a second afterwards.
void PrimeCache(const runtime::Context& ctx, http::Client* client, std::string_view url);

}  // namespace qel::bandwidth
