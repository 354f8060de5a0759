// Calling a plain server handler (http::Handler) for a request that no
// http::Server received: one another front end holds in its own types, such
// as a router that serves requests in-process. The handler sees an ordinary
// ServerRequest and ResponseWriter whose calls go to the caller's functions,
// so one handler's code serves both ways.
//
// Threads: CallHandler runs the handler on the calling thread and returns
// when it does; the caller's read function and answer are called only from
// that thread, and only while CallHandler runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"
#include "net/http/header.h"
#include "net/http/server.h"

namespace qel::http {

// The request as the caller holds it; the fields become the ServerRequest's.
struct ForeignRequest {
  std::string method;
  std::string target;
  std::string authority;
  std::string proto;
  std::string remote_address;
  Header header;
  std::string peer_common_name;
  bool tls = false;
  bool peer_certificate_verified = false;
  std::optional<uint64_t> content_length;
  // The request's context; null: one that never ends.
  const runtime::Context* context = nullptr;
  // Reads up to out.size() body bytes, 0 at the end; absent: no body.
  std::function<Expected<size_t>(std::span<char>)> read_body;
};

// Where the handler's answer goes; the ResponseWriter's calls map one to
// one (header(), WriteHeader, Write, Flush) and follow its rules.
class ForeignResponse {
 public:
  virtual ~ForeignResponse() = default;
  virtual Header& header() = 0;
  virtual void WriteHeader(int status_code) = 0;
  virtual Status Write(std::string_view data) = 0;
  virtual void Flush() = 0;
};

// Runs `handler` for `request`, answering through `response`. An exception
// of the handler propagates to the caller (a network server would reset the
// response; the caller decides what its own transport does).
void CallHandler(const Handler& handler, ForeignRequest request, ForeignResponse& response);

}  // namespace qel::http
