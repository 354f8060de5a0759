/*
 * Runs at most one current zeroconf client, as the configuration and the policy allow. Operations
 * that replace a client first detach and close the old one, then StartClientLocked chooses between
 * opening, deferring and staying off, and InitClient sets up and opens the new client. A ticker
 * task calls Refresh, which takes the same path when the wanted and the actual state differ.
 * Browse events enter through HandleBrowseEvent, which updates the table and hands a copy to the
 * callback.
 */
#include "platform/discovery/service_discovery.h"

#include <utility>

#include "foundation/log/log.h"
#include "foundation/runtime/select.h"
#include "foundation/value/value.h"

namespace qel::discovery {

const Error kErrNotStarted("service discovery is not started");

ServiceDiscovery::ServiceDiscovery(std::shared_ptr<permissions::Policy> policy,
                                   ServiceDiscoveryOptions options)
    : permissions_(std::move(policy)),
      clock_(std::move(options.clock)),
      host_(options.host ? std::move(options.host) : SystemHostFacts()),
      new_client_(std::move(options.new_client)),
      tasks_("discovery") {
  if (!new_client_) {
    // The factory holds its own reference to the host facts, so it does not depend on this
    // object's members.
    new_client_ = [host = host_] { return NewZeroconfClient(*host); };
  }
}

ServiceDiscovery::~ServiceDiscovery() {
  Stop();
  // No lock is held while waiting for the task, because a refresh in progress needs lifecycle_mu_
  // to finish.
  async::StopReport report = tasks_.Stop();
  if (!report.Ok()) {
    log::Warn("service discovery refresh did not stop in time",
              {{"tasks", static_cast<int64_t>(report.unfinished.size())}});
    // The refresh task uses this object: wait for it rather than free it.
    while (!tasks_.Wait(std::chrono::seconds(1))) {
    }
  }
}

// Without a policy nothing is disallowed. The policy is asked anew on each call, which is how
// Refresh notices a change.
bool ServiceDiscovery::LocalNetworkDisallowed() const {
  return permissions_ != nullptr && permissions_->Get().DisableLocalNetwork;
}

Status ServiceDiscovery::UpdateConfig(uint16_t port, std::optional<NameOverrides> overrides,
                                      bool measure_server, BrowseTypes browse_types,
                                      Callback callback) {
  std::lock_guard life(lifecycle_mu_);
  bool was_running = false;
  {
    std::unique_lock lock(discovery_mu_);
    // The ticker counts as running too: a deferred discovery, or one whose open failed under a
    // policy, has no client but must still start from the new configuration.
    was_running = client_ != nullptr || ticker_generation_ != 0;
    ServiceDiscoveryConfiguration config;
    config.PublishPort = port;
    if (port != 0) config.PublishOverrides = std::move(overrides);
    config.MeasureServer = measure_server;
    config.BrowseTypes = browse_types;
    config.BrowseCallback = std::move(callback);
    // The new configuration is in place before the old client closes, so events delivered during
    // that close already go to the new callback.
    config_ = std::move(config);
  }
  CloseDetachedClient();
  if (!was_running) return Ok();
  // discovery_mu_ was released for the close, but lifecycle_mu_ is still held, so no other start
  // can slip in between.
  std::unique_lock lock(discovery_mu_);
  return StartClientLocked();
}

Status ServiceDiscovery::Start() {
  std::lock_guard life(lifecycle_mu_);
  std::unique_lock lock(discovery_mu_);
  if (client_ != nullptr) return Ok();
  return StartClientLocked();
}

void ServiceDiscovery::Stop() {
  std::lock_guard life(lifecycle_mu_);
  {
    std::unique_lock lock(discovery_mu_);
    log::Info("service discovery close");
    // Ending the ticker first sets the generation to 0, so a refresh already waiting for
    // lifecycle_mu_ does nothing once it gets in.
    StopRefreshLocked();
    local_services_.clear();
    table_full_reported_ = false;
  }
  CloseDetachedClient();
}

Status ServiceDiscovery::Restart() {
  std::lock_guard life(lifecycle_mu_);
  CloseDetachedClient();
  std::unique_lock lock(discovery_mu_);
  return StartClientLocked();
}

Status ServiceDiscovery::Reload() {
  std::lock_guard life(lifecycle_mu_);
  // A shared lock is enough because client_ itself does not change, and it keeps the client from
  // being detached during the call.
  std::shared_lock lock(discovery_mu_);
  if (client_ == nullptr) return Unexpected(kErrNotStarted);
  log::Debug("service discovery reload");
  client_->Reload();
  return Ok();
}

bool ServiceDiscovery::Started() const {
  std::shared_lock lock(discovery_mu_);
  return client_ != nullptr;
}

ServiceDiscoveryConfiguration ServiceDiscovery::Config() const {
  std::shared_lock lock(discovery_mu_);
  return config_;
}

ServiceTable ServiceDiscovery::GetLocalServices(BrowseTypes mask) const {
  std::shared_lock lock(discovery_mu_);
  ServiceTable out;
  for (const auto& [key, service] : local_services_) {
    if (TypeInMask(service.Type, mask)) out.emplace(key, service);
  }
  return out;
}

Status ServiceDiscovery::StartClientLocked() {
  const bool enabled = config_.IsEnabled();
  // The ticker is needed to follow a policy or to re-announce. Browsing without a policy has
  // neither need, so it runs without one.
  if (enabled && (permissions_ != nullptr || config_.Publish())) {
    StartRefreshLocked();
  } else {
    StopRefreshLocked();
  }
  if (enabled && !LocalNetworkDisallowed()) {
    client_ = new_client_();
    if (client_ == nullptr) return Unexpected("service discovery: no zeroconf client");
    return InitClient();
  }
  if (enabled) log::Debug("service discovery deferred until local network activity is allowed");
  // Reached when discovery is off or deferred; the entries go because no client is left to keep
  // them current.
  local_services_.clear();
  table_full_reported_ = false;
  return Ok();
}

Status ServiceDiscovery::InitClient() {
  const bool publish = config_.Publish();
  const bool browse = config_.BrowseTypes != 0;
  std::vector<std::string> browse_list;
  // Publishing and browsing are set up before Open, while the caller holds discovery_mu_ for
  // writing, so an event arriving early waits until the start is over.
  if (publish) client_->Publish(Announcement(config_, *host_));
  if (browse) {
    browse_list = BrowseList(config_.BrowseTypes);
    client_->Browse([this](const BrowseEvent& event) { HandleBrowseEvent(event); }, browse_list);
  }
  Status st = client_->Open();
  if (!st) {
    // Dropping the client keeps a non-null client_ meaning an open one. With a policy the ticker
    // stays, and the next Refresh sees a client wanted but absent and tries again.
    client_.reset();
    if (permissions_ == nullptr) StopRefreshLocked();
  }
  log::Debug("zeroconf started", {{"publish", publish},
                                  {"browse", browse},
                                  {"browse_types", Value(browse_list)},
                                  st ? log::Attr("err", nullptr) : log::Attr("err", st.error())});
  if (st) {
    no_responder_reported_ = false;
  } else if (Is(st.error(), kErrNoResponder) && !no_responder_reported_.exchange(true)) {
    // Said once, at a level people see: without a responder the sensor
    // simply runs without discovery, and the refresh keeps retrying quietly.
    log::Warn("service discovery unavailable, continuing without it", {{"error", st.error()}});
  }
  return st;
}

// Moves the client out under the lock and closes it after releasing the lock. Callers hold
// lifecycle_mu_ but must not hold discovery_mu_, which is taken here and is not recursive.
void ServiceDiscovery::CloseDetachedClient() {
  std::unique_ptr<ZeroconfClient> client;
  {
    std::unique_lock lock(discovery_mu_);
    client = std::move(client_);
  }
  if (client == nullptr) return;
  if (Status st = client->Close(); !st) {
    log::Warn("error closing zeroconf client", {{"error", st.error()}});
  }
}

void ServiceDiscovery::StartRefreshLocked() {
  // A ticker that is already active is kept, so a restart does not begin a new period.
  if (ticker_generation_ != 0) return;
  runtime::Ticker ticker = clock_.NewTicker(kRefreshPeriod);
  runtime::Chan<runtime::WallTime> ticks = ticker.C();
  auto [done, cancel] = runtime::WithCancel(tasks_.Context());
  // Incrementing first makes the first generation 1, leaving 0 free to mean that there is no
  // ticker.
  const uint64_t generation = ++next_generation_;
  refresh_ticker_.emplace(std::move(ticker));
  ticker_done_ = std::move(cancel);
  ticker_generation_ = generation;
  tasks_.Run("discovery-refresh", [this, ticks, done = done, generation]() -> Status {
    for (;;) {
      bool ended = false;
      runtime::Select().Receive(ticks).Done(done, [&] { ended = true; }).Wait();
      if (ended) return Ok();
      // A failed refresh does not end the task; the loop waits for the next tick, and only
      // cancellation ends it.
      if (Status st = Refresh(generation); !st) {
        log::Debug("service discovery refresh skipped", {{"error", st.error()}});
      }
    }
  });
}

// Signals the task without joining it: callers hold lifecycle_mu_, which the task may be waiting
// for in Refresh, so a join here could deadlock. Calling it with no ticker does no harm.
void ServiceDiscovery::StopRefreshLocked() {
  if (refresh_ticker_) refresh_ticker_->Stop();
  refresh_ticker_.reset();
  if (ticker_done_) ticker_done_();
  ticker_done_ = nullptr;
  ticker_generation_ = 0;
}

Status ServiceDiscovery::Refresh(uint64_t generation) {
  std::lock_guard life(lifecycle_mu_);
  bool should_run = false;
  bool running = false;
  bool publishes = false;
  {
    std::shared_lock lock(discovery_mu_);
    // For example, a tick of generation 1 that waited while Stop ran finds ticker_generation_ 0
    // and returns, instead of starting discovery again.
    if (generation != ticker_generation_) return Ok();  // a late tick of a stopped ticker
    should_run = config_.IsEnabled() && !LocalNetworkDisallowed();
    running = client_ != nullptr;
    publishes = config_.Publish();
  }
  // Wanted but not running means the policy now allows it or an earlier open failed; running but
  // not wanted means the policy now forbids it. Both go through close and start, and the start
  // picks the outcome.
  if (should_run != running) {
    CloseDetachedClient();
    std::unique_lock lock(discovery_mu_);
    return StartClientLocked();
  }
  if (running && publishes) {
    std::shared_lock lock(discovery_mu_);
    if (client_ == nullptr) return Unexpected(kErrNotStarted);
    log::Debug("service discovery reload");
    client_->Reload();
  }
  return Ok();
}

// Takes only discovery_mu_: a thread closing the client holds lifecycle_mu_ while it waits for the
// client's loop, so taking that here would hold up the close.
void ServiceDiscovery::HandleBrowseEvent(const BrowseEvent& event) {
  const ServiceEntry& e = event.Entry;
  ServiceTable copy;
  Callback callback;
  size_t count = 0;
  bool report_full = false;
  {
    std::unique_lock lock(discovery_mu_);
    std::string key = ServiceKey(e.Instance, e.Type, e.Domain);
    if (event.Op == BrowseOp::kRemoved) {
      // Erasing an unknown key has no effect, so removing an instance that was dropped when the
      // table was full is harmless.
      local_services_.erase(key);
    } else if (local_services_.size() < kMaxServices || local_services_.contains(key)) {
      local_services_.insert_or_assign(std::move(key), ConvertService(e));
    } else if (!table_full_reported_) {
      table_full_reported_ = report_full = true;
    }
    // With 256 entries the first new instance sets the flag and later ones are dropped silently; a
    // removal down to 255 clears it, so the next overflow is reported again.
    if (local_services_.size() < kMaxServices) table_full_reported_ = false;
    count = local_services_.size();
    callback = config_.BrowseCallback;
    // The callback and the table are copied under one lock, so they belong to the same moment, and
    // the table copy is skipped when nobody listens.
    if (callback) copy = local_services_;
  }
  // Built only when wanted: a flood of announcements with large TXT data
  // would otherwise copy every string for nothing.
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug("zeroconf: ", {{"op", BrowseOpName(event.Op)},
                              {"name", e.Instance},
                              {"hostname", e.HostName},
                              {"text", Value(e.Text)},
                              {"svc_count", count}});
  }
  if (report_full) {
    log::Warn("zeroconf: service table full, ignoring new services",
              {{"max", kMaxServices}, {"name", e.Instance}, {"type", e.Type}});
  }
  if (callback) callback(copy);
}

std::unique_ptr<ServiceDiscovery> NewServiceDiscovery(std::shared_ptr<permissions::Policy> policy) {
  return std::make_unique<ServiceDiscovery>(std::move(policy));
}

}  // namespace qel::discovery
