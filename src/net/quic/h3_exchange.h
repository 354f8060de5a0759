// HTTP/3 requests over a quic::Connection, for tools, tests and benchmarks:
// a request's HEADERS (QPACK without a dynamic table, as a client that
// announced none sends them) and DATA frames written on a stream of its own,
// and the response read to its end, its header fields decoded.
//
// The parser (H3ResponseParser) does no I/O and is fed bytes; Fetch is the
// blocking exchange over a connection. The connection opens no control
// stream of its own: the server's defaults (no dynamic table) hold.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"
#include "net/quic/client.h"

namespace qel::quic {

struct H3Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;  // :authority
  std::string path = "/";
  // Further header fields (names lower-case, as HTTP/3 requires).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent in one DATA frame when not empty
};

struct H3Response {
  int status = 0;
  // Every field of the final header section but :status, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of `name` (lower-case); empty without one.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// The bytes of `request` on stream `stream_id`: its HEADERS frame, then a
// DATA frame for a body. Fails on a header field QPACK refuses.
Expected<std::string> EncodeH3Request(int64_t stream_id, const H3Request& request);

// Reads a response stream's bytes as they come. Informational (1xx)
// sections are skipped; trailers and unknown frames are read and dropped.
// One thread.
class H3ResponseParser {
 public:
  // `max_body`: a longer body fails the parse.
  explicit H3ResponseParser(int64_t stream_id, size_t max_body = 64 << 20);
  ~H3ResponseParser();
  H3ResponseParser(const H3ResponseParser&) = delete;
  H3ResponseParser& operator=(const H3ResponseParser&) = delete;

  // More of the stream. Fails on a malformed frame, a header section that
  // does not decode, DATA before the headers, or a body over the limit.
  Status Feed(std::string_view bytes);
  // The stream's end: the response, or an error when it ended before a
  // whole header section and frame.
  Expected<H3Response> Finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Sends `request` on a new stream of `conn` and reads the response to its
// end, within `ctx`. Fails with the stream's or the parser's error.
Expected<H3Response> Fetch(const runtime::Context& ctx, Connection& conn, const H3Request& request,
                           size_t max_body = 64 << 20);

}  // namespace qel::quic
