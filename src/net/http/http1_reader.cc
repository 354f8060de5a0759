#include "net/http/http1_reader.h"

#include <stdexcept>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "net/http/beast_last_chunk.h"

namespace qel::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

struct Http1Reader::Impl {
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  LastChunkGuard last_chunk;
};

Http1Reader::Http1Reader(size_t max_header_bytes)
    : impl_(std::make_unique<Impl>()), max_header_bytes_(max_header_bytes) {
  Reset();
}

Http1Reader::~Http1Reader() = default;

namespace {

// True when the head's raw bytes fold a field over several lines (obs-fold):
// refused rather than unfolded, so that no field means two things.
bool HasObsFold(std::string_view raw) {
  for (size_t i = raw.find('\n'); i != std::string_view::npos; i = raw.find('\n', i + 1)) {
    if (i + 1 < raw.size() && (raw[i + 1] == ' ' || raw[i + 1] == '\t')) return true;
  }
  return false;
}

// The authority of an absolute-form target ("http://host:port/path"), or
// nullopt for another form.
std::optional<std::string_view> AbsoluteFormAuthority(std::string_view target) {
  size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || target.starts_with("/")) return std::nullopt;
  std::string_view rest = target.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

void Http1Reader::Reset() {
  needs_more_ = false;
  impl_->parser.emplace();
  impl_->last_chunk = LastChunkGuard{};
  impl_->parser->header_limit(static_cast<uint32_t>(max_header_bytes_));
  impl_->parser->body_limit(boost::none);  // bodies stream; the handler bounds them
  impl_->parser->eager(false);
}

Http1Reader::Outcome Http1Reader::ReadHead(std::string& in, RequestHead& head) {
  auto& p = *impl_->parser;
  if (in.empty()) return Outcome::kNeedMore;
  beast::error_code ec;
  size_t used = 0;
  try {
    used = p.put(boost::asio::buffer(in.data(), in.size()), ec);
  } catch (const std::length_error&) {
    // Beast stores a field name or value of at most 64 KiB and throws for a
    // longer one, whatever the head's limit.
    return Outcome::kHeaderTooLarge;
  }
  bool folded = p.is_header_done() && HasObsFold(std::string_view(in).substr(0, used));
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
  if (folded) return Outcome::kBadRequest;
  // HTTP/1.1 requires exactly one Host header (Go answers 400 "missing
  // required Host header"), and an absolute-form target names the same host.
  std::vector<std::string> hosts = head.header.Values("Host");
  if (head.version == 11 && hosts.empty()) return Outcome::kBadRequest;
  if (hosts.size() > 1) return Outcome::kBadRequest;
  if (auto authority = AbsoluteFormAuthority(head.target)) {
    if (hosts.empty() || !EqualFold(*authority, hosts[0])) return Outcome::kBadRequest;
  }
  // Only chunked transfer coding alone is understood; reading any other body
  // "until close", or decoding another coding before the chunks, would let a
  // request hide inside another.
  if (head.header.Has("Transfer-Encoding")) {
    std::vector<std::string> codings = head.header.Values("Transfer-Encoding");
    if (codings.size() != 1 || !EqualFold(codings[0], "chunked") || !p.chunked()) {
      return Outcome::kBadRequest;
    }
  }
  head.keep_alive = p.keep_alive();
  auto length = p.content_length();
  head.content_length = length ? std::optional<uint64_t>(*length) : std::nullopt;
  head.expect_continue = EqualFold(head.header.Get("Expect"), "100-continue");
  p.eager(true);
  return Outcome::kHead;
}

bool Http1Reader::ReadBody(std::string& in, std::string& out, size_t max) {
  auto& p = *impl_->parser;
  needs_more_ = false;
  bool ok = true;
  size_t consumed = 0;
  const size_t start = out.size();
  // Decoded straight into `out`, whose tail is sized for what arrived (a
  // body is never longer than its encoding); the bytes used leave `in` once.
  const size_t room = std::min(max, in.size());
  out.resize_and_overwrite(start + room, [&](char* data, size_t) {
    size_t got_total = 0;
    while (!p.is_done() && got_total < room && consumed < in.size()) {
      if (impl_->last_chunk.Hold(std::string_view(in).substr(consumed))) {
        needs_more_ = true;
        break;
      }
      p.get().body().data = data + start + got_total;
      p.get().body().size = room - got_total;
      beast::error_code ec;
      size_t used = p.put(boost::asio::buffer(in.data() + consumed, in.size() - consumed), ec);
      consumed += used;
      impl_->last_chunk.Note(std::string_view(in).substr(consumed), ec == bhttp::error::need_more);
      size_t got = (room - got_total) - p.get().body().size;
      got_total += got;
      if (ec == bhttp::error::need_buffer) continue;
      if (ec == bhttp::error::need_more) {
        // Beast waits for a whole chunk-size line, or the whole trailer
        // section; bound them as the head is bound.
        if (in.size() - consumed > max_header_bytes_) {
          ok = false;
        } else {
          needs_more_ = true;
        }
        break;
      }
      if (ec) {
        ok = false;
        break;
      }
      if (used == 0 && got == 0) break;
    }
    return start + got_total;
  });
  in.erase(0, consumed);
  return ok;
}

bool Http1Reader::NeedsMoreInput() const { return needs_more_; }

bool Http1Reader::BodyDone() const { return impl_->parser->is_done(); }

}  // namespace qel::http::detail
