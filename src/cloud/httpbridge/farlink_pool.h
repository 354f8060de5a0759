// FarlinkPool: the outgoing farlink clients that the sensor API opens on
// behalf of local callers, one per target sensor id, so that its farlink
// routes reuse one peer connection per target. Clients that nobody fetched
// for more than 5 minutes are closed by Cleanup.
//
// Threads: every operation may be called from any thread at once. One lock
// guards the pool's maps; unregister functions and Close of clients always
// run after it is released (they take the cloud client's candidate-table
// lock and may block on the network), so a slow close never holds up the
// routes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cloud/farlink/client.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"

namespace qel::httpbridge {

// "client not found".
extern const Error kErrClientNotFound;

// How long a pooled client may go unfetched (strictly more is expired), and
// the period of the cleanup loop.
inline constexpr std::chrono::seconds kFarlinkIdleLimit{300};

class FarlinkPool {
 public:
  using Unregister = std::function<void()>;

  // An empty pool; `clock` tells the last-access times.
  explicit FarlinkPool(runtime::Clock clock = runtime::RealClock());

  // The client pooled for `qel_id`, refreshing its last access; null (and no
  // access noted) when none is.
  std::shared_ptr<farlink::Client> GetClient(std::string_view qel_id);

  // Pools `client` for `qel_id` and returns true. When the id is taken
  // already (another connect finished first) the pooled client stays; the
  // given one is unregistered and closed ("Error closing redundant farlink
  // client" at warn when closing fails) and the result is false.
  bool AddClient(std::string_view qel_id, std::shared_ptr<farlink::Client> client,
                 Unregister unregister);

  // Takes the client of `qel_id` out of the pool and runs its unregister
  // function; the caller closes the client. kErrClientNotFound when none.
  Expected<std::shared_ptr<farlink::Client>> RemoveClient(std::string_view qel_id);

  // Takes out every client whose last access lies more than 5 minutes back,
  // then unregisters and closes each ("Error closing farlink client" at warn
  // when closing fails).
  void Cleanup();

  // Runs Cleanup every 5 minutes (each wait starting after the previous
  // cleanup) until `ctx` ends; returns the context's error. Runs on the
  // caller's task.
  qel::Status StartCleanupLoop(const runtime::Context& ctx);

  // The number of pooled clients.
  size_t Size() const;

 private:
  struct Pooled {
    std::shared_ptr<farlink::Client> client;
    Unregister unregister;
  };
  runtime::Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, Pooled, std::less<>> clients_;
  std::map<std::string, runtime::WallTime, std::less<>> last_access_;
};

}  // namespace qel::httpbridge
