// Reading HTTP/1.1 requests from bytes: the head, then the body (plain or
// chunked). No I/O: the connection feeds what it read and acts on the result,
// and the fuzz target feeds arbitrary bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/http/header.h"

namespace qel::http::detail {

struct RequestHead {
  std::string method;
  std::string target;
  int version = 11;  // 10 or 11
  Header header;
  bool keep_alive = true;
  bool expect_continue = false;
  std::optional<uint64_t> content_length;
};

class Http1Reader {
 public:
  explicit Http1Reader(size_t max_header_bytes);
  ~Http1Reader();
  Http1Reader(const Http1Reader&) = delete;
  Http1Reader& operator=(const Http1Reader&) = delete;

  enum class Outcome { kNeedMore, kHead, kBadRequest, kHeaderTooLarge };
  // Parses a request head from the front of `in`, erasing the bytes used.
  // kHead fills `head`; kNeedMore waits for more bytes; the other outcomes are
  // final for the connection (answer 400 or 431 and close).
  Outcome ReadHead(std::string& in, RequestHead& head);

  // After kHead: moves up to `max` decoded body bytes from the front of `in`
  // to the end of `out`, erasing the bytes used. False on a malformed body,
  // and on a chunk-size line or trailer section longer than the head limit
  // (the connection answers 400 and closes).
  bool ReadBody(std::string& in, std::string& out, size_t max);
  // True when the body cannot go on without more bytes than `in` holds (a
  // chunk-size line or the trailers are incomplete): the connection must
  // read more even if it holds many bytes already.
  bool NeedsMoreInput() const;
  // True once the whole body has been read (at once for a request without one).
  bool BodyDone() const;

  // Gets ready for the next request on the connection.
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  size_t max_header_bytes_;
  bool needs_more_ = false;
};

}  // namespace qel::http::detail
