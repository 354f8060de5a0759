// The little of HTTP/1.1 a HEAD ping needs: the request's text and a reader
// of the response's status line and headers. No I/O of its own: the reader
// pulls bytes through a callback, so it is tested without a network.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"

namespace qel::anyping::http1 {

// "HEAD / HTTP/1.1" with the "Host" and "User-Agent" headers.
std::string FormatHeadRequest(std::string_view host, std::string_view user_agent);

struct ResponseHead {
  int status = 0;
  bool keep_alive = true;  // false for "Connection: close" or HTTP/1.0 without keep-alive
  size_t head_size = 0;    // bytes of the buffer that the final head took
};

// Appends at least one byte to its argument, or fails.
using ReadFunc = std::function<Status(std::string&)>;

// Reads the head of the response to a HEAD request from `read` into `buffer`
// (which may already hold bytes), skipping interim 1xx heads; `buffer` keeps
// the bytes from the final head on. Fails with "malformed HTTP response %q"
// for a bad status line, "http: response head too large" beyond 64 KiB, or
// the read error.
Expected<ResponseHead> ReadResponseHead(const ReadFunc& read, std::string& buffer);

}  // namespace qel::anyping::http1
