// Scripted stand-ins for the operating system under the hardware facets:
// native probes and an interface source whose answers a test sets.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/hardware/interface_source.h"
#include "platform/hardware/native_probes.h"
#include "support/eventually.h"

namespace qel::hardware::testing {

// Waits (in real time, briefly polling) until `pred` holds; false after
// `timeout`. For state that another thread sets.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return ::qel::testing::Eventually(pred, timeout);
}

// Readings come from the public fields below. The overrides that read them mostly lock `mu`, so a
// test that changes a field while other threads are probing has to hold `mu` as well.
class FakeProbes final : public NativeProbes {
 public:
  std::mutex mu;
  std::map<std::string, std::string> strings;  // sysctl-style texts
  std::map<std::string, uint64_t> numbers;
  int ticks_status = 0;
  uint64_t busy = 0, idle = 0;
  int memory_status = 0;
  uint64_t memory_used = 0;
  int swap_status = 0;
  uint64_t swap_total = 0, swap_used = 0;
  int battery_code = kBatteryNone;
  double battery_percent = 0;
  // A name that is absent and a name mapped to nullopt both read as "no information"; only an
  // engaged string is an answer.
  std::map<std::string, std::optional<std::string>> interface_info;
  std::map<std::string, std::optional<std::string>> nic_info;
  int nic_calls = 0;
  // Read without `mu`, so set it before the code under test starts its registration.
  bool sleep_supported = true;

  // The flag of the live sleep registration, once RegisterSleepWakeCallback runs.
  std::atomic<std::atomic<int32_t>*> sleep_flag{nullptr};
  std::atomic<int> sleep_registrations{0};

  int GetSysctlString(const char* name, char* buffer, size_t capacity) override {
    std::lock_guard lock(mu);
    // The buffer is cleared before the lookup, so a failed call leaves zeros rather than old text,
    // and a text shorter than the buffer is followed by NULs.
    std::fill(buffer, buffer + capacity, '\0');
    auto it = strings.find(name);
    // An unknown name and a text longer than `capacity` fail alike: nine characters into an
    // eight-byte buffer give -1, not a cut text.
    if (it == strings.end() || it->second.size() > capacity) return -1;
    std::copy(it->second.begin(), it->second.end(), buffer);
    return 0;
  }
  int GetSysctlUint64(const char* name, uint64_t* out) override {
    std::lock_guard lock(mu);
    auto it = numbers.find(name);
    if (it == numbers.end()) return -1;
    *out = it->second;
    return 0;
  }
  int GetCPUTicks(uint64_t* b, uint64_t* i) override {
    std::lock_guard lock(mu);
    // A nonzero status is returned as it stands and leaves both outputs untouched, so callers must
    // check it before they read them.
    if (ticks_status != 0) return ticks_status;
    *b = busy;
    *i = idle;
    return 0;
  }
  int GetMemoryUsedBytes(uint64_t* out) override {
    std::lock_guard lock(mu);
    if (memory_status != 0) return memory_status;
    *out = memory_used;
    return 0;
  }
  int GetSwapUsage(uint64_t* total, uint64_t* used) override {
    std::lock_guard lock(mu);
    if (swap_status != 0) return swap_status;
    *total = swap_total;
    *used = swap_used;
    return 0;
  }
  int GetBatteryPercent(double* percent) override {
    std::lock_guard lock(mu);
    // `percent` is written only together with kBatteryOk; for other codes the caller's old value
    // stays.
    if (battery_code == kBatteryOk) *percent = battery_percent;
    return battery_code;
  }
  int RegisterSleepWakeCallback(SleepNotices* notices, const runtime::Context& ctx) override {
    if (!sleep_supported) return -1;
    ++sleep_registrations;
    // The pointer leads into the caller's `notices`, so it is published only while this call is
    // running and is reset before the return. A test must load it, check it for null and use it
    // before it ends the context.
    sleep_flag = &notices->asleep;
    ctx.Wait();
    sleep_flag = nullptr;
    return 0;
  }
  // Nothing to undo here: a registration ends when ctx.Wait() returns in
  // RegisterSleepWakeCallback.
  void UnregisterSleepWakeCallback() override {}
  std::optional<std::string> GetInterfaceInfo(const char* name) override {
    std::lock_guard lock(mu);
    auto it = interface_info.find(name);
    return it == interface_info.end() ? std::nullopt : it->second;
  }
  std::optional<std::string> GetNICHardwareInfo(const char* name) override {
    std::lock_guard lock(mu);
    // Counted before the lookup, so queries for unknown names are included.
    ++nic_calls;
    auto it = nic_info.find(name);
    return it == nic_info.end() ? std::nullopt : it->second;
  }
  std::optional<std::string> GetWifiMeasurements(const char*) override { return std::nullopt; }
  std::optional<std::string> ScanNearbyAccessPoints(const char*) override { return std::nullopt; }
  void RequestLocationPermission() override {}
  int GetCurrentLocationAuthorizationStatus() override { return kLocationNotApplicable; }
};

// An address literal for SystemInterface lists.
IpAddress Ip(const char* text);

class FakeInterfaces final : public InterfaceSource {
 public:
  void Set(std::vector<SystemInterface> list, std::string default_route = "") {
    std::lock_guard lock(mu_);
    list_ = std::move(list);
    default_route_ = std::move(default_route);
    // A new list also ends an earlier Fail, so List succeeds again.
    error_.reset();
  }
  void Fail(std::string message) {
    std::lock_guard lock(mu_);
    // Stays in force until the next Set. Only List reports it; DefaultRouteInterface keeps
    // answering with the last route.
    error_ = std::move(message);
  }
  int list_calls() {
    std::lock_guard lock(mu_);
    return list_calls_;
  }
  // With events on, WatchChanges waits for Emit; otherwise it fails at once.
  void EnableEvents() { events_ = true; }
  // Reports one batch of changes to the live watcher; false when none runs.
  bool Emit() {
    // The callback runs with mu_ held, so WatchChanges cannot clear it and return in the middle of
    // a call. For the same reason the callback must not call back into List, DefaultRouteInterface
    // or other methods that lock mu_.
    std::lock_guard lock(mu_);
    if (!on_change_) return false;
    on_change_();
    return true;
  }

  Expected<std::vector<SystemInterface>> List() override {
    std::lock_guard lock(mu_);
    ++list_calls_;
    if (error_) return Unexpected(*error_);
    return list_;
  }
  std::string DefaultRouteInterface() override {
    std::lock_guard lock(mu_);
    return default_route_;
  }
  Status WatchChanges(const runtime::Context& ctx, const std::function<void()>& on_change) override {
    // Checked once on entry, so EnableEvents has to come before the watcher starts.
    if (!events_) return Unexpected("no events here");
    {
      // The lock ends with this block; held across the wait below, it would block Emit and List
      // for as long as the watcher runs.
      std::lock_guard lock(mu_);
      on_change_ = on_change;
    }
    ctx.Wait();
    std::lock_guard lock(mu_);
    on_change_ = nullptr;
    return Ok();
  }

 private:
  std::mutex mu_;
  std::vector<SystemInterface> list_;
  std::string default_route_;
  std::optional<std::string> error_;
  int list_calls_ = 0;
  std::atomic<bool> events_{false};
  std::function<void()> on_change_;
};

}  // namespace qel::hardware::testing
