/*
 * Answers questions about the machine (name, load, disk, battery) from system calls and native
 * probes, and turns a polled sleep flag into a channel of power-state changes. Queries run on the
 * caller's thread; between calls only the total memory, the CPU baseline and the last power state
 * are kept. Listening starts one task that compares the flag with what the listener last took and
 * offers any difference. One mutex covers the channel, its cancel function and the last state, so
 * starting, stopping and the poller agree on which listening is current.
 */
#include "platform/hardware/device.h"

#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "foundation/log/log.h"
#include "foundation/runtime/select.h"
#include "platform/hardware/native_probes.h"
#include "platform/hardware/sleep_wake.h"
#include "foundation/async/task_group.h"

namespace qel::hardware {

const Error kCPUTicksUnreadable("failed to read CPU ticks");
const Error kAlreadyListeningPower("already listening for sleep state changes");

namespace {

// Indexed by the enum's numeric value, so the order must follow the enumerators; the same holds
// for the permission texts.
constexpr std::array<std::string_view, 3> kPowerStateTexts = {"unknown", "wake", "sleep"};
constexpr std::array<std::string_view, 3> kPermissionTexts = {"Unknown", "Denied", "Granted"};

// Each entry has a single dot, at its start, so no entry is the ending of another and at most one
// can match a name.
constexpr std::array<std::string_view, 9> kHostSuffixes = {
    ".local",   ".lan",     ".home",      ".corp",       ".internal",
    ".intranet", ".private", ".workgroup", ".localdomain"};

constexpr std::chrono::seconds kPowerPollPeriod{1};

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, which a signed char holds for
  // bytes above 127; hence the inner cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Expected<std::string> SystemHostName() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is withheld from the call, so the text stays terminated
  // even when the name is cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return Unexpected(Error(std::strerror(errno)));
  return std::string(buf);
}

// The CPUs this process may run on, as the scheduler allows it.
int64_t LogicalCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A process pinned to 2 of 8 CPUs gets 2 here. The online count steps in when the call fails,
  // for instance when the kernel's mask does not fit cpu_set_t, and 1 is the floor.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

// sysctl-style text value; "" when unknown or longer than 256 bytes.
std::string SysctlString(NativeProbes& probes, const char* name) {
  std::array<char, 256> buf{};
  if (probes.GetSysctlString(name, buf.data(), buf.size()) != 0) return "";
  // Starts from the whole buffer and drops the zero bytes at its end, so a buffer left untouched
  // gives "".
  std::string out(buf.data(), buf.size());
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

uint64_t SysctlUint64(NativeProbes& probes, const char* name) {
  uint64_t v = 0;
  return probes.GetSysctlUint64(name, &v) == 0 ? v : 0;
}

// The device facet over native probes. Power state: a poller reads the shared
// sleep flag every second while somebody listens and offers each change on
// the listener's channel without blocking.
class NativeDevice final : public Device {
 public:
  NativeDevice(std::shared_ptr<NativeProbes> probes, DeviceOptions options)
      : probes_(std::move(probes)), options_(std::move(options)) {
    // Read once, as installed memory is taken as fixed; 0 stands for a failed read and is then
    // reported for the facet's whole life.
    total_memory_bytes_ = SysctlUint64(*probes_, "hw.memsize");
    sleep_wake_ = options_.sleep_wake ? options_.sleep_wake
                                      : SleepWakeRegistration::Shared(probes_);
  }

  ~NativeDevice() override {
    StopListeningPowerState();
    async::StopReport report = group_.Stop();
    if (!report.Ok()) {
      log::Warn("power-state poller did not stop in time",
                {{"tasks", static_cast<int64_t>(report.unfinished.size())}});
      // The poller uses this facet: wait for it rather than free it.
      while (!group_.Wait(std::chrono::seconds(1))) {
      }
    }
  }

  std::pair<double, bool> BatteryPercent() override {
    double percent = 0;
    int code = probes_->GetBatteryPercent(&percent);
    switch (code) {
      case kBatteryOk:
        return {std::clamp(percent, 0.0, 100.0), true};
      case kBatteryNone:
        return {0, false};
      case kBatteryInfoFailed:
        log::Debug("error reading battery: IOPSCopyPowerSourcesInfo failed");
        return {0, false};
      case kBatteryListFailed:
        log::Debug("error reading battery: IOPSCopyPowerSourcesList failed");
        return {0, false};
      case kBatteryCapacityUnreadable:
        log::Debug("error reading battery: internal battery capacity unreadable");
        return {0, false};
      default:
        log::Debug("error reading battery", {{"code", code}});
        return {0, false};
    }
  }

  Expected<hardware::DeviceInfo> DeviceInfo() override {
    auto host = options_.host_name ? options_.host_name() : SystemHostName();
    std::string name = host ? *host : "";
    // Lowercasing comes first because the suffix match is case-sensitive: "MAC.local" becomes
    // "mac.local", then "mac", and the computer name is asked for. If that fails or is blank, the
    // host name stays.
    if ((name.empty() || CleanHostName(Lower(name)) == "mac") && options_.computer_name) {
      if (auto computer = options_.computer_name()) {
        std::string trimmed = Trim(*computer);
        if (!trimmed.empty()) name = *computer;
      }
    }
    hardware::DeviceInfo info;
    info.Name = CleanHostName(name);
    info.FullName = name;
    info.OperatingSystem = "linux";
    info.CPUCount = LogicalCPUs();
    info.CPUModel = SysctlString(*probes_, "machdep.cpu.brand_string");
    info.DeviceModel = SysctlString(*probes_, "hw.model");
    info.TotalMemoryBytes = total_memory_bytes_;
    return info;
  }

  Expected<hardware::DiskUsage> DiskUsage(const std::string& path) override {
    struct statvfs st {};
    if (statvfs(path.c_str(), &st) != 0) {
      return Unexpected(Error(std::strerror(errno)));  // the system's error, unchanged
    }
    hardware::DiskUsage usage;
    usage.TotalBytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
    uint64_t avail = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    // Blocks reserved for root are not in f_bavail and so count as used: of 1000 blocks with 600
    // available, 400 are used. The comparison keeps the unsigned subtraction from wrapping.
    usage.UsedBytes = avail > usage.TotalBytes ? 0 : usage.TotalBytes - avail;
    return usage;
  }

  bool IsSystemTelemetrySupported() override { return true; }

  Expected<runtime::Chan<PowerStateType>> ListenPowerState(const runtime::Context& ctx) override {
    std::lock_guard lock(mu_);
    if (ch_) return Unexpected(kAlreadyListeningPower);
    runtime::Chan<PowerStateType> ch;
    ch_ = ch;
    auto [listen_ctx, cancel] = runtime::WithCancel(ctx);
    stop_poller_ = cancel;
    group_.Run("power-state", [this, listen_ctx, ch]() -> Status {
      Poll(listen_ctx, ch);
      return Ok();
    });
    return ch;
  }

  Status NotifyPowerEvent(PowerStateType) override { return Ok(); }

  PowerStateType PowerState() override {
    std::lock_guard lock(mu_);
    return power_state_;
  }

  Expected<hardware::ResourceUsage> ResourceUsage() override {
    uint64_t busy = 0, idle = 0;
    if (probes_->GetCPUTicks(&busy, &idle) != 0) return Unexpected(kCPUTicksUnreadable);
    hardware::ResourceUsage usage;
    // The baseline is shared by all callers of this facet, so each call measures the time since
    // anybody's last call.
    usage.CPUPercent = cpu_tracker_.Percent(busy, idle);
    if (probes_->GetMemoryUsedBytes(&usage.MemoryUsedBytes) != 0) {
      return hardware::ResourceUsage{usage.CPUPercent, 0, 0, 0};
    }
    uint64_t swap_total = 0, swap_used = 0;
    if (probes_->GetSwapUsage(&swap_total, &swap_used) == 0) {
      usage.SwapUsedBytes = swap_used;
      // A machine without swap has a total of 0, which must not be divided by; 512 used of 2048
      // gives 25.
      usage.SwapPercent = swap_total > 0 ? static_cast<double>(swap_used) /
                                               static_cast<double>(swap_total) * 100
                                         : 0;
    }
    return usage;
  }

  void StopListeningPowerState() override {
    runtime::CancelFunc stop;
    {
      std::lock_guard lock(mu_);
      if (ch_) {
        ch_->Close();
        ch_.reset();
      }
      // Taken out under the lock but called after it is released, so a poller woken by the cancel
      // can take mu_ straight away.
      stop = std::move(stop_poller_);
      stop_poller_ = nullptr;
    }
    if (stop) stop();
    probes_->UnregisterSleepWakeCallback();
  }

 private:
  // One listening's poller: ends with its context, closing the channel if it
  // is still the listening one.
  void Poll(const runtime::Context& ctx, const runtime::Chan<PowerStateType>& ch) {
    auto ticker = options_.clock.NewTicker(kPowerPollPeriod);
    // While this listening runs, the sleep watch holds off the system's
    // sleep until the sleep has been offered here.
    sleep_wake_->ListenerStarted();
    int32_t last = 0;
    for (;;) {
      bool done = false;
      runtime::Select().Receive(ticker.C()).Done(ctx, [&] { done = true; }).Wait();
      // Leaves the loop, not the function, so that ListenerEnded always balances ListenerStarted.
      if (done) break;
      int32_t asleep = sleep_wake_->IsAsleep();
      std::lock_guard lock(mu_);
      if (asleep == last) {
        // Back to what the listener was last told: a change it never took
        // (the offer found nobody receiving) was undone before the next
        // tick, so the state follows the system again instead of staying
        // at the undone change for good.
        if (power_state_ != PowerStateUnknown || last == 1) {
          power_state_ = last == 1 ? PowerStateSleep : PowerStateWake;
        }
        continue;
      }
      // Recorded even if nobody receives the offer. `last` then stays as it was, so the next tick
      // sees the difference again: with the flag at 1 and `last` at 0, sleep is offered each
      // second until it is taken or the flag returns to 0.
      power_state_ = asleep == 1 ? PowerStateSleep : PowerStateWake;
      // Offered under mu_ so that a close cannot overlap the offer; only the
      // listening that owns `ch` offers on it.
      if (ch_ && *ch_ == ch && ch.TrySend(power_state_)) {
        if (power_state_ == PowerStateSleep) sleep_wake_->SleepOffered();
        last = sleep_wake_->IsAsleep();
      }
    }
    sleep_wake_->ListenerEnded();
    ticker.Stop();
    std::lock_guard lock(mu_);
    // After a stop, a new listening may already have put its own channel in ch_; that one, and its
    // cancel function, must be left alone.
    if (ch_ && *ch_ == ch) {
      ch_->Close();
      ch_.reset();
      stop_poller_ = nullptr;
    }
  }

  std::shared_ptr<NativeProbes> probes_;
  DeviceOptions options_;
  std::shared_ptr<SleepWakeRegistration> sleep_wake_;
  CpuDeltaTracker cpu_tracker_;
  uint64_t total_memory_bytes_ = 0;

  std::mutex mu_;  // guards ch_, stop_poller_, power_state_
  std::optional<runtime::Chan<PowerStateType>> ch_;
  runtime::CancelFunc stop_poller_;
  PowerStateType power_state_ = PowerStateUnknown;

  // Declared last and therefore destroyed first, while the fields its task uses still exist.
  async::TaskGroup group_{"hardware-device"};
};

}  // namespace

std::string_view String(PowerStateType v) {
  // Values outside the table, such as -1 or 3, read as "unknown".
  return v >= 0 && v < 3 ? kPowerStateTexts[static_cast<size_t>(v)] : kPowerStateTexts[0];
}

std::string_view String(PermissionType v) {
  return v >= 0 && v < 3 ? kPermissionTexts[static_cast<size_t>(v)] : kPermissionTexts[0];
}

double CpuDeltaTracker::Percent(uint64_t busy, uint64_t idle) {
  std::lock_guard lock(mu_);
  double result = 0;
  // Going from busy 100, idle 900 to busy 150, idle 1050 gives 50 of 200 ticks, or 25. A counter
  // that went back would wrap in the subtraction, so it yields 0, as do two equal samples.
  if (last_set_ && busy >= last_busy_ && idle >= last_idle_) {
    uint64_t d_busy = busy - last_busy_;
    uint64_t d_total = d_busy + (idle - last_idle_);
    if (d_total > 0) result = static_cast<double>(d_busy) / static_cast<double>(d_total) * 100;
  }
  last_busy_ = busy;
  last_idle_ = idle;
  last_set_ = true;
  return result;
}

std::string CleanHostName(std::string_view name) {
  for (std::string_view suffix : kHostSuffixes) {
    // Returns after one removal: "host.lan.local" becomes "host.lan".
    if (name.ends_with(suffix)) return std::string(name.substr(0, name.size() - suffix.size()));
  }
  return std::string(name);
}

std::shared_ptr<Device> NewDevice(std::shared_ptr<NativeProbes> probes, DeviceOptions options) {
  return std::make_shared<NativeDevice>(std::move(probes), std::move(options));
}

}  // namespace qel::hardware
