#include "net/http/http1_reader.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace qel::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

struct Http1Reader::Impl {
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
};

Http1Reader::Http1Reader(size_t max_header_bytes)
    : impl_(std::make_unique<Impl>()), max_header_bytes_(max_header_bytes) {
  Reset();
}

Http1Reader::~Http1Reader() = default;

void Http1Reader::Reset() {
  impl_->parser.emplace();
  impl_->parser->header_limit(static_cast<uint32_t>(max_header_bytes_));
  impl_->parser->body_limit(boost::none);  // bodies stream; the handler bounds them
  impl_->parser->eager(false);
}

Http1Reader::Outcome Http1Reader::ReadHead(std::string& in, RequestHead& head) {
  auto& p = *impl_->parser;
  if (in.empty()) return Outcome::kNeedMore;
  beast::error_code ec;
  size_t used = p.put(boost::asio::buffer(in.data(), in.size()), ec);
  in.erase(0, used);
  if (ec == bhttp::error::need_more) {
    // Beast parses a head only once it is whole; bytes beyond the limit
    // without its end cannot become one.
    if (in.size() > max_header_bytes_) return Outcome::kHeaderTooLarge;
    return Outcome::kNeedMore;
  }
  if (ec == bhttp::error::header_limit) return Outcome::kHeaderTooLarge;
  if (ec) return Outcome::kBadRequest;
  if (!p.is_header_done()) return Outcome::kNeedMore;
  const auto& msg = p.get();
  head.method = std::string(msg.method_string());
  head.target = std::string(msg.target());
  head.version = msg.version() == 10 ? 10 : 11;
  if (msg.version() != 10 && msg.version() != 11) return Outcome::kBadRequest;
  if (head.target.empty() || (head.target[0] != '/' && head.target != "*" &&
                              head.method != "CONNECT" && head.target.find("://") == std::string::npos)) {
    return Outcome::kBadRequest;
  }
  head.header.Clear();
  for (const auto& field : msg) head.header.Add(field.name_string(), field.value());
  // HTTP/1.1 requires a Host header (Go answers 400 "missing required Host header").
  if (head.version == 11 && !head.header.Has("Host")) return Outcome::kBadRequest;
  // Only chunked transfer coding is understood; reading any other body
  // "until close" would let a request hide inside another (Go answers 501).
  if (head.header.Has("Transfer-Encoding") && !p.chunked()) return Outcome::kBadRequest;
  head.keep_alive = p.keep_alive();
  auto length = p.content_length();
  head.content_length = length ? std::optional<uint64_t>(*length) : std::nullopt;
  head.expect_continue = EqualFold(head.header.Get("Expect"), "100-continue");
  p.eager(true);
  return Outcome::kHead;
}

bool Http1Reader::ReadBody(std::string& in, std::string& out, size_t max) {
  auto& p = *impl_->parser;
  char scratch[16384];
  while (!p.is_done() && max > 0 && !in.empty()) {
    size_t room = std::min(max, sizeof scratch);
    p.get().body().data = scratch;
    p.get().body().size = room;
    beast::error_code ec;
    size_t used = p.put(boost::asio::buffer(in.data(), in.size()), ec);
    in.erase(0, used);
    size_t got = room - p.get().body().size;
    out.append(scratch, got);
    max -= got;
    if (ec == bhttp::error::need_buffer) continue;
    if (ec == bhttp::error::need_more) break;
    if (ec) return false;
    if (used == 0 && got == 0) break;
  }
  return true;
}

bool Http1Reader::BodyDone() const { return impl_->parser->is_done(); }

}  // namespace qel::http::detail
