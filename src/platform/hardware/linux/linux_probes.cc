/*
 * Answers questions about the processor, memory, battery and network adapters by reading small
 * text files under /proc and sysfs, with an ioctl where sysfs does not show an interface. The
 * numeric probes write through their out pointers on success and report failure by code; the
 * adapter probes return a JSON text or nothing, and check the name with SafeName before building a
 * path from it. Readings are taken anew on each call, except the two model names, which Cached
 * keeps behind cache_mu_. PrettyHostName stands apart and uses none of this state.
 */
#include "platform/hardware/linux/linux_probes.h"

#include <dirent.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/log/log.h"
#include "platform/hardware/linux/proc_files.h"
#include "platform/hardware/linux/sleep_signal.h"

namespace qel::hardware::linux_backend {

namespace {

namespace fs = std::filesystem;

// The adapter document of GetInterfaceInfo ("ssid" null when not Wi-Fi).
struct InterfaceInfoOut {
  std::string interface_type;
  std::string interface_name;
  std::optional<std::string> ssid;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("interfaceType", &InterfaceInfoOut::interface_type),
      json::Field("interfaceName", &InterfaceInfoOut::interface_name),
      json::Field("ssid", &InterfaceInfoOut::ssid),
  };
};

// The adapter document of GetNICHardwareInfo: only the keys found.
struct NicInfoOut {
  std::string model_id;
  std::string model_name;
  std::string driver;
  static constexpr auto kJsonFields = std::tuple{
      json::Field("modelId", &NicInfoOut::model_id, json::kOmitEmpty),
      json::Field("modelName", &NicInfoOut::model_name, json::kOmitEmpty),
      json::Field("driver", &NicInfoOut::driver, json::kOmitEmpty),
  };
};

// ARPHRD_* values of /sys/class/net/*/type.
constexpr uint64_t kArpEther = 1;
constexpr uint64_t kArpNone = 65534;  // tun in L3 mode, WireGuard
constexpr uint64_t kArpRawIP = 519;   // cellular modems

// At most this many devices are examined walking up from an adapter.
constexpr int kMaxDeviceWalk = 32;

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The DEVTYPE of a uevent file, "" when none.
std::string DevType(const std::string& uevent_path) {
  auto text = ReadFile(uevent_path, 4096);
  if (!text) return "";
  std::string_view v = *text;
  size_t pos = 0;
  while (pos < v.size()) {
    size_t end = v.find('\n', pos);
    if (end == std::string_view::npos) end = v.size();
    std::string_view line = v.substr(pos, end - pos);
    if (line.starts_with("DEVTYPE=")) return std::string(TrimSpace(line.substr(8)));
    pos = end + 1;
  }
  return "";
}

class LinuxProbes final : public NativeProbes {
 public:
  explicit LinuxProbes(LinuxPaths paths) : paths_(std::move(paths)) {}

  // The names are those of the macOS sysctl, answered here from Linux files. The buffer is zeroed
  // first, so after a failure it holds no stale text; a null or unknown name gives -1. A value
  // longer than capacity fails rather than being cut short.
  int GetSysctlString(const char* name, char* buffer, size_t capacity) override {
    if (capacity > 0) std::memset(buffer, 0, capacity);
    std::optional<std::string> value;
    std::string_view n = name != nullptr ? name : "";
    if (n == "machdep.cpu.brand_string") {
      value = Cached(cpu_model_, [this] { return CpuModel(); });
    } else if (n == "hw.model") {
      value = Cached(machine_model_, [this] {
        auto v = ReadTrimmed(paths_.sys + "/class/dmi/id/product_name");
        // The DMI name exists on PCs; boards described by a device tree have the second file
        // instead. An empty DMI name counts as missing.
        if (!v || v->empty()) v = ReadTrimmed(paths_.sys + "/firmware/devicetree/base/model");
        return v;
      });
    }
    if (!value || value->empty() || value->size() > capacity) return -1;
    std::memcpy(buffer, value->data(), value->size());
    return 0;
  }

  int GetSysctlUint64(const char* name, uint64_t* out) override {
    if (name == nullptr || std::string_view(name) != "hw.memsize") return -1;
    auto meminfo = ReadFile(paths_.proc + "/meminfo");
    if (!meminfo) return -1;
    auto total = MeminfoBytes(*meminfo, "MemTotal");
    if (!total) return -1;
    *out = *total;
    return 0;
  }

  int GetCPUTicks(uint64_t* busy, uint64_t* idle) override {
    auto stat = ReadFile(paths_.proc + "/stat", 4096);
    // Parsing into locals leaves the caller's values alone on failure. The counters in /proc/stat
    // grow from boot, so a load figure needs the difference of two readings.
    uint64_t b = 0, i = 0;
    if (!stat || !ParseCpuTicks(*stat, &b, &i)) return -1;
    *busy = b;
    *idle = i;
    return 0;
  }

  // With 16 GiB in total and 10 GiB available, used is 6 GiB. MemAvailable includes cache the
  // kernel can reclaim, which MemFree does not. An available value above the total gives 0,
  // because the unsigned subtraction would wrap to a huge number.
  int GetMemoryUsedBytes(uint64_t* out) override {
    auto meminfo = ReadFile(paths_.proc + "/meminfo");
    if (!meminfo) return -1;
    auto total = MeminfoBytes(*meminfo, "MemTotal");
    auto available = MeminfoBytes(*meminfo, "MemAvailable");
    if (!total || !available) return -1;
    *out = *available > *total ? 0 : *total - *available;
    return 0;
  }

  // A system without swap has both values at 0 and succeeds with 0 and 0; -1 means that a value
  // could not be read.
  int GetSwapUsage(uint64_t* total, uint64_t* used) override {
    auto meminfo = ReadFile(paths_.proc + "/meminfo");
    if (!meminfo) return -1;
    auto t = MeminfoBytes(*meminfo, "SwapTotal");
    auto f = MeminfoBytes(*meminfo, "SwapFree");
    if (!t || !f) return -1;
    *total = *t;
    *used = *f > *t ? 0 : *t - *f;
    return 0;
  }

  // The system's batteries are the power supplies of type "Battery" whose
  // scope is not "Device" (a mouse's or headset's battery).
  int GetBatteryPercent(double* percent) override {
    std::string dir = paths_.sys + "/class/power_supply";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return errno == ENOENT ? kBatteryNone : kBatteryInfoFailed;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(d);
    // readdir promises no order; sorting makes the choice among several batteries repeatable.
    std::sort(names.begin(), names.end());
    int code = kBatteryNone;
    for (const auto& name : names) {
      std::string base = dir + "/" + name + "/";
      if (ReadTrimmed(base + "type").value_or("") != "Battery") continue;
      if (ReadTrimmed(base + "scope").value_or("") == "Device") continue;
      if (auto p = BatteryCapacity(base)) {
        *percent = *p;
        return kBatteryOk;
      }
      // Remembered in case no later battery can be read: if BAT0 fails and BAT1 reads 55, the
      // result is 55 with kBatteryOk.
      code = kBatteryCapacityUnreadable;
    }
    return code;
  }

  int RegisterSleepWakeCallback(SleepNotices* notices, const runtime::Context& ctx) override {
    return WatchPrepareForSleep(paths_.sleep_bus_address, paths_.sleep_signal_sender, notices, ctx);
  }

  void UnregisterSleepWakeCallback() override {}

  std::optional<std::string> GetInterfaceInfo(const char* interface_name) override {
    if (interface_name == nullptr || !SafeName(interface_name)) return std::nullopt;
    std::string base = paths_.sys + "/class/net/" + interface_name;
    InterfaceInfoOut out;
    out.interface_name = interface_name;
    if (Exists(base)) {
      out.interface_type = AdapterType(base);
    } else {
      // sysfs shows the network namespace it was mounted in; the kernel
      // still answers for the caller's own.
      auto arp = HardwareType(interface_name);
      if (!arp) return std::nullopt;
      out.interface_type = ArpTypeName(*arp);
    }
    // An empty ssid marks Wi-Fi whose network name is not read; for other types it stays unset and
    // becomes null.
    if (out.interface_type == "IEEE80211") out.ssid = "";
    auto doc = json::Marshal(out);
    if (!doc) return std::nullopt;
    return *doc;
  }

  std::optional<std::string> GetNICHardwareInfo(const char* interface_name) override {
    if (interface_name == nullptr || !SafeName(interface_name)) return std::nullopt;
    std::error_code ec;
    // The device link resolves to a folder inside /sys/devices, whose parents are the buses it
    // hangs on. A virtual interface has no such link and ends here.
    fs::path device = fs::canonical(paths_.sys + "/class/net/" + interface_name + "/device", ec);
    if (ec) return std::nullopt;
    NicInfoOut out;
    fs::path dir = device;
    // Only bus devices are examined, never what lies above /sys/devices.
    std::string devices_root = fs::weakly_canonical(paths_.sys + "/devices", ec).string() + "/";
    // The trailing slash in devices_root stops the walk at the root itself and keeps a sibling
    // such as /sys/devices2 from matching. Both paths are resolved, so the prefix test also holds
    // when sys lies behind a symlink.
    for (int i = 0; i < kMaxDeviceWalk && dir.string().starts_with(devices_root); ++i) {
      std::string d = dir.string() + "/";
      auto usb_vendor = ReadNumber(d + "idVendor", 16);
      auto usb_product = ReadNumber(d + "idProduct", 16);
      // USB ids sit on a parent of the network function's folder, so the first round may find
      // nothing. Stopping at the first match matters: further up lies the host controller, whose
      // PCI ids would describe the wrong device.
      if (usb_vendor && usb_product) {
        // The mask and the padding give four digits each: 0x1a and 0x2b become 001a:002b.
        out.model_id = fmt::format("{:04x}:{:04x}", *usb_vendor & 0xffff, *usb_product & 0xffff);
        std::string vendor_name = ReadTrimmed(d + "manufacturer").value_or("");
        std::string product_name = ReadTrimmed(d + "product").value_or("");
        if (!vendor_name.empty() && !product_name.empty()) {
          out.model_name = vendor_name + " " + product_name;
        } else {
          out.model_name = !product_name.empty() ? product_name : vendor_name;
        }
        break;
      }
      auto vendor = ReadNumber(d + "vendor", 16);
      auto product = ReadNumber(d + "device", 16);
      if (vendor && product) {
        out.model_id = fmt::format("{:04x}:{:04x}", *vendor & 0xffff, *product & 0xffff);
        break;
      }
      dir = dir.parent_path();
    }
    if (out.model_id.empty()) return std::nullopt;
    // The driver is taken from the starting device, not from dir: for USB the network driver is
    // bound to the function, while the parent that holds the ids has a generic one. A missing link
    // just leaves the key out.
    fs::path driver = fs::read_symlink(device / "driver", ec);
    if (!ec) out.driver = driver.filename().string();
    auto doc = json::Marshal(out);
    if (!doc) return std::nullopt;
    return *doc;
  }

  // Wi-Fi is not read here: no Wi-Fi link and no scan results.
  std::optional<std::string> GetWifiMeasurements(const char*) override { return std::nullopt; }
  std::optional<std::string> ScanNearbyAccessPoints(const char*) override { return std::nullopt; }

  // Linux gates neither Wi-Fi names nor scans behind a location permission.
  void RequestLocationPermission() override {}
  int GetCurrentLocationAuthorizationStatus() override { return kLocationNotApplicable; }

 private:
  // Interface names come from the system, but a caller could pass anything:
  // keep them from walking out of /sys/class/net.
  static bool SafeName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
  }

  std::optional<std::string> CpuModel() {
    auto text = ReadFile(paths_.proc + "/cpuinfo", 256 * 1024);
    if (!text) return std::nullopt;
    std::string_view v = *text;
    size_t pos = 0;
    while (pos < v.size()) {
      size_t end = v.find('\n', pos);
      if (end == std::string_view::npos) end = v.size();
      std::string_view line = v.substr(pos, end - pos);
      pos = end + 1;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view key = TrimSpace(line.substr(0, colon));
      // x86 repeats "model name" for each processor and some ARM boards have a single "Model"; the
      // first match is enough. Keys are compared whole, so the numeric "model" line of x86 is
      // passed over.
      if (key == "model name" || key == "Model") return std::string(TrimSpace(line.substr(colon + 1)));
    }
    return std::nullopt;
  }

  // Prefers the kernel's own percentage, else computes it: energy_now 30000000 over energy_full
  // 40000000 gives 75. Energy and charge have different units, so the two pairs are not mixed. A
  // full value of 0 is skipped to avoid dividing by zero.
  static std::optional<double> BatteryCapacity(const std::string& base) {
    if (auto c = ReadNumber(base + "capacity")) return static_cast<double>(*c);
    for (auto [now, full] : {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
      auto n = ReadNumber(base + now);
      auto f = ReadNumber(base + full);
      if (n && f && *f > 0) return static_cast<double>(*n) / static_cast<double>(*f) * 100;
    }
    return std::nullopt;
  }

  // The adapter-type text of the interface at `base` (its sysfs folder).
  static std::string AdapterType(const std::string& base) {
    // The wireless tests must come before the ARPHRD type, because Wi-Fi adapters commonly report
    // 1 there and would come out as Ethernet.
    if (Exists(base + "/wireless") || Exists(base + "/phy80211")) return "IEEE80211";
    std::string devtype = DevType(base + "/uevent");
    if (devtype == "wlan") return "IEEE80211";
    if (devtype == "wwan") return "WWAN";
    if (devtype == "bluetooth") return "Bluetooth";
    if (devtype == "wireguard") return "VPN";
    auto type = ReadNumber(base + "/type");
    return type ? ArpTypeName(*type) : "Unknown";
  }

  static std::string ArpTypeName(uint64_t type) {
    if (type == kArpEther) return "Ethernet";
    if (type == kArpNone) return "VPN";
    if (type == kArpRawIP) return "WWAN";
    return "Unknown";
  }

  // The ARPHRD type of an interface of the caller's network namespace.
  static std::optional<uint64_t> HardwareType(const char* name) {
    // ifr_name holds IFNAMSIZ bytes including the terminator, so 15 characters fit and a longer
    // name is refused. The zeroed request supplies the final zero byte.
    if (std::strlen(name) >= IFNAMSIZ) return std::nullopt;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    ifreq req{};
    std::memcpy(req.ifr_name, name, std::strlen(name));
    int rc = ioctl(fd, SIOCGIFHWADDR, &req);
    close(fd);
    if (rc != 0) return std::nullopt;
    return req.ifr_hwaddr.sa_family;
  }

  // The processor and machine models do not change while the system runs,
  // and /proc/cpuinfo is slow to make (the kernel measures every CPU's
  // clock): read them once, once they could be read.
  std::optional<std::string> Cached(std::optional<std::string>& slot,
                                    const std::function<std::optional<std::string>()>& read) {
    {
      std::lock_guard lock(cache_mu_);
      if (slot) return slot;
    }
    // The read runs without the lock, so a slow one does not block callers who find a filled slot;
    // two first callers may both read and store. Failures and empty results are not stored, so the
    // next call tries again.
    auto v = read();
    if (v && !v->empty()) {
      std::lock_guard lock(cache_mu_);
      slot = v;
    }
    return v;
  }

  LinuxPaths paths_;
  std::mutex cache_mu_;
  std::optional<std::string> cpu_model_;
  std::optional<std::string> machine_model_;
};

}  // namespace

Expected<std::string> PrettyHostName(const std::string& machine_info) {
  auto text = ReadFile(machine_info, 16 * 1024);
  if (!text) return Unexpected("no machine-info file");
  std::string_view v = *text;
  size_t pos = 0;
  while (pos < v.size()) {
    size_t end = v.find('\n', pos);
    if (end == std::string_view::npos) end = v.size();
    std::string_view line = TrimSpace(v.substr(pos, end - pos));
    pos = end + 1;
    if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
    std::string_view value = line.substr(16);
    // Shell-style quoting as systemd writes it.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // An empty assignment counts as unset, and the search goes on to later lines.
    if (!value.empty()) return std::string(value);
  }
  return Unexpected("no pretty host name");
}

std::shared_ptr<NativeProbes> NewLinuxProbes(LinuxPaths paths) {
  return std::make_shared<LinuxProbes>(std::move(paths));
}

}  // namespace qel::hardware::linux_backend
