// The zeroconf client over the avahi daemon, through avahi-client (D-Bus).
//
// avahi-client rather than avahi's dns_sd.h compatibility layer: the layer
// has no DNSServiceGetAddrInfo, so a browser could not learn the addresses
// of what it finds, and it cannot announce a host name of our own.
//
// Threading: Open sets everything up on the caller's thread, then starts the
// client's one loop task. From then on only the loop task touches avahi
// objects: it polls the D-Bus socket, turns browser and resolver callbacks
// into browse events, and hands them to the browse handler after each poll
// round with no avahi state in use. Other threads talk to the loop only
// through two flags and an eventfd that wakes its poll (Reload, Close, the
// group's cancellation).
//
// Lifetime: everything the loop uses (the avahi objects, the handler, the
// eventfd) lives in an AvahiLoop shared by the client and the loop task, and
// is freed by whichever lets go last. Close normally joins the loop and frees
// it; when the loop is held up in a slow browse handler, Close gives up after
// its deadline and the loop frees it once the handler returns.

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/async/task_group.h"
#include "foundation/log/log.h"
#include "platform/discovery/zeroconf_client.h"

namespace qel::discovery {

const Error kErrNoResponder("no mDNS responder reachable");

std::string_view BrowseOpName(BrowseOp op) {
  switch (op) {
    case BrowseOp::kAdded:
      return "added";
    case BrowseOp::kUpdated:
      return "updated";
    case BrowseOp::kRemoved:
      return "removed";
  }
  return "unknown";
}

namespace {

// A DNS label holds at most 63 bytes; longer instance names are cut at a
// UTF-8 character boundary so that the responder accepts them.
std::string FitLabel(std::string name) {
  constexpr size_t kMaxLabel = 63;
  if (name.size() <= kMaxLabel) return name;
  size_t n = kMaxLabel;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xc0) == 0x80) --n;
  name.resize(n);
  return name;
}

std::string AvahiText(int err) { return avahi_strerror(err); }

std::optional<IpAddress> FromAvahi(const AvahiAddress* a) {
  if (a == nullptr) return std::nullopt;
  IpAddress ip;
  if (a->proto == AVAHI_PROTO_INET) {
    std::memcpy(ip.bytes.data(), &a->data.ipv4.address, 4);
    return ip;
  }
  if (a->proto == AVAHI_PROTO_INET6) {
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), a->data.ipv6.address, 16);
    return ip;
  }
  return std::nullopt;
}

std::vector<std::string> TxtStrings(AvahiStringList* txt) {
  std::vector<std::string> out;
  for (AvahiStringList* l = txt; l != nullptr; l = avahi_string_list_get_next(l)) {
    out.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(l)),
                     avahi_string_list_get_size(l));
  }
  return out;
}

// What the loop task uses, and the loop itself. Shared by the client and the
// loop task; freed (with every avahi object) by the last of them.
class AvahiLoop {
 public:
  explicit AvahiLoop(ZeroconfOptions options) : options_(std::move(options)) {
    proto_ = options_.network == "udp4" ? AVAHI_PROTO_INET : AVAHI_PROTO_UNSPEC;
  }

  // The loop task has ended or never started.
  ~AvahiLoop() { FreeAll(); }
  AvahiLoop(const AvahiLoop&) = delete;
  AvahiLoop& operator=(const AvahiLoop&) = delete;

  void Browse(BrowseHandler handler, std::vector<std::string> types) {
    handler_ = std::move(handler);
    types_ = std::move(types);
  }

  void Publish(ServiceEntry service) { publish_ = std::move(service); }

  // Connects to the daemon on the caller's thread; the loop task starts
  // after it succeeds.
  Status Prepare() {
    if (poll_ != nullptr) return Unexpected("zeroconf client already opened");
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) return Unexpected(std::string("zeroconf: eventfd: ") + std::strerror(errno));
    poll_ = avahi_simple_poll_new();
    if (poll_ == nullptr) {
      FreeAll();
      return Unexpected("zeroconf: cannot make a poll loop");
    }
    avahi_simple_poll_set_func(poll_, &AvahiLoop::PollThunk, this);
    if (Status st = Connect(); !st) {
      FreeAll();
      return st;
    }
    return Ok();
  }

  // Any thread.
  void Reload() {
    if (reload_.exchange(true)) return;  // one pending request is enough
    Wake();
  }

  // Asks the loop to end after the handler call it may be in. Any thread.
  void Quit() {
    quit_ = true;
    Wake();
  }

  // The loop task's body: runs until Quit or the daemon's poll fails.
  Status Loop() {
    while (!quit_) {
      if (avahi_simple_poll_iterate(poll_, -1) != 0) break;
      if (reload_.exchange(false) && !quit_) DoReload();
      Deliver();
    }
    return Ok();
  }

 private:
  // One (interface, protocol) on which the browser reported an instance,
  // with the resolver that follows it there.
  struct Sighting {
    AvahiServiceResolver* resolver = nullptr;
    std::optional<IpAddress> addr;
  };
  using SightingKey = std::pair<AvahiIfIndex, AvahiProtocol>;
  struct Instance;
  // What a resolver callback needs to find its sighting again.
  struct ResolverTag {
    AvahiLoop* self;
    std::string key;
    SightingKey where;
  };
  struct Instance {
    ServiceEntry entry;
    bool announced = false;  // an "added" event went out
    std::map<SightingKey, Sighting> sightings;
    std::map<SightingKey, std::unique_ptr<ResolverTag>> tags;
  };

  // --- set-up and tear-down (Open's thread, or the loop task) ---

  Status Connect() {
    int err = 0;
    in_connect_ = true;
    client_ = avahi_client_new(avahi_simple_poll_get(poll_), AvahiClientFlags(0),
                               &AvahiLoop::ClientThunk, this, &err);
    in_connect_ = false;
    if (client_ == nullptr) {
      return Unexpected(Error(kErrNoResponder.Message() + " (avahi: " + AvahiText(err) + ")",
                              kErrNoResponder));
    }
    connected_ = true;
    if (avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) return SetUp();
    // The daemon is still registering its host name; SetUp runs from the
    // state callback once it is running.
    return Ok();
  }

  Status SetUp() {
    if (set_up_) return Ok();
    set_up_ = true;
    if (publish_) {
      if (Status st = Register(); !st) return st;
    }
    return StartBrowsers();
  }

  Status StartBrowsers() {
    for (const std::string& full : types_) {
      // "_qel._tcp.local": the type and the domain.
      std::string type = full;
      std::string domain = "local";
      if (full.ends_with(".local")) type = full.substr(0, full.size() - 6);
      AvahiServiceBrowser* b =
          avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, proto_, type.c_str(), domain.c_str(),
                                    AvahiLookupFlags(0), &AvahiLoop::BrowserThunk, this);
      if (b == nullptr) {
        return Unexpected("zeroconf: browse " + full + ": " +
                          AvahiText(avahi_client_errno(client_)));
      }
      browsers_.push_back(b);
    }
    return Ok();
  }

  void StopBrowsers() {
    for (AvahiServiceBrowser* b : browsers_) avahi_service_browser_free(b);
    browsers_.clear();
  }

  Status Register() {
    if (group_ == nullptr) {
      group_ = avahi_entry_group_new(client_, &AvahiLoop::GroupThunk, this);
      if (group_ == nullptr) {
        return Unexpected("zeroconf: publish: " + AvahiText(avahi_client_errno(client_)));
      }
    }
    if (instance_name_.empty()) instance_name_ = FitLabel(publish_->Instance);
    std::string host = publish_->HostName;
    if (!host.empty() && !host.ends_with(".local")) host += ".local";
    // avahi prepends to its lists and writes them out last first, so adding
    // in order puts the strings on the wire in order.
    AvahiStringList* txt = nullptr;
    for (const std::string& t : publish_->Text) {
      txt = avahi_string_list_add_arbitrary(txt, reinterpret_cast<const uint8_t*>(t.data()),
                                            t.size());
    }
    int rc = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
      rc = avahi_entry_group_add_service_strlst(
          group_, AVAHI_IF_UNSPEC, proto_, AvahiPublishFlags(0), instance_name_.c_str(),
          publish_->Type.c_str(), publish_->Domain.empty() ? nullptr : publish_->Domain.c_str(),
          host.empty() ? nullptr : host.c_str(), publish_->Port, txt);
      if (rc != AVAHI_ERR_COLLISION) break;
      NextName();
    }
    avahi_string_list_free(txt);
    if (rc < 0) return Unexpected("zeroconf: publish " + instance_name_ + ": " + AvahiText(rc));
    if (!host.empty()) AddHostAddresses(host);
    rc = avahi_entry_group_commit(group_);
    if (rc < 0) return Unexpected("zeroconf: publish " + instance_name_ + ": " + AvahiText(rc));
    return Ok();
  }

  // Announces a host name of our own with the interfaces' addresses, unless
  // it is the daemon's own name (which the daemon announces already).
  void AddHostAddresses(const std::string& host) {
    const char* own = avahi_client_get_host_name_fqdn(client_);
    if (own != nullptr && host == own) return;
    for (const HostInterface& iface : options_.interfaces) {
      if (!iface.up || iface.loopback || !iface.multicast) continue;
      for (const IpAddress& ip : iface.addrs) {
        if (ip.v6 && proto_ == AVAHI_PROTO_INET) continue;
        AvahiAddress a{};
        if (ip.Is4()) {
          a.proto = AVAHI_PROTO_INET;
          std::memcpy(&a.data.ipv4.address, ip.v6 ? ip.bytes.data() + 12 : ip.bytes.data(), 4);
        } else {
          a.proto = AVAHI_PROTO_INET6;
          std::memcpy(a.data.ipv6.address, ip.bytes.data(), 16);
        }
        int rc = avahi_entry_group_add_address(group_, AvahiIfIndex(iface.index), a.proto,
                                               AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &a);
        if (rc < 0) {
          log::Debug("zeroconf: cannot announce host address",
                     {{"host", host}, {"addr", ip.String()}, {"error", AvahiText(rc)}});
        }
      }
    }
  }

  void NextName() {
    char* alt = avahi_alternative_service_name(instance_name_.c_str());
    instance_name_ = FitLabel(alt != nullptr ? alt : instance_name_ + " #2");
    avahi_free(alt);
  }

  void FreeInstances() {
    for (auto& [key, inst] : instances_) {
      for (auto& [where, s] : inst.sightings) {
        if (s.resolver != nullptr) avahi_service_resolver_free(s.resolver);
      }
    }
    instances_.clear();
  }

  // Frees every avahi object; the loop task is not running.
  void FreeAll() {
    FreeInstances();
    StopBrowsers();
    if (group_ != nullptr) avahi_entry_group_free(group_);
    group_ = nullptr;
    if (client_ != nullptr) avahi_client_free(client_);
    client_ = nullptr;
    connected_ = false;
    set_up_ = false;
    if (poll_ != nullptr) avahi_simple_poll_free(poll_);
    poll_ = nullptr;
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
  }

  // --- the loop task ---

  void Deliver() {
    std::vector<BrowseEvent> events;
    events.swap(pending_);
    if (!handler_) return;
    for (const BrowseEvent& e : events) {
      if (quit_) return;
      handler_(e);
    }
  }

  // Re-query: new browsers make the daemon ask again (instances already
  // followed keep their resolvers). Re-announce: the daemon keeps announcing
  // a registered group on its own, so only a group that failed or collided is
  // registered again; a lost daemon connection is made again from scratch.
  void DoReload() {
    if (!connected_) {
      FreeInstances();
      StopBrowsers();
      group_ = nullptr;  // freed with the old client
      if (client_ != nullptr) avahi_client_free(client_);
      client_ = nullptr;
      set_up_ = false;
      if (Status st = Connect(); !st) {
        log::Debug("zeroconf: reconnect failed", {{"error", st.error()}});
      } else if (Status st2 = SetUp(); !st2) {
        log::Warn("zeroconf: set-up after reconnect failed", {{"error", st2.error()}});
      }
      return;
    }
    if (!set_up_) return;
    StopBrowsers();
    if (Status st = StartBrowsers(); !st) log::Warn("zeroconf: re-query failed", {{"error", st.error()}});
    if (publish_ && group_ != nullptr) {
      int state = avahi_entry_group_get_state(group_);
      if (state == AVAHI_ENTRY_GROUP_FAILURE || state == AVAHI_ENTRY_GROUP_COLLISION ||
          state == AVAHI_ENTRY_GROUP_UNCOMMITED) {
        avahi_entry_group_reset(group_);
        collisions_ = 0;
        if (Status st = Register(); !st) log::Warn("zeroconf: re-announce failed", {{"error", st.error()}});
      }
    }
  }

  int Poll(struct pollfd* ufds, unsigned nfds, int timeout) {
    fds_.assign(ufds, ufds + nfds);
    fds_.push_back(pollfd{wake_fd_, POLLIN, 0});
    int r = ::poll(fds_.data(), fds_.size(), quit_ ? 0 : timeout);
    if (r < 0) return r;
    if (fds_.back().revents & POLLIN) {
      uint64_t drained = 0;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &drained, sizeof(drained));
      --r;
    }
    for (unsigned i = 0; i < nfds; ++i) ufds[i].revents = fds_[i].revents;
    return r;
  }

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  }

  // --- avahi callbacks (Open's thread before the loop starts, then the loop) ---

  void OnClientState(AvahiClient* c, AvahiClientState state) {
    if (client_ == nullptr) client_ = c;  // the first call comes from inside avahi_client_new
    if (in_connect_) return;              // Connect looks at the state itself
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        if (!set_up_) {
          if (Status st = SetUp(); !st) log::Warn("zeroconf: set-up failed", {{"error", st.error()}});
        } else if (publish_ && group_ != nullptr && avahi_entry_group_is_empty(group_)) {
          if (Status st = Register(); !st) {
            log::Warn("zeroconf: re-announce failed", {{"error", st.error()}});
          }
        }
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is (re)establishing its own host name; our records are
        // withdrawn meanwhile and registered again once it runs.
        if (group_ != nullptr) avahi_entry_group_reset(group_);
        break;
      case AVAHI_CLIENT_FAILURE:
        if (connected_) {
          log::Warn("zeroconf: lost the mDNS responder",
                    {{"error", AvahiText(avahi_client_errno(c))}});
        }
        connected_ = false;
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  void OnGroupState(AvahiEntryGroup* g, AvahiEntryGroupState state) {
    if (group_ == nullptr) group_ = g;
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) collisions_ = 0;
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      // Another host holds the name: announce under the next one. A host
      // name of our own that someone else holds collides under every
      // instance name, so renaming gives up after a while.
      if (++collisions_ > kMaxCollisions) {
        log::Warn("zeroconf: announcement keeps colliding, giving up",
                  {{"name", instance_name_}, {"host", publish_ ? publish_->HostName : ""}});
        avahi_entry_group_reset(g);
        return;
      }
      const std::string old = instance_name_;
      NextName();
      log::Info("zeroconf: instance name taken, renaming", {{"old", old}, {"new", instance_name_}});
      avahi_entry_group_reset(g);
      if (Status st = Register(); !st) log::Warn("zeroconf: re-announce failed", {{"error", st.error()}});
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      log::Warn("zeroconf: announcement failed",
                {{"error", AvahiText(avahi_client_errno(avahi_entry_group_get_client(g)))}});
    }
  }

  void OnBrowse(AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event, const char* name,
                const char* type, const char* domain) {
    if (event == AVAHI_BROWSER_FAILURE) {
      log::Warn("zeroconf: browse failed", {{"error", AvahiText(avahi_client_errno(client_))}});
      return;
    }
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
    if (name == nullptr || type == nullptr || domain == nullptr) return;
    std::string key = ServiceKey(name, type, domain);
    SightingKey where{iface, proto};
    auto it = instances_.find(key);
    if (event == AVAHI_BROWSER_NEW) {
      if (it == instances_.end()) {
        if (instances_.size() >= options_.max_instances) {
          if (!full_reported_) {
            full_reported_ = true;
            log::Warn("zeroconf: too many services, ignoring new ones",
                      {{"max", options_.max_instances}});
          }
          return;
        }
        it = instances_.emplace(key, Instance{}).first;
        it->second.entry.Instance = name;
        it->second.entry.Type = type;
        it->second.entry.Domain = domain;
      }
      Instance& inst = it->second;
      if (inst.sightings.contains(where)) return;
      auto tag = std::make_unique<ResolverTag>(ResolverTag{this, key, where});
      AvahiServiceResolver* r = avahi_service_resolver_new(
          client_, iface, proto, name, type, domain, proto_, AvahiLookupFlags(0),
          &AvahiLoop::ResolverThunk, tag.get());
      if (r == nullptr) {
        log::Debug("zeroconf: cannot resolve",
                   {{"name", std::string(name)}, {"error", AvahiText(avahi_client_errno(client_))}});
        if (inst.sightings.empty()) instances_.erase(it);
        return;
      }
      inst.sightings[where].resolver = r;
      inst.tags[where] = std::move(tag);
      return;
    }
    // Removed on this interface and protocol.
    if (it == instances_.end()) return;
    Instance& inst = it->second;
    auto s = inst.sightings.find(where);
    if (s == inst.sightings.end()) return;
    if (s->second.resolver != nullptr) avahi_service_resolver_free(s->second.resolver);
    inst.sightings.erase(s);
    inst.tags.erase(where);
    if (inst.sightings.empty()) {
      if (inst.announced) pending_.push_back(BrowseEvent{BrowseOp::kRemoved, inst.entry});
      instances_.erase(it);
      if (instances_.size() < options_.max_instances) full_reported_ = false;
      return;
    }
    if (inst.announced && MergeAddrs(inst)) {
      pending_.push_back(BrowseEvent{BrowseOp::kUpdated, inst.entry});
    }
  }

  void OnResolved(ResolverTag* tag, AvahiResolverEvent event, const char* host,
                  const AvahiAddress* addr, uint16_t port, AvahiStringList* txt) {
    auto it = instances_.find(tag->key);
    if (it == instances_.end()) return;
    Instance& inst = it->second;
    auto s = inst.sightings.find(tag->where);
    if (s == inst.sightings.end()) return;
    if (event != AVAHI_RESOLVER_FOUND) {
      // Not answered in time; the browser still lists it, so keep the
      // sighting until the browser removes it.
      return;
    }
    s->second.addr = FromAvahi(addr);
    ServiceEntry before = inst.entry;
    inst.entry.HostName = host != nullptr ? host : "";
    inst.entry.Port = port;
    inst.entry.Text = TxtStrings(txt);
    MergeAddrs(inst);
    if (!inst.announced) {
      inst.announced = true;
      pending_.push_back(BrowseEvent{BrowseOp::kAdded, inst.entry});
    } else if (!SameEntry(before, inst.entry)) {
      pending_.push_back(BrowseEvent{BrowseOp::kUpdated, inst.entry});
    }
  }

  // The instance's addresses, one per sighting that resolved, without
  // repeats. True when they changed.
  static bool MergeAddrs(Instance& inst) {
    std::vector<IpAddress> addrs;
    for (const auto& [where, s] : inst.sightings) {
      if (s.addr && std::find(addrs.begin(), addrs.end(), *s.addr) == addrs.end()) {
        addrs.push_back(*s.addr);
      }
    }
    if (addrs == inst.entry.Addrs) return false;
    inst.entry.Addrs = std::move(addrs);
    return true;
  }

  static bool SameEntry(const ServiceEntry& a, const ServiceEntry& b) {
    return std::tie(a.HostName, a.Port, a.Text, a.Addrs) ==
           std::tie(b.HostName, b.Port, b.Text, b.Addrs);
  }

  // --- C trampolines ---

  static int PollThunk(struct pollfd* ufds, unsigned nfds, int timeout, void* self) {
    return static_cast<AvahiLoop*>(self)->Poll(ufds, nfds, timeout);
  }
  static void ClientThunk(AvahiClient* c, AvahiClientState state, void* self) {
    static_cast<AvahiLoop*>(self)->OnClientState(c, state);
  }
  static void GroupThunk(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
    static_cast<AvahiLoop*>(self)->OnGroupState(g, state);
  }
  static void BrowserThunk(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto,
                           AvahiBrowserEvent event, const char* name, const char* type,
                           const char* domain, AvahiLookupResultFlags, void* self) {
    static_cast<AvahiLoop*>(self)->OnBrowse(iface, proto, event, name, type, domain);
  }
  static void ResolverThunk(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol,
                            AvahiResolverEvent event, const char*, const char*, const char*,
                            const char* host, const AvahiAddress* addr, uint16_t port,
                            AvahiStringList* txt, AvahiLookupResultFlags, void* tag) {
    auto* t = static_cast<ResolverTag*>(tag);
    t->self->OnResolved(t, event, host, addr, port, txt);
  }

  const ZeroconfOptions options_;
  AvahiProtocol proto_;
  BrowseHandler handler_;
  std::vector<std::string> types_;
  std::optional<ServiceEntry> publish_;
  std::string instance_name_;

  // Owned by Open's thread until the loop starts, then by the loop task,
  // then by Close's thread once the loop has ended.
  AvahiSimplePoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  std::vector<AvahiServiceBrowser*> browsers_;
  std::map<std::string, Instance> instances_;
  std::vector<BrowseEvent> pending_;
  std::vector<pollfd> fds_;
  bool connected_ = false;
  bool set_up_ = false;
  bool full_reported_ = false;
  bool in_connect_ = false;
  static constexpr int kMaxCollisions = 8;
  int collisions_ = 0;

  // Shared with other threads.
  int wake_fd_ = -1;
  std::atomic<bool> quit_{false};
  std::atomic<bool> reload_{false};
};

class AvahiZeroconfClient final : public ZeroconfClient {
 public:
  explicit AvahiZeroconfClient(ZeroconfOptions options)
      : close_deadline_(options.close_deadline),
        loop_(std::make_shared<AvahiLoop>(std::move(options))) {}

  ~AvahiZeroconfClient() override { (void)Close(); }

  void Browse(BrowseHandler handler, std::vector<std::string> types) override {
    if (loop_) loop_->Browse(std::move(handler), std::move(types));
  }

  void Publish(ServiceEntry service) override {
    if (loop_) loop_->Publish(std::move(service));
  }

  Status Open() override {
    if (!loop_) return Unexpected("zeroconf client closed");
    if (tasks_) return Unexpected("zeroconf client already opened");
    if (Status st = loop_->Prepare(); !st) return st;
    tasks_ = std::make_unique<async::TaskGroup>("zeroconf");
    std::weak_ptr<AvahiLoop> weak = loop_;
    wake_registration_ = tasks_->Context().OnDone([weak] {
      if (auto loop = weak.lock()) loop->Quit();
    });
    tasks_->Run("zeroconf-loop", [loop = loop_]() mutable -> Status {
      // Held only while the loop runs: when Close has given up on it, the
      // avahi objects are freed here, once the handler has returned.
      std::shared_ptr<AvahiLoop> held = std::move(loop);
      return held->Loop();
    });
    return Ok();
  }

  void Reload() override {
    if (loop_ && tasks_) loop_->Reload();
  }

  Status Close() override {
    if (!tasks_) {
      loop_.reset();
      return Ok();
    }
    loop_->Quit();
    async::StopReport report = tasks_->Stop(close_deadline_);
    wake_registration_ = {};
    tasks_.reset();
    loop_.reset();
    if (!report.Ok()) {
      // Not waited for: the handler may be waiting for our caller (a browse
      // callback that calls back into discovery). The loop delivers nothing
      // more and frees the client itself once the handler returns.
      return Unexpected(
          "zeroconf: client loop did not stop (busy in the browse handler; the client is freed "
          "when it returns)");
    }
    return Ok();
  }

 private:
  const std::chrono::nanoseconds close_deadline_;
  std::shared_ptr<AvahiLoop> loop_;  // none once closed
  std::unique_ptr<async::TaskGroup> tasks_;
  runtime::CallbackRegistration wake_registration_;
};

}  // namespace

std::unique_ptr<ZeroconfClient> NewAvahiClient(ZeroconfOptions options) {
  return std::make_unique<AvahiZeroconfClient>(std::move(options));
}

}  // namespace qel::discovery
