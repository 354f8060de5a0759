// The requests of the engines' peak tests: one download or one upload whose
// bytes are reported on the tester's byte-count queue as they flow. A
// request cut short by a time-out, or by the end of the context that bounds
// it, is no failure: its bytes so far were counted.
//
// Any thread; each call is one request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "net/http/client.h"
#include "probes/bandwidth/basic_tester.h"
#include "probes/bandwidth/transfer_client.h"

namespace qel::bandwidth {

// "bandwidth test timed out or was canceled": the caller's context (or a
// test's own time) ended a peak test's step or stage; not a failure.
extern const Error kErrTestTimedOutOrCanceled;

// What every request of one peak test shares.
struct PeakRequester {
  // The measurement transfers' own client (not libcurl: see
  // transfer_client.h).
  TransferClient* client = nullptr;
  runtime::Chan<int64_t> queue{0};
  // Least time between two reports of one request (0: every read reports).
  std::chrono::nanoseconds batching{0};
  // The least count of one report, which the monitor may raise while the
  // requests run (null: any; see ProgressReader).
  const std::atomic<int64_t>* report_bytes = nullptr;
  // Notes the point of presence of each reply.
  BasicTester* basic = nullptr;
  const runtime::Clock* clock = &runtime::RealClock();
};

// GETs `url` in `ctx` and counts its body: `size` bytes (0 or less: the
// whole body). A failure while `benign_end` is done, or a time-out, is no
// failure. Fails with "download failed with HTTP status N", "error reading
// response body: <cause>" once the body flowed, or the client's error.
Status PeakDownload(const PeakRequester& r, const runtime::Context& ctx,
                    const runtime::Context& benign_end, std::string_view url, int64_t size);

// POSTs `size` random bytes to `url` in `ctx`, the body ending early after
// `time_limit` of sending (0: none); the length is declared when
// `declare_length`, else the body goes out chunked. A failure while
// `benign_end` is done, or a time-out, is no failure. Fails with "upload
// request failed: <cause>" or "upload failed with HTTP status N".
Status PeakUpload(const PeakRequester& r, const runtime::Context& ctx,
                  const runtime::Context& benign_end, std::string_view url, int64_t size,
                  std::chrono::nanoseconds time_limit, bool declare_length);

}  // namespace qel::bandwidth
