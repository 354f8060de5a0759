// The device facet: identity, load, disk, battery and power state.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/errors/error.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"

namespace qel::hardware {

class NativeProbes;
class SleepWakeRegistration;

// What the device says about itself. DeviceInfo never fails on this
// platform: unknown facts are "" or 0.
struct DeviceInfo {
  std::string Name;             // the cleaned host name (CleanHostName)
  std::string FullName;         // the host name before cleaning
  std::string OperatingSystem;  // "linux" here
  int64_t CPUCount = 0;         // logical CPUs available to the process
  std::string CPUModel;         // processor brand, "" when unknown
  std::string DeviceModel;      // machine model, "" when unknown
  uint64_t TotalMemoryBytes = 0;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct ResourceUsage {
  double CPUPercent = 0;  // 0..100, busy share since the previous sample
  uint64_t MemoryUsedBytes = 0;
  uint64_t SwapUsedBytes = 0;
  double SwapPercent = 0;  // 0..100

  friend bool operator==(const ResourceUsage&, const ResourceUsage&) = default;
};

// The file system that holds a path.
struct DiskUsage {
  uint64_t UsedBytes = 0;  // total minus what unprivileged users may still use
  uint64_t TotalBytes = 0;

  friend bool operator==(const DiskUsage&, const DiskUsage&) = default;
};

enum PowerStateType : int {
  PowerStateUnknown = 0,
  PowerStateWake = 1,
  PowerStateSleep = 2,
};
// "unknown", "wake", "sleep".
std::string_view String(PowerStateType v);

enum PermissionType : int {
  PermissionUnknown = 0,
  PermissionDenied = 1,
  PermissionGranted = 2,
};
// "Unknown", "Denied", "Granted".
std::string_view String(PermissionType v);

// "failed to read CPU ticks".
extern const Error kCPUTicksUnreadable;
// "already listening for sleep state changes".
extern const Error kAlreadyListeningPower;

// Every operation may be called from any thread.
class Device {
 public:
  virtual ~Device() = default;

  // (percent 0..100, true), or (0, false) when there is no internal battery or
  // it cannot be read (the reason is logged at debug level). Never fails.
  virtual std::pair<double, bool> BatteryPercent() = 0;
  virtual Expected<hardware::DeviceInfo> DeviceInfo() = 0;
  // Figures of the file system holding `path`; the system's error unchanged
  // when it cannot be queried.
  virtual Expected<hardware::DiskUsage> DiskUsage(const std::string& path) = 0;
  virtual bool IsSystemTelemetrySupported() = 0;
  // Starts delivering power-state changes on the returned unbuffered channel
  // until `ctx` ends or StopListeningPowerState; the channel is then closed.
  // Fails with kAlreadyListeningPower while a listening is active.
  virtual Expected<runtime::Chan<PowerStateType>> ListenPowerState(const runtime::Context& ctx) = 0;
  // Declared for callers that report power events themselves; accepted and
  // ignored here.
  virtual Status NotifyPowerEvent(PowerStateType state) = 0;
  // The last state seen; "unknown" until the first change.
  virtual PowerStateType PowerState() = 0;
  // Fails with kCPUTicksUnreadable only; memory and swap that cannot be read
  // are 0.
  virtual Expected<hardware::ResourceUsage> ResourceUsage() = 0;
  // Closes the power-state channel and ends its poller; a later
  // ListenPowerState may listen again. Idempotent.
  virtual void StopListeningPowerState() = 0;
};

// The busy share between successive samples of cumulative tick counts.
class CpuDeltaTracker {
 public:
  // 0 for the first sample and when a counter went back; the share of busy
  // ticks since the previous sample otherwise. The sample becomes the new
  // baseline either way. Any thread.
  double Percent(uint64_t busy, uint64_t idle);

 private:
  std::mutex mu_;
  uint64_t last_busy_ = 0;
  uint64_t last_idle_ = 0;
  bool last_set_ = false;
};

// Removes one trailing domain-like suffix (".local", ".lan", ".home",
// ".corp", ".internal", ".intranet", ".private", ".workgroup",
// ".localdomain", tested in that order, case-sensitively).
std::string CleanHostName(std::string_view name);

struct DeviceOptions {
  // Times the power-state poller.
  runtime::Clock clock = runtime::RealClock();
  // The host name source; the system's host name when empty.
  std::function<Expected<std::string>()> host_name;
  // The computer name asked for when the host name is empty or only "mac";
  // none on this platform when empty.
  std::function<Expected<std::string>()> computer_name;
  // The shared sleep/wake registration; the process-wide one when null.
  std::shared_ptr<SleepWakeRegistration> sleep_wake;
};

// A device facet over `probes`.
std::shared_ptr<Device> NewDevice(std::shared_ptr<NativeProbes> probes, DeviceOptions options = {});

}  // namespace qel::hardware
