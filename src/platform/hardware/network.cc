/*
 * Reports the device's network interfaces, picks the active one and tells a listener when it
 * changes. Interfaces come from InterfaceSource, are enumerated, and are then enriched with
 * adapter facts from NativeProbes through the add_extra_info hook; Wi-Fi measurements go straight
 * to the configured WifiSource. Listening runs two tasks: one turns system events into kicks, the
 * other polls ActiveNetworkInterface and debounces what it sees. mu_ guards the listening, pinning
 * and fallback state, hw_mu_ the adapter cache, and neither is held while a probe runs.
 */
#include "platform/hardware/network.h"

#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "foundation/debouncer/debounced_value.h"
#include "foundation/json/json.h"
#include "foundation/log/log.h"
#include "foundation/runtime/select.h"
#include "platform/hardware/interface_list.h"
#include "platform/hardware/interface_source.h"
#include "platform/hardware/native_probes.h"
#include "foundation/async/task_group.h"

namespace qel::hardware {

const Error kAlreadyListeningNetwork("already listening for network changes");

namespace {

// Indexed by the numeric value of InterfaceType in String, so the order must follow that enum;
// entry 0 also serves values out of range.
constexpr std::array<std::string_view, 7> kInterfaceTypeTexts = {
    "Unknown", "None", "Bluetooth", "Cellular", "Ethernet", "VPN", "WiFi"};

constexpr std::chrono::seconds kNetworkPollPeriod{2};
// After a netlink event, the next poll waits this long for the burst of
// link, address and route messages to settle; a candidate seen by that poll
// is confirmed by a second poll after the same pause.
constexpr std::chrono::milliseconds kSettlePeriod{500};
constexpr std::chrono::seconds kBackupProbeReuse{300};
constexpr int kBackupProbeMaxFailures = 3;

// The adapter document of GetInterfaceInfo.
struct InterfaceInfoDoc {
  std::string InterfaceType;
  std::string InterfaceName;
  std::string SSID;
  bool IsUp = false;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("interfaceType", &InterfaceInfoDoc::InterfaceType),
      json::Field("interfaceName", &InterfaceInfoDoc::InterfaceName),
      json::Field("ssid", &InterfaceInfoDoc::SSID),
      json::Field("isUp", &InterfaceInfoDoc::IsUp),
  };
};

// The adapter document of GetNICHardwareInfo.
struct NicHardwareInfo {
  std::string ModelName;
  std::string ModelID;
  std::string Driver;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("modelName", &NicHardwareInfo::ModelName),
      json::Field("modelId", &NicHardwareInfo::ModelID),
      json::Field("driver", &NicHardwareInfo::Driver),
  };
};

// Succeeds with empty results instead of failing, so NativeNetwork can forward Wi-Fi calls without
// testing for a source.
class NoWifiSource final : public WifiSource {
 public:
  Expected<WifiSignalMeasurements> GetWifiSignalMeasurements(const runtime::Context&,
                                                             const std::string&) override {
    return WifiSignalMeasurements{};
  }
  Expected<std::vector<AccessPoint>> GetNearbyAccessPoints(const runtime::Context&,
                                                           const std::string&) override {
    return std::vector<AccessPoint>{};
  }
  bool IsNetworkMeasurementSupported() override { return false; }
  bool IsNearbyAPMeasurementSupported() override { return false; }
};

// This platform has no shell probe for the Wi-Fi name: not a failure worth
// an error line per facet, told once at debug level.
const Error kNoBackupProbe("no shell Wi-Fi name probe on this platform");

// Fails with one fixed error that WifiNameFallback recognises, which lets it stop asking after the
// first try.
Status NoBackupProbe(NetworkInterface&) { return Unexpected(kNoBackupProbe); }

// Runs after the adapter facts are filled in, since it depends on Type and SSID. Other interfaces
// keep the display name they already have.
void SetDisplayName(NetworkInterface& n) {
  if (n.Type == InterfaceTypeWiFi && !n.SSID.empty()) n.DisplayName = n.SSID;
}

class NativeNetwork final : public Network {
 public:
  NativeNetwork(std::shared_ptr<InterfaceSource> interfaces, std::shared_ptr<NativeProbes> probes,
                NetworkOptions options)
      : interfaces_(std::move(interfaces)), probes_(std::move(probes)), options_(std::move(options)) {
    // The three defaults let later code call these options without checking them. The
    // add_extra_info default captures this, so it must not be used beyond the life of the facet.
    if (!options_.wifi) options_.wifi = NoWifi();
    if (!options_.backup_wifi_probe) options_.backup_wifi_probe = NoBackupProbe;
    if (!options_.add_extra_info) {
      options_.add_extra_info = [this](NetworkInterface& n) { return AddNativeExtraInfo(n); };
    }
  }

  // Cancelling the listening first lets both tasks finish, then the group is stopped. If a task
  // overruns, the destructor keeps waiting without a limit, because the tasks use members that
  // would otherwise be destroyed under them.
  ~NativeNetwork() override {
    StopListeningNetworkChanges();
    async::StopReport report = group_.Stop();
    if (!report.Ok()) {
      log::Warn("network change poller did not stop in time",
                {{"tasks", static_cast<int64_t>(report.unfinished.size())}});
      // The poller uses this facet: wait for it rather than free it.
      while (!group_.Wait(std::chrono::seconds(1))) {
      }
    }
  }

  // Takes a pinned interface if one is set, otherwise the first active one, with the default route
  // as a hint. Finding none is a success of type None, not an error. The pin is copied under the
  // lock, which is released before the slower system calls.
  Expected<NetworkInterface> ActiveNetworkInterface() override {
    std::string pinned;
    {
      std::shared_lock lock(mu_);
      pinned = pinned_;
    }
    auto list = Enumerate();
    if (!list) return Unexpected(list.error());
    if (!pinned.empty()) {
      for (const auto& n : *list) {
        if (n.Name != pinned) continue;
        // A pinned interface without an address gives None; another interface is not chosen in its
        // place. The pinned path also skips the name fallback and does not update last_active_.
        if (n.LocalIP.empty()) break;
        NetworkInterface copy = n;
        if (auto st = options_.add_extra_info(copy); !st) return Unexpected(st.error());
        SetDisplayName(copy);
        return copy;
      }
      return NoneInterface();
    }
    const NetworkInterface* first = FirstActiveInterface(*list, interfaces_->DefaultRouteInterface());
    if (first == nullptr) return NoneInterface();
    NetworkInterface active = *first;
    if (auto st = options_.add_extra_info(active); !st) return Unexpected(st.error());
    // Only a nameless interface that is, or might be, Wi-Fi is worth the backup probe.
    if (active.SSID.empty() && (active.Type == InterfaceTypeUnknown || active.Type == InterfaceTypeWiFi)) {
      WifiNameFallback(active);
    }
    SetDisplayName(active);
    std::unique_lock lock(mu_);
    // Stored after the fallback, so it holds the type and name that WifiNameFallback may reuse on
    // the next call.
    last_active_ = active;
    return active;
  }

  Expected<std::vector<AccessPoint>> GetNearbyAccessPoints(const runtime::Context& ctx,
                                                           const std::string& iface) override {
    return options_.wifi->GetNearbyAccessPoints(ctx, iface);
  }
  Expected<WifiSignalMeasurements> GetWifiSignalMeasurements(const runtime::Context& ctx,
                                                             const std::string& iface) override {
    return options_.wifi->GetWifiSignalMeasurements(ctx, iface);
  }
  bool IsNearbyAPMeasurementSupported() override {
    return options_.wifi->IsNearbyAPMeasurementSupported();
  }
  bool IsNetworkMeasurementSupported() override {
    return options_.wifi->IsNetworkMeasurementSupported();
  }

  // Allows one listening at a time. The channel ends in one of two ways:
  // StopListeningNetworkChanges closes it, or the poller does so when ctx is done. Both clear ch_,
  // after which a new listening can start.
  Expected<runtime::Chan<NetworkInterface>> ListenNetworkChanges(const runtime::Context& ctx) override {
    std::unique_lock lock(mu_);
    if (ch_) return Unexpected(kAlreadyListeningNetwork);
    runtime::Chan<NetworkInterface> ch;
    ch_ = ch;
    // Derived from the caller's context, so the tasks end when either the caller cancels or
    // stop_poller_ is run.
    auto [listen_ctx, cancel] = runtime::WithCancel(ctx);
    stop_poller_ = cancel;
    // Capacity 1: a burst of events leaves one kick for the poller.
    runtime::Chan<int> kicks(1);
    group_.Run("network-events", [this, listen_ctx, kicks]() -> Status {
      auto st = interfaces_->WatchChanges(listen_ctx, [kicks] { kicks.TrySend(1); });
      // Losing the events is not treated as a task failure: the poller still works from its timer,
      // only slower to notice.
      if (!st) log::Debug("network change events unavailable, polling", {{"error", st.error()}});
      return Ok();
    });
    group_.Run("network-changes", [this, listen_ctx, ch, kicks]() -> Status {
      Poll(listen_ctx, ch, kicks);
      return Ok();
    });
    return ch;
  }

  // Changes accepted while muted are dropped, not saved up: Poll goes on updating its debounced
  // value, so unmuting does not replay them.
  void MuteNetworkChanges() override {
    std::unique_lock lock(mu_);
    muted_ = true;
  }
  void UnmuteNetworkChanges() override {
    std::unique_lock lock(mu_);
    muted_ = false;
  }

  // All or nothing: if the facts of one adapter fail, the whole call fails. The backup Wi-Fi name
  // probe is not used here.
  Expected<std::vector<NetworkInterface>> NetworkInterfaces() override {
    auto list = Enumerate();
    if (!list) return list;
    for (auto& n : *list) {
      if (auto st = options_.add_extra_info(n); !st) return Unexpected(st.error());
    }
    for (auto& n : *list) SetDisplayName(n);
    return list;
  }

  Expected<std::vector<SystemInterface>> SystemInterfaces() override { return interfaces_->List(); }

  void PinInterface(const std::string& name) override {
    std::unique_lock lock(mu_);
    pinned_ = name;
  }
  std::string PinnedInterface() override {
    std::shared_lock lock(mu_);
    return pinned_;
  }

  // Does nothing when nobody listens. The channel is closed at once, without waiting for the tasks
  // to end.
  void StopListeningNetworkChanges() override {
    runtime::CancelFunc stop;
    {
      std::unique_lock lock(mu_);
      if (ch_) {
        ch_->Close();
        ch_.reset();
      }
      stop = std::move(stop_poller_);
      stop_poller_ = nullptr;
    }
    // Run after mu_ is released, because the poller it wakes takes mu_ on its way out.
    if (stop) stop();
  }

 private:
  static NetworkInterface NoneInterface() {
    NetworkInterface n;
    n.Type = InterfaceTypeNone;
    return n;
  }

  Expected<std::vector<NetworkInterface>> Enumerate() {
    auto system = interfaces_->List();
    if (!system) {
      std::string line = "Error: " + system.error().Message() + "\n";
      // The failure is printed to stdout as well as returned; the flush makes the line appear even
      // when stdout is buffered.
      std::fputs(line.c_str(), stdout);
      std::fflush(stdout);
      return Unexpected(system.error());
    }
    return EnumerateInterfaces(*system);
  }

  // Reuses the last answer for the same address for up to 300 seconds; the
  // probe is given up after three failures in a row.
  void WifiNameFallback(NetworkInterface& active) {
    // Works on copies taken under a shared lock, so readers of the facet are not held up while the
    // probe runs.
    NetworkInterface last;
    std::optional<runtime::WallTime> last_check;
    int failures = 0;
    {
      std::shared_lock lock(mu_);
      last = last_active_;
      last_check = last_backup_check_;
      failures = backup_failures_;
    }
    auto now = options_.clock.Now();
    // The time is recorded after failures too, so with an unchanged address a failed probe is not
    // repeated at once. After a check at second 0, a call at 300 still reuses the stored answer
    // and one at 301 probes again.
    if (last_check && active.LocalIP == last.LocalIP && now - *last_check <= kBackupProbeReuse) {
      active.Type = last.Type;
      active.SSID = last.SSID;
      return;
    }
    // The count is reset only by a successful probe, and none runs past this point, so giving up
    // lasts as long as the facet.
    if (failures >= kBackupProbeMaxFailures) return;
    auto st = options_.backup_wifi_probe(active);
    std::unique_lock lock(mu_);
    if (!st && Is(st.error(), kNoBackupProbe)) {
      // Nothing to retry: never asked again, and said once.
      if (backup_failures_ < kBackupProbeMaxFailures) {
        log::Debug("no backup wifi info on this platform", {{"error", st.error()}});
      }
      // Jumps straight to the limit, so the test above ends later calls before the probe.
      backup_failures_ = kBackupProbeMaxFailures;
    } else if (!st) {
      log::Error("Error getting backup wifi info: ",
                 {{"error", st.error()}, {"fail count", backup_failures_}});
      ++backup_failures_;
    } else {
      backup_failures_ = 0;
    }
    last_backup_check_ = now;
  }

  // The adapter facts: type and Wi-Fi name on every call, model and driver
  // once per name and MAC address.
  Status AddNativeExtraInfo(NetworkInterface& n) {
    // Without a document the type and name set by the enumeration stay; an unreadable document is
    // an error.
    if (auto doc = probes_->GetInterfaceInfo(n.Name.c_str())) {
      InterfaceInfoDoc info;
      if (auto st = json::Unmarshal(*doc, info); !st) {
        return Unexpected("Could not parse interface info: " + st.error().Message());
      }
      n.Type = ConvertInterfaceType(info.InterfaceType);
      n.SSID = info.SSID;
    }
    // The MAC address is part of the key so that a different adapter appearing under the same name
    // is looked up afresh.
    std::string key = n.Name + "|" + n.MACAddress;
    std::optional<NicHardwareInfo> hw;
    {
      std::lock_guard lock(hw_mu_);
      if (auto it = hw_cache_.find(key); it != hw_cache_.end()) hw = it->second;
    }
    if (!hw) {
      // An adapter without a document is cached as empty fields, so it is not probed again. A
      // parse error returns before the cache is written, so the next call retries. Two threads may
      // both miss and probe; the later result replaces the earlier.
      hw.emplace();
      if (auto doc = probes_->GetNICHardwareInfo(n.Name.c_str())) {
        if (auto st = json::Unmarshal(*doc, *hw); !st) {
          return Unexpected("Could not parse NIC hardware info: " + st.error().Message());
        }
      }
      std::lock_guard lock(hw_mu_);
      hw_cache_[key] = *hw;
    }
    n.ModelName = hw->ModelName;
    n.ModelID = hw->ModelID;
    n.Driver = hw->Driver;
    return Ok();
  }

  // One listening's poller: polls every 2 seconds, sooner after a change
  // event, and offers each change of the debounced active interface.
  void Poll(const runtime::Context& ctx, const runtime::Chan<NetworkInterface>& ch,
            const runtime::Chan<int>& kicks) {
    debouncer::DebouncedValue<NetworkInterface> value(NetworkInterface{}, options_.clock);
    // A new reading must be seen twice before it counts as a change, which filters out a brief
    // flicker between adapters.
    value.WithCount(2);
    auto timer = options_.clock.NewTimer(kNetworkPollPeriod);
    bool settling = false;
    for (;;) {
      enum { kTick, kKick, kDone } what = kDone;
      runtime::Select()
          .Receive(timer.C(), [&](auto) { what = kTick; })
          .Receive(kicks, [&](auto) { what = kKick; })
          .Done(ctx, [&] { what = kDone; })
          .Wait();
      if (what == kDone) break;
      if (what == kKick) {
        // Only the first kick of a burst sets the timer, so a steady stream of events cannot keep
        // postponing the poll: kicks at 0 and 400 ms lead to a poll at 500 ms.
        if (!settling) timer.Reset(kSettlePeriod);
        settling = true;
        continue;
      }
      bool after_event = settling;
      // Cleared before the poll, so a kick that arrives during it starts a new pause.
      settling = false;
      auto active = ActiveNetworkInterface();
      if (!active) {
        log::Error("Error getting active network interface: ", {{"error", active.error()}});
        timer.Reset(kNetworkPollPeriod);
        // A failed reading does not reach the debouncer, so it neither confirms nor cancels a
        // candidate.
        continue;
      }
      bool changed = value.Update(*active);
      if (changed) {
        std::unique_lock lock(mu_);
        // Offered under the lock so that a close cannot overlap the offer.
        if (!muted_ && ch_ && *ch_ == ch) ch.TrySend(value.Value());
      }
      // True when this reading differs from the accepted value but is not confirmed yet. After an
      // event at 0 ms, the poll at 500 ms sees the new state and the one at 1000 ms accepts it;
      // without an event, confirmation takes another 2 seconds.
      bool pending = !changed && !(*active == value.Value());
      if (after_event && pending) {
        // Keeps further kicks from resetting the timer and lets the next poll count as following
        // an event.
        settling = true;
        timer.Reset(kSettlePeriod);
      } else {
        timer.Reset(kNetworkPollPeriod);
      }
    }
    timer.Stop();
    std::unique_lock lock(mu_);
    // Reached with ch_ still set when the caller's context ended: closing tells the listener, and
    // clearing permits a new listening. After an explicit stop, ch_ is empty or belongs to a later
    // listening and is left alone.
    if (ch_ && *ch_ == ch) {
      ch_->Close();
      ch_.reset();
      stop_poller_ = nullptr;
    }
  }

  std::shared_ptr<InterfaceSource> interfaces_;
  std::shared_ptr<NativeProbes> probes_;
  NetworkOptions options_;

  std::shared_mutex mu_;  // guards everything below up to hw_mu_
  std::optional<runtime::Chan<NetworkInterface>> ch_;
  runtime::CancelFunc stop_poller_;
  NetworkInterface last_active_;
  std::optional<runtime::WallTime> last_backup_check_;
  int backup_failures_ = 0;
  bool muted_ = false;
  std::string pinned_;

  std::mutex hw_mu_;
  // Keyed by name and MAC address; entries stay for the life of the facet.
  std::map<std::string, NicHardwareInfo> hw_cache_;

  // Declared last, so it is destroyed before the members its tasks use.
  async::TaskGroup group_{"hardware-network"};
};

}  // namespace

std::string_view String(InterfaceType v) {
  // The bound must equal the size of kInterfaceTypeTexts; values outside it read as "Unknown".
  return v >= 0 && v < 7 ? kInterfaceTypeTexts[static_cast<size_t>(v)] : kInterfaceTypeTexts[0];
}

// Matches the probe's "interfaceType" texts exactly, including case. Anything else is Unknown, for
// which ActiveNetworkInterface tries the backup probe if no name is known.
InterfaceType ConvertInterfaceType(std::string_view native_type) {
  if (native_type == "VPN") return InterfaceTypeVPN;
  if (native_type == "WWAN") return InterfaceTypeCellular;
  if (native_type == "Ethernet") return InterfaceTypeEthernet;
  if (native_type == "Bluetooth") return InterfaceTypeBluetooth;
  if (native_type == "IEEE80211") return InterfaceTypeWiFi;
  return InterfaceTypeUnknown;
}

std::shared_ptr<WifiSource> NoWifi() { return std::make_shared<NoWifiSource>(); }

std::shared_ptr<Network> NewNetwork(std::shared_ptr<InterfaceSource> interfaces,
                                    std::shared_ptr<NativeProbes> probes, NetworkOptions options) {
  return std::make_shared<NativeNetwork>(std::move(interfaces), std::move(probes),
                                         std::move(options));
}

}  // namespace qel::hardware
