// SummaryBody: the summary's JSON as the sensor API serves it, kept between
// requests so that most requests find it ready and need neither the store's
// locks nor a build.
//
// A kept body is current while nothing the summary reads has changed since
// its build began (the version: the discrete registry's and the record
// buffers' change counts, which grow once a change is readable) and the clock
// is still in the second it was built in. Within that second a build would
// give the same text but for "created_ts": the window scores are reused for
// the whole second anyway (score_cache.h), and every discrete write or new
// record moves the version. So a body served from here is the body a build
// would give now, "created_ts" being stamped at serving time: a record or
// value written before a request is in its answer.
//
// Threads: any. Json may build (taking the registry's, the manager's and the
// buffers' locks); Current and Latest never wait: they read the version's
// atomics and the clock and copy a pointer under a mutex held for nothing
// else. Concurrent builds may overlap; the kept body is replaced only by one
// built at least as late (same second and no older version, or a later
// second).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "store/qelstore/summary.h"

namespace qel::qelstore {

class SummaryBody {
 public:
  // `summary` builds; `version` reads the change count of what it reads
  // (must not wait); `clock` is the summary's clock. `summary` must outlive
  // this.
  SummaryBody(Summary& summary, std::function<uint64_t()> version, runtime::Clock clock);
  SummaryBody(const SummaryBody&) = delete;
  SummaryBody& operator=(const SummaryBody&) = delete;

  // The JSON now: the kept body when it is current, else a new build (kept
  // for the next requests). Fails as Summary::GetQelSummary does, or when
  // the summary does not encode (a non-finite number).
  Expected<std::string> Json();
  // The kept body with "created_ts" now, when it is current; none otherwise.
  std::optional<std::string> Current() const;
  // Whether Current would give a body now.
  bool IsCurrent() const;
  // The kept body with "created_ts" now, current or not; none before the
  // first build. For a caller that must not wait and has just seen
  // IsCurrent hold: a change that lands in between is concurrent with its
  // request, which may then be answered from before it.
  std::optional<std::string> Latest() const;

 private:
  struct Kept {
    uint64_t version = 0;
    int64_t second = 0;  // Unix second of the build
    std::string head;    // the JSON up to the value of "created_ts"
    std::string tail;    // the JSON after it
  };

  std::shared_ptr<const Kept> Load() const;
  bool IsCurrent(const Kept& kept, int64_t now_ms) const;
  int64_t NowMs() const;
  static std::string Stamp(const Kept& kept, int64_t now_ms);

  Summary& summary_;
  const std::function<uint64_t()> version_;
  const runtime::Clock clock_;
  mutable std::mutex mu_;             // held only to copy or swap kept_
  std::shared_ptr<const Kept> kept_;  // under mu_
};

}  // namespace qel::qelstore
