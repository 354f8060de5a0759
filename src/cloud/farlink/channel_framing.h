// HTTP over a farlink data channel, the bytes only: one channel per request,
// the request as one HTTP/1.1 message, the reply as HTTP/1.1 bytes spread
// over as many messages as needed (their boundaries carry no meaning). No
// I/O here, so every reader is tested (and fuzzed) on plain bytes.
//
// The reply always carries its length: the target's stack may drop the tail
// of what is still queued when the sender closes a channel, so the caller,
// not the target, closes the channel once the announced length is in.
//
// Threads: the functions are pure; a ResponseReader belongs to one thread at
// a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "net/http/client.h"
#include "net/http/header.h"

namespace qel::farlink {

// The largest message either side sends, and the buffered amount above which
// a sender waits.
inline constexpr size_t kChannelMessageBytes = 32768;
inline constexpr uint64_t kChannelBufferThreshold = 1 << 20;
// The largest request head the target reads.
inline constexpr size_t kChannelMaxHeadBytes = 1 << 20;

// The headers that tell the sensor API where an in-process request came from;
// the target sets both itself, whatever the caller sent.
inline constexpr char kRequestOriginHeader[] = "X-Qel-Request-Origin";
inline constexpr char kSourceQelIDHeader[] = "X-Qel-Source-Qel-ID";
inline constexpr char kChannelRequestOrigin[] = "webrtc";

// "http-" and a random (version 4) UUID in its 36-character form.
std::string NewRequestChannelLabel();

// A request as the target received it: body whole.
struct ChannelRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string host;    // the Host header
  http::Header header;  // Host included
  std::string body;
};

// Reads one message as a complete HTTP/1.1 request (body framed by its
// length or chunked). Fails with "malformed HTTP request" for bytes that are
// no request head, "request head too large" beyond kChannelMaxHeadBytes,
// "malformed request body" and "unexpected EOF" (the message ends inside the
// body). Bytes after the request are ignored.
Expected<ChannelRequest> ParseChannelRequest(std::string_view message);

// The request in HTTP/1.1 form, as one message: request line with the URL's
// path and query, "Host" (the URL's host), the request's headers, a
// "Content-Length" when there is a body, a blank line, the body. `url` may be
// absolute ("http://host/path?q") or a bare path ("/path", Host "qel"). A
// body_source is read whole. Fails with the URL's parse error, "invalid
// method %q", "invalid header field %q" (a name or value that would split the
// message) or the body source's error.
Expected<std::string> FormatChannelRequest(const http::Request& request);

// A reply as the handler made it.
struct ChannelResponse {
  int status = 200;
  http::Header header;
  std::string body;
};

// The status line and header block of `response`: "HTTP/1.1 200 OK", one
// line per value in sorted name order (line breaks inside values replaced by
// spaces, surrounding blanks trimmed, invalid names skipped), then a blank
// line. "Content-Length" is the body's length and "Transfer-Encoding" is
// dropped, whatever the handler set; for a HEAD request the handler's
// "Content-Length" stays and no body follows (SendsBody); 1xx, 204 and 304
// replies carry neither length nor body.
std::string FormatResponseHead(const ChannelResponse& response, bool head_request);
bool SendsBody(int status, bool head_request);

// The caller's reader of the reply bytes as they arrive.
class ResponseReader {
 public:
  // `head_request`: the reply has no body whatever its length says.
  // `max_body`: the most body bytes taken (0: none); beyond them Feed fails
  // with http::kErrBodyTooLarge.
  ResponseReader(bool head_request, size_t max_body);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // Takes the next bytes. Fails with "malformed HTTP response" (or Beast's
  // reason) for bytes that are no response; after a failure every call fails
  // alike.
  Status Feed(std::string_view bytes);
  // True once the head is in and the body is complete by its length or
  // chunks: the caller may close the channel.
  bool Complete() const;
  // The response, at the end of the bytes (the channel closed, or
  // Complete()). A reply without a length runs to the end of what came;
  // "unexpected EOF" when the bytes end inside the head or short of the
  // announced length, "EOF" when nothing came at all.
  Expected<http::Response> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::farlink
