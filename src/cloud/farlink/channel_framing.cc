/*
 * Turns requests and replies into HTTP/1.1 bytes and back, for both ends of a data channel. Going
 * out, a request with a bad method, header name or value is refused, while a reply has bad names
 * skipped and line breaks in its values replaced. Coming in, a request is parsed from one whole
 * message, while ResponseReader keeps unread bytes between Feed calls until its parser is done,
 * and Finish then hands over the response.
 */
#include "cloud/farlink/channel_framing.h"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

#include "foundation/url/url_parse.h"
#include "net/http/beast_last_chunk.h"
#include "net/http/http1_reader.h"
#include "net/http/status_text.h"

namespace qel::farlink {
namespace {

namespace bhttp = boost::beast::http;

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower, so 'A' (0x41) is tested as 'a' (0x61). Bytes
  // from 0x80 up stay outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

// "content-type" -> "Content-Type", as Go's header keys read.
std::string Canonical(std::string_view name) {
  std::string out(name);
  bool upper = true;
  // A letter is raised at the start and after each hyphen and lowered elsewhere, so "x-QEL-id"
  // becomes "X-Qel-Id".
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Line breaks become spaces before the trim, so "a\r\n" ends as "a" and "a\r\nb" as "a  b" with
// two spaces. A value of blanks alone gives an empty string.
std::string CleanValue(std::string_view value) {
  std::string v(value);
  for (char& c : v) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  size_t first = v.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  size_t last = v.find_last_not_of(" \t");
  return v.substr(first, last - first + 1);
}

bool SafeValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The request target and Host of `raw`.
Expected<std::pair<std::string, std::string>> TargetAndHost(std::string_view raw) {
  if (raw.starts_with("/")) {
    // A space would end the target early in the request line, so a bare path holding one is
    // refused; in an absolute URL it is written as %20 further down.
    if (!SafeValue(raw) || raw.find(' ') != std::string_view::npos) {
      return Unexpected("invalid request target " + std::string(raw));
    }
    return std::make_pair(std::string(raw), std::string("qel"));
  }
  auto parsed = url::ParseURL(raw);
  if (!parsed) return Unexpected(parsed.error());
  if (parsed->Host.empty()) return Unexpected("http: no Host in request URL");
  // The path and query as written (escapes kept), without the fragment.
  size_t start = raw.find("://");
  std::string_view rest = raw.substr(start + 3);
  // The host part ends at the first of these three characters. A rest of "h/a?x=1#f" gives the
  // target "/a?x=1", and "h?x=1" gives "/?x=1", since a target must start with a slash.
  size_t path_at = rest.find_first_of("/?#");
  std::string target;
  if (path_at != std::string_view::npos) target = std::string(rest.substr(path_at));
  if (size_t hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target[0] == '?') target.insert(0, "/");
  std::string escaped;
  for (char c : target) {
    if (c == ' ') {
      escaped += "%20";
    } else {
      escaped += c;
    }
  }
  return std::make_pair(escaped, parsed->Host);
}

}  // namespace

std::string NewRequestChannelLabel() {
  std::random_device rd;
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < b.size(); i += 4) {
    uint32_t r = rd();
    for (size_t j = 0; j < 4; ++j) b[i + j] = static_cast<uint8_t>(r >> (8 * j));
  }
  // The high half of byte 6 becomes 4, the UUID version, and the top two bits of byte 8 become
  // binary 10, the variant: 0xff turns into 0x4f in the first and 0xbf in the second.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the closing NUL.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return std::string("http-") + text;
}

Expected<ChannelRequest> ParseChannelRequest(std::string_view message) {
  http::detail::Http1Reader reader(kChannelMaxHeadBytes);
  std::string in(message);
  http::detail::RequestHead head;
  switch (reader.ReadHead(in, head)) {
    case http::detail::Http1Reader::Outcome::kHead:
      break;
    // The message is already here in full, so a reader that wants more bytes means the head was
    // cut short or is over the limit.
    case http::detail::Http1Reader::Outcome::kNeedMore:
      return Unexpected(in.size() > kChannelMaxHeadBytes ? "request head too large"
                                                         : "unexpected EOF");
    case http::detail::Http1Reader::Outcome::kHeaderTooLarge:
      return Unexpected("request head too large");
    case http::detail::Http1Reader::Outcome::kBadRequest:
      return Unexpected("malformed HTTP request");
  }
  ChannelRequest request;
  request.method = std::move(head.method);
  request.target = std::move(head.target);
  // Read before the move below empties head.header.
  request.host = head.header.Get("Host");
  request.header = std::move(head.header);
  while (!reader.BodyDone()) {
    size_t before = in.size();
    size_t had = request.body.size();
    if (!reader.ReadBody(in, request.body, in.size() + 1)) return Unexpected("malformed request body");
    if (reader.BodyDone()) break;
    // No further input can come, so a pass that neither uses bytes nor adds to the body means the
    // message ended early. Without this test a cut-off body would loop forever.
    if (in.size() == before && request.body.size() == had) return Unexpected("unexpected EOF");
  }
  return request;
}

Expected<std::string> FormatChannelRequest(const http::Request& request) {
  if (!IsToken(request.method)) return Unexpected("invalid method \"" + request.method + "\"");
  auto where = TargetAndHost(request.url);
  if (!where) return Unexpected(where.error());
  std::string body = request.body;
  // A body source replaces request.body altogether. It is read to its end here because
  // Content-Length goes out ahead of the body and needs the total.
  if (request.body_source) {
    body.clear();
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = request.body_source(buf);
      if (!n) return Unexpected(n.error());
      if (*n == 0) break;
      body.append(buf.data(), *n);
    }
  }
  std::string out = request.method + " " + where->first + " HTTP/1.1\r\nHost: " + where->second +
                    "\r\n";
  for (const auto& [name, value] : request.header.Fields()) {
    // These describe the message as built here; passing the caller's values along could give two
    // Host lines or a length that disagrees with the body.
    if (http::EqualFold(name, "Host") || http::EqualFold(name, "Content-Length") ||
        http::EqualFold(name, "Transfer-Encoding")) {
      continue;
    }
    if (!IsToken(name) || !SafeValue(value)) {
      return Unexpected("invalid header field \"" + name + "\"");
    }
    out += name + ": " + value + "\r\n";
  }
  // An empty POST still announces a length of 0, while an empty GET or HEAD announces none.
  if (!body.empty() || (request.method != "GET" && request.method != "HEAD")) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

bool SendsBody(int status, bool head_request) {
  if (head_request) return false;
  return !(status < 200 || status == 204 || status == 304);
}

std::string FormatResponseHead(const ChannelResponse& response, bool head_request) {
  int code = response.status;
  char status[8];
  std::snprintf(status, sizeof status, "%03d", code < 0 || code > 999 ? 500 : code);
  std::string out = "HTTP/1.1 ";
  out += status;
  out += ' ';
  out += http::StatusText(code);
  out += "\r\n";
  // Passing false asks about the status alone, so a HEAD reply keeps the handler's Content-Length
  // with status 200 but loses it with 304.
  bool no_length = !SendsBody(code, false);
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& [name, value] : response.header.Fields()) {
    if (!IsToken(name)) continue;
    if (http::EqualFold(name, "Transfer-Encoding")) continue;
    if (http::EqualFold(name, "Content-Length") && (!head_request || no_length)) continue;
    // Names are put in one spelling before the sort, so "content-type" and "Content-Type" end up
    // side by side.
    lines.emplace_back(Canonical(name), CleanValue(value));
  }
  if (!head_request && !no_length) {
    lines.emplace_back("Content-Length", std::to_string(response.body.size()));
  }
  // Sorted by name; the values of one name keep their order.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : lines) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

struct ResponseReader::Impl {
  bhttp::response_parser<bhttp::string_body> parser;
  http::detail::LastChunkGuard last_chunk;
  std::string pending;
  std::optional<Error> failed;
  // Set by the first bytes fed; lets Finish tell no reply at all from one cut short.
  bool any = false;
  size_t max_body = 0;
};

ResponseReader::ResponseReader(bool head_request, size_t max_body) : impl_(new Impl) {
  impl_->parser.header_limit(static_cast<uint32_t>(kChannelMaxHeadBytes));
  // Beast limits response bodies by default, so having no limit must be set explicitly.
  impl_->parser.body_limit(max_body == 0 ? boost::none : boost::optional<uint64_t>(max_body));
  // Ends a HEAD reply with its head; otherwise an announced length would keep the parser waiting
  // for a body.
  impl_->parser.skip(head_request);
  // Lets one put go on from the head into the body instead of stopping between them.
  impl_->parser.eager(true);
  impl_->max_body = max_body;
}

ResponseReader::~ResponseReader() = default;

Status ResponseReader::Feed(std::string_view bytes) {
  Impl& s = *impl_;
  if (s.failed) return Unexpected(*s.failed);
  if (bytes.empty()) return Ok();
  s.any = true;
  if (s.parser.is_done()) return Ok();  // bytes past the reply are not ours to read
  s.pending.append(bytes);
  // What the parser does not use stays at the front of pending and is offered again with the next
  // bytes, so a head split over two messages is parsed once its rest arrives. Bytes also stay
  // there while Hold returns true.
  while (!s.pending.empty() && !s.parser.is_done() && !s.last_chunk.Hold(s.pending)) {
    boost::beast::error_code ec;
    size_t used = s.parser.put(boost::asio::buffer(s.pending.data(), s.pending.size()), ec);
    s.pending.erase(0, used);
    s.last_chunk.Note(s.pending, ec == bhttp::error::need_more);
    if (ec == bhttp::error::need_more) break;
    if (ec == bhttp::error::body_limit) {
      s.failed = http::kErrBodyTooLarge;
      return Unexpected(*s.failed);
    }
    if (ec) {
      s.failed = Error("malformed HTTP response: " + ec.message());
      return Unexpected(*s.failed);
    }
    // No progress and no error: leave, or the loop would spin on the same bytes.
    if (used == 0) break;
  }
  // An unfinished head stays in pending, so this bounds the memory that a head without an end can
  // take.
  if (s.pending.size() > kChannelMaxHeadBytes && !s.parser.is_header_done()) {
    s.failed = Error("malformed HTTP response: response head too large");
    return Unexpected(*s.failed);
  }
  return Ok();
}

bool ResponseReader::Complete() const { return !impl_->failed && impl_->parser.is_done(); }

Expected<http::Response> ResponseReader::Finish() {
  Impl& s = *impl_;
  if (s.failed) return Unexpected(*s.failed);
  if (!s.any) return Unexpected("EOF");
  if (!s.parser.is_done()) {
    boost::beast::error_code ec;
    // Tells the parser that the bytes are over, which completes a body without a length. With 100
    // bytes announced and 60 received it sets an error instead.
    if (s.parser.is_header_done()) s.parser.put_eof(ec);
    if (!s.parser.is_header_done() || ec || !s.parser.is_done()) return Unexpected("unexpected EOF");
  }
  // Moves the message out of the parser, so the response can be taken only once.
  auto msg = s.parser.release();
  http::Response response;
  response.status_code = static_cast<int>(msg.result_int());
  auto reason = msg.reason();
  response.status =
      std::to_string(response.status_code) + " " + std::string(reason.data(), reason.size());
  response.http_version = 11;
  for (const auto& field : msg) response.header.Add(field.name_string(), field.value());
  response.body = std::move(msg.body());
  return response;
}

}  // namespace qel::farlink
