// Where a pusher delivers its payloads: the payload form (Format) and the
// PushTarget interface that the HTTP target and the cloud client implement.
#pragma once

#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"

namespace qel::datasets {

// The payload form: "json" (one JSON array) or "jsonl" (JSON lines). Any
// other text behaves as "jsonl".
using Format = std::string;
inline constexpr std::string_view kFormatJSON = "json";
inline constexpr std::string_view kFormatJSONL = "jsonl";

// True for the "json" (array) form.
inline bool IsJSONArray(std::string_view format) { return format == kFormatJSON; }

// A receiver of push payloads.
class PushTarget {
 public:
  virtual ~PushTarget() = default;
  // Delivers `body`, a push payload (a chain of gzip members, see
  // report_queue.h) in `format`. Blocks until the receiver has answered or
  // `ctx` ends; an error means the payload was not delivered (the caller
  // keeps it). Any thread; one pusher calls it one payload at a time.
  virtual Status SendDatasetRecords(const runtime::Context& ctx, const Format& format,
                                    std::string_view body) = 0;
};

// A target whose URL can be replaced while it is in use.
class UrlSettable {
 public:
  virtual ~UrlSettable() = default;
  // Replaces the URL; sends that already started keep the old one. Any thread.
  virtual void SetURL(std::string url) = 0;
};

}  // namespace qel::datasets
