// ServiceDiscovery: announces the sensor over mDNS/DNS-SD and keeps a table
// of the services it finds while browsing.
//
// One lives in the sensor core (publishing the sensor API's port and, when
// configured, browsing for other sensors); the nearby-device collector widens
// its browsing for a while; the listen command makes its own, without a
// permissions policy, to find sensors to follow.
//
// States: stopped (no client, no ticker, empty table); deferred (enabled but
// local-network activity disallowed by the policy: no client, empty table,
// the refresh ticker running when a policy is present); running (client
// open; the ticker running when a policy is present or when publishing).
// The refresh every 120 seconds moves between deferred and running as the
// policy changes, re-announces a publishing client, and retries a failed
// open while a policy is present.
//
// Locks: lifecycle_mu_ before discovery_mu_. lifecycle_mu_ serialises the
// public operations that change state and the refresh. discovery_mu_ guards
// the client, the table, the configuration and the ticker; it is held for
// writing while a client is made, published, given its browse list and
// opened, and while a browse event changes the table. It is never held while
// a client closes or while the browse callback runs, so the responder may
// deliver events during a close and the callback may use the read
// operations (Started, Config, GetLocalServices), but nothing else.
//
// Every public member is safe from any thread except the browse callback's,
// which may call the read operations only.
//
// Blocking: the operations that start or stop a client (UpdateConfig,
// Start, Stop, Restart) talk to the avahi daemon over the system bus on the
// caller's thread: opening waits for the daemon's answer (normally
// milliseconds), closing waits for the client's loop for up to 5 s (a loop
// held up longer in the browse callback is left to finish on its own: it
// frees its client when the callback returns). They also wait for each
// other and for a refresh in progress (lifecycle_mu_). The read operations
// and Reload never wait for the daemon.
//
// Callback: BrowseCallback runs on the client's loop task, after every
// browse event, with a copy of the whole table and no lock held. It may
// still be running, or run to its end, after the Stop, Restart or
// UpdateConfig that closed its client has returned; whatever it captures
// must outlive that. It must not call the operations that start or stop.
//
// Lifetime: the destructor stops discovery and joins the refresh task.
// Errors: the daemon's unavailability is kErrNoResponder (wrapped, reported
// once at warning level); Reload without a client is kErrNotStarted; close
// errors are logged, never returned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "foundation/async/task_group.h"
#include "foundation/errors/error.h"
#include "foundation/permissions/permissions.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "platform/discovery/configuration.h"
#include "platform/discovery/host_facts.h"
#include "platform/discovery/service.h"
#include "platform/discovery/zeroconf_client.h"

namespace qel::discovery {

// "service discovery is not started": Reload with no running client.
extern const Error kErrNotStarted;

// How often a running discovery re-checks the permission and re-announces.
inline constexpr std::chrono::seconds kRefreshPeriod{120};

// The most services the table holds. Announcements of new instances beyond
// it are dropped (with one warning each time the table fills) until entries
// go away; updates of known entries still apply.
inline constexpr size_t kMaxServices = 256;

// What the service assembly and tests may replace.
struct ServiceDiscoveryOptions {
  // The time source of the refresh ticker.
  runtime::Clock clock = runtime::RealClock();
  // Where host name and interfaces come from.
  std::shared_ptr<const HostFacts> host = SystemHostFacts();
  // Makes a client; empty: NewZeroconfClient over `host`.
  ClientFactory new_client;
};

class ServiceDiscovery {
 public:
  // An empty table, no configuration, and the given (optional) policy.
  // Starts nothing; never blocks.
  explicit ServiceDiscovery(std::shared_ptr<permissions::Policy> policy,
                            ServiceDiscoveryOptions options = {});
  // Stops discovery (as Stop) and joins its refresh task (warning, then
  // waiting, when it does not end in time). Not from the browse callback.
  ~ServiceDiscovery();
  ServiceDiscovery(const ServiceDiscovery&) = delete;
  ServiceDiscovery& operator=(const ServiceDiscovery&) = delete;

  // Replaces the configuration (the overrides dropped when `port` is 0) and,
  // when a client ran or the refresh ticker was active, closes it and starts
  // again from the new one; returns the error of that start (the open's
  // error, such as kErrNoResponder). Blocks as described above.
  Status UpdateConfig(uint16_t port, std::optional<NameOverrides> overrides, bool measure_server,
                      BrowseTypes browse_types, Callback callback);
  // Starts from the current configuration unless a client is running: opens
  // a client (or defers while the policy disallows local-network activity)
  // and starts the refresh ticker where the configuration needs it. Fails
  // with the client's open error. Blocks as described above.
  Status Start();
  // Stops the refresh ticker, empties the table and closes the client (no
  // further browse event changes the table once it returns). Never fails;
  // a close error is logged. Blocks as described above; idempotent.
  void Stop();
  // Closes the client and starts again from the current configuration. The
  // table is kept: entries of instances that vanished meanwhile stay until
  // Stop or a deferred start empties it. Fails with the open's error.
  // Blocks as described above.
  Status Restart();
  // Asks a running client to re-announce and re-query, without waiting for
  // it (one request pending at most); kErrNotStarted when no client runs.
  // Waits only for a start or stop in progress.
  Status Reload();
  // Whether a client is running. Never blocks on the daemon.
  bool Started() const;
  // A copy of the current configuration. Never blocks on the daemon.
  ServiceDiscoveryConfiguration Config() const;
  // A copy of the table entries whose type belongs to a row of `mask`.
  // Never blocks on the daemon.
  ServiceTable GetLocalServices(BrowseTypes mask) const;

 private:
  // All *Locked members run with discovery_mu_ held for writing.
  Status StartClientLocked();
  Status InitClient();
  void CloseDetachedClient();
  void StartRefreshLocked();
  void StopRefreshLocked();
  // One tick of the refresh task started as `generation`.
  Status Refresh(uint64_t generation);
  void HandleBrowseEvent(const BrowseEvent& event);
  bool LocalNetworkDisallowed() const;

  const std::shared_ptr<permissions::Policy> permissions_;
  const runtime::Clock clock_;
  const std::shared_ptr<const HostFacts> host_;
  ClientFactory new_client_;

  std::mutex lifecycle_mu_;
  mutable std::shared_mutex discovery_mu_;
  std::unique_ptr<ZeroconfClient> client_;
  ServiceTable local_services_;
  ServiceDiscoveryConfiguration config_;
  std::optional<runtime::Ticker> refresh_ticker_;
  // Ends the current refresh task; its generation tells a tick of the
  // current ticker from a late tick of a stopped one (0: no ticker).
  runtime::CancelFunc ticker_done_;
  uint64_t ticker_generation_ = 0;
  uint64_t next_generation_ = 0;
  bool table_full_reported_ = false;
  // Whether the missing responder was reported since the last good open.
  std::atomic<bool> no_responder_reported_{false};

  // Owns the refresh tasks; declared last so that it stops first.
  async::TaskGroup tasks_;
};

// A ServiceDiscovery over the avahi daemon with the given (optional) policy.
std::unique_ptr<ServiceDiscovery> NewServiceDiscovery(
    std::shared_ptr<permissions::Policy> policy);

}  // namespace qel::discovery
