/*
 * Serves both halves of a throughput test: a download that streams a requested number of random
 * bytes, and an upload that is counted and thrown away. Both handlers check the method, take the
 * size from ParseBytesParam and turn bad requests away through WriteTextError before moving a
 * body. The download has to send its status and length first, so trouble later on can only cut the
 * body short; the upload reads first and picks its status from how the reading went.
 */
#include "probes/measureserver/speed_handlers.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <string>

#include "foundation/log/log.h"
#include "foundation/text/format.h"
#include "foundation/text/quote.h"
#include "foundation/url/url_parse.h"
#include "probes/measureserver/random_payload.h"

namespace qel::measureserver {

namespace {

// Bytes handed to the server per write: big enough that a write is cheap
// next to the encryption of its bytes, small next to the server's buffer.
constexpr size_t kDownloadChunk = 64 * 1024;
// The upload's read buffer of this size sits on the worker thread's stack, so a larger value costs
// stack space.
constexpr size_t kUploadChunk = 64 * 1024;

// Gives "bytes=5" for "/__down?bytes=5#x" and an empty view when there is no '?'. The result
// points into `target`, which must outlive it.
std::string_view QueryOf(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  target.remove_prefix(q + 1);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  return target;
}

bool IsHttp1(const http::ServerRequest& r) { return r.proto.starts_with("HTTP/1."); }

void WriteCounts(http::ResponseWriter& w, uint64_t received, int64_t expected) {
  std::string line = text::Sprintf("{\"received\":%d,\"expected\":%d}\n", received, expected);
  (void)w.Write(line);
}

}  // namespace

Expected<int64_t> ParseBytesParam(std::string_view target) {
  url::Query q = url::ParseQuery(QueryOf(target));
  auto it = q.values.find("bytes");
  if (it == q.values.end() || it->second.empty() || it->second.front().empty()) {
    return Unexpected("missing 'bytes' query parameter");
  }
  const std::string& raw = it->second.front();
  int64_t n = 0;
  const char* first = raw.data();
  const char* last = raw.data() + raw.size();
  // Go's ParseInt accepts one leading sign; from_chars takes only "-".
  const char* digits = (*first == '+') ? first + 1 : first;
  // from_chars stops at the first character it cannot use, so "12x" parses as 12 and is caught by
  // end != last; a number too large for 64 bits is reported through ec.
  auto [end, ec] = std::from_chars(digits, last, n, 10);
  // After a skipped '+', from_chars would still take a '-', and "+-0" would pass as 0; this
  // refuses that and a '+' on its own.
  bool bad_sign = digits != first && (digits == last || *digits == '-');
  if (ec != std::errc() || end != last || bad_sign || n < 0 || n > kMaxBytesParam) {
    return Unexpected(text::Errorf("invalid 'bytes' value: %q", raw));
  }
  return n;
}

void SetNoStoreHeaders(http::Header& header) {
  header.Set("Cache-Control", "no-store, no-cache, must-revalidate, proxy-revalidate");
  header.Set("Pragma", "no-cache");
  header.Set("Expires", "0");
  header.Set("Content-Type", "application/octet-stream");
}

void WriteTextError(http::ResponseWriter& w, std::string_view message, int status) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

namespace {

void Download(http::ServerRequest& r, http::ResponseWriter& w, std::chrono::nanoseconds limit) {
  if (r.method != "GET" && r.method != "HEAD") {
    WriteTextError(w, "method not allowed", 405);
    return;
  }
  Expected<int64_t> n = ParseBytesParam(r.target);
  if (!n) {
    WriteTextError(w, n.error().Message(), 400);
    return;
  }
  log::Debug("measure server - received download request", {{"bytes", *n}});
  SetNoStoreHeaders(w.header());
  w.header().Set("Content-Length", std::to_string(*n));
  w.WriteHeader(200);
  if (r.method == "HEAD" || *n == 0) return;

  const std::string_view payload = RandomPayload();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  uint64_t remaining = uint64_t(*n);
  size_t offset = 0;
  while (remaining > 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // The reply stays short of its declared length: the server must end
      // the connection rather than let the client read on into the next
      // reply, which is what a handler failure does.
      throw std::runtime_error("measure server - download time limit reached");
    }
    // The smallest of what is still owed, the write size and what is left before the buffer's end.
    // With a buffer of at least 100,000 bytes, a request for 100,000 goes out as 65,536 and then
    // 34,464.
    size_t chunk = std::min<uint64_t>({remaining, kDownloadChunk, payload.size() - offset});
    if (!w.Write(payload.substr(offset, chunk))) return;  // the client is gone
    remaining -= chunk;
    offset += chunk;
    if (offset == payload.size()) offset = 0;
  }
}

}  // namespace

void MeasureDownloadHandler(http::ServerRequest& r, http::ResponseWriter& w) {
  Download(r, w, kDownloadTimeLimit);
}

http::Handler DownloadHandlerWithLimit(std::chrono::nanoseconds time_limit) {
  return [time_limit](http::ServerRequest& r, http::ResponseWriter& w) {
    Download(r, w, time_limit);
  };
}

void MeasureUploadHandler(http::ServerRequest& r, http::ResponseWriter& w) {
  if (r.method != "POST") {
    WriteTextError(w, "method not allowed", 405);
    return;
  }
  Expected<int64_t> n = ParseBytesParam(r.target);
  if (!n) {
    WriteTextError(w, n.error().Message(), 400);
    return;
  }
  log::Debug("measure server - received upload request", {{"bytes", *n}});
  const uint64_t limit = uint64_t(*n);
  // Refused up front when the client announces more than the limit: nothing
  // of it need cross the network.
  bool too_large = r.content_length && *r.content_length > limit;
  bool failed = too_large;
  uint64_t received = 0;
  std::array<char, kUploadChunk> buf;
  while (!failed) {
    Expected<size_t> got = r.Read(buf);
    if (!got) {
      failed = true;
      break;
    }
    if (*got == 0) break;
    // With a limit of 100 and 90 bytes counted, a read of 20 makes 110: the reply is 413 with 100
    // received. A body of exactly the limit passes.
    if (received + *got > limit) {
      received = limit;
      failed = too_large = true;
      break;
    }
    received += *got;
  }
  // Covers the refusal up front, where the loop never ran and the count is still 0.
  if (too_large) received = limit;
  w.header().Set("Content-Type", "application/json");
  if (failed) {
    // Part of the body may still be unread, and on HTTP/1.x those bytes would sit where the next
    // request is expected, so the connection must not be reused.
    if (IsHttp1(r)) w.header().Set("Connection", "close");
    w.WriteHeader(too_large ? 413 : 400);
  }
  WriteCounts(w, received, *n);
}

}  // namespace qel::measureserver
