/*
 * Runs one peak-test request and reports its bytes while they flow. Both directions build a
 * request from callbacks, pass it to Send, flush the byte counter and then sort the outcome into
 * success, harmless end or failure. The callbacks borrow local variables, so the transfer client
 * must be finished with them when Do returns. Uploads count bytes as they are handed to the
 * client, downloads as they arrive.
 */
#include "probes/bandwidth/peak_requests.h"

#include <algorithm>

#include "foundation/text/format.h"
#include "net/http/client.h"
#include "probes/bandwidth/progress_reader.h"
#include "probes/bandwidth/random_reader.h"
#include "probes/bandwidth/tester_client.h"

namespace qel::bandwidth {

const Error kErrTestTimedOutOrCanceled("bandwidth test timed out or was canceled");

namespace {

// The reply's status was not 2xx; the code is kept beside it.
const Error kBadStatus("bad status");
// Ends a download's body once the asked byte count is in (not a failure).
const Error kEnoughRead("enough bytes read");

// Once `benign_end` is done, whatever error came out is excused; the time-out check covers a
// shorter limit set on the request's own context.
bool Benign(const runtime::Context& benign_end, const Error& err) {
  return benign_end.IsDone() || IsTimeout(err);
}

}  // namespace

// Sends `request` through the tester's transfer client with the standard
// headers.
Expected<TransferResponse> Send(const PeakRequester& r, const runtime::Context& ctx,
                                std::string_view url, std::string_view method,
                                TransferRequest request) {
  if (r.client == nullptr) return Unexpected("http client is nil");
  request.url = std::string(url);
  request.method = std::string(method);
  SetRequestHeaders(request.header);
  return r.client->Do(ctx, std::move(request));
}

Status PeakDownload(const PeakRequester& r, const runtime::Context& ctx,
                    const runtime::Context& benign_end, std::string_view url, int64_t size) {
  ProgressReader progress(nullptr, r.queue, r.batching, *r.clock, r.report_bytes);
  int status = 0;
  int64_t got = 0;
  bool reached = false;
  TransferRequest request;
  request.on_head = [&](int code, const http::Header& header) -> Status {
    // Returning an error here ends the request before its body is counted, so an error page never
    // adds to the throughput.
    if (code < 200 || code > 299) {
      status = code;
      return Unexpected(kBadStatus);
    }
    r.basic->NoteServerPoP(header);
    return Ok();
  };
  request.on_body = [&](std::string_view chunk) -> Status {
    if (reached) return Unexpected(kEnoughRead);
    int64_t take = static_cast<int64_t>(chunk.size());
    // Only the part up to `size` counts. With size 100, got 90 and a chunk of 30, take is 10 and
    // the surplus ends the transfer. A chunk that ends exactly at 100 returns Ok, leaving the body
    // free to end normally.
    if (size > 0) take = std::min(take, size - got);
    got += take;
    progress.Count(take);
    if (size > 0 && got >= size) {
      reached = true;
      if (take < static_cast<int64_t>(chunk.size())) return Unexpected(kEnoughRead);
    }
    return Ok();
  };
  Expected<TransferResponse> response = Send(r, ctx, url, "GET", std::move(request));
  // Comes before every return, so a request that was cut short still reports its last bytes.
  progress.Flush();
  // `reached` is checked first because the error may be the kEnoughRead raised above.
  if (response || reached) return Ok();
  const Error& err = response.error();
  // Tested before Benign, so a bad status is reported even if the context has ended meanwhile.
  if (Is(err, kBadStatus)) return Unexpected(text::Sprintf("download failed with HTTP status %d", status));
  if (Benign(benign_end, err)) return Ok();
  if (auto read = http::BodyReadError(err)) {
    return Unexpected(text::Errorf("error reading response body: %w", *read));
  }
  return Unexpected(err);
}

Status PeakUpload(const PeakRequester& r, const runtime::Context& ctx,
                  const runtime::Context& benign_end, std::string_view url, int64_t size,
                  std::chrono::nanoseconds time_limit, bool declare_length) {
  RandomReader random(size, time_limit, *r.clock);
  ProgressReader progress(nullptr, r.queue, r.batching, *r.clock, r.report_bytes);
  TransferRequest request;
  // Pieces of the shared block go to TLS as they lie there: no copy into a
  // send buffer first.
  request.body_view = [&random, &progress](size_t max) -> Expected<std::string_view> {
    std::string_view piece = random.Next(max);
    // The empty piece that ends the body adds nothing, since Count ignores 0.
    progress.Count(static_cast<int64_t>(piece.size()));
    return piece;
  };
  // A body cut by the time limit would fall short of a declared length; chunked sending lets it
  // end early.
  if (declare_length) request.body_length = size;
  Expected<TransferResponse> response = Send(r, ctx, url, "POST", std::move(request));
  progress.Flush();
  if (!response) {
    if (Benign(benign_end, response.error())) return Ok();
    return Unexpected(text::Errorf("upload request failed: %w", response.error()));
  }
  if (response->status_code < 200 || response->status_code > 299) {
    return Unexpected(text::Sprintf("upload failed with HTTP status %d", response->status_code));
  }
  r.basic->NoteServerPoP(response->header);
  return Ok();
}

}  // namespace qel::bandwidth
