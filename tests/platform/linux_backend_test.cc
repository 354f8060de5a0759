// The Linux probes over fixture trees of /proc and /sys: good files give the
// facts, missing, unreadable or malformed ones give the "unknown" answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "foundation/json/json.h"
#include "platform/hardware/device.h"
#include "platform/hardware/linux/linux_probes.h"
#include "platform/hardware/linux/proc_files.h"
#include "platform/hardware/linux/sleep_signal.h"
#include "platform/hardware/sleep_wake.h"

namespace qel::hardware::linux_backend {
namespace {

namespace fs = std::filesystem;

// Builds small imitations of /proc and /sys in a temporary folder and checks what the Linux probes
// read from them. A Fixture test writes files under root_ and gets probes whose paths point into
// that tree, so the results do not depend on the machine's own hardware. Direct probe calls expose
// status codes and raw JSON, while MakeDevice shows how the device turns the same answers into
// facts or unknown values. The battery test changes files under one probes object, so the charge
// must be read afresh at each call. The parser test at the end needs no files.
constexpr const char* kMeminfo =
    "MemTotal:       16384000 kB\n"
    "MemFree:         1000000 kB\n"
    "MemAvailable:    4096000 kB\n"
    "SwapTotal:       2000000 kB\n"
    "SwapFree:        1500000 kB\n";
// The first line holds the totals for all processors, and the cpu0 line must not be added to it:
// busy ticks are 170, and would come to 255 with cpu0 counted in.
constexpr const char* kStat =
    "cpu  100 20 30 800 50 5 5 10 0 0\n"
    "cpu0 50 10 15 400 25 2 3 5 0 0\n";

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time from deleting each other's
    // trees.
    root_ = fs::temp_directory_path() /
            ("qel-hw-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run that ended before TearDown may have left under the same name.
    fs::remove_all(root_);
    fs::create_directories(root_ / "proc");
    fs::create_directories(root_ / "sys");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Replaces any earlier content. The stream is a temporary, closed at the end of its statement,
  // so the text is in the file before a probe reads it.
  void Write(const std::string& rel, const std::string& content) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  // A folder where a file is expected: opening works, reading fails.
  void Unreadable(const std::string& rel) { fs::create_directories(root_ / rel); }

  std::shared_ptr<NativeProbes> Probes() {
    LinuxPaths paths;
    paths.proc = (root_ / "proc").string();
    paths.sys = (root_ / "sys").string();
    // No socket exists at this path, so the tests cannot hear sleep signals from the machine's
    // real bus.
    paths.sleep_bus_address = "unix:path=" + (root_ / "no-bus").string();
    return NewLinuxProbes(paths);
  }
  // The sleep registration and the device share one probes object, so both see the fixture's
  // paths.
  std::shared_ptr<Device> MakeDevice() {
    auto probes = Probes();
    DeviceOptions o;
    o.sleep_wake = std::make_shared<SleepWakeRegistration>(probes);
    return NewDevice(probes, o);
  }

  fs::path root_;
};

TEST_F(Fixture, GoodProcFilesGiveMemorySwapTicksAndModel) {
  Write("proc/meminfo", kMeminfo);
  Write("proc/stat", kStat);
  Write("proc/cpuinfo", "processor\t: 0\nvendor_id\t: X\nmodel name\t: AMD EPYC 7B13\n\n");
  // The length of 15 keeps the NUL after the 14 characters, as device tree strings end in one.
  // DeviceModel must come back without it.
  Write("sys/firmware/devicetree/base/model", std::string("Raspberry Pi 4\0", 15));
  auto p = Probes();
  uint64_t v = 0, w = 0;
  ASSERT_EQ(p->GetSysctlUint64("hw.memsize", &v), 0);
  EXPECT_EQ(v, 16384000ull * 1024);
  ASSERT_EQ(p->GetMemoryUsedBytes(&v), 0);
  // Used memory is total less available, not less free: 16384000 - 4096000 gives 12288000 kB,
  // where MemFree would give 15384000.
  EXPECT_EQ(v, (16384000ull - 4096000) * 1024);
  ASSERT_EQ(p->GetSwapUsage(&v, &w), 0);
  EXPECT_EQ(v, 2000000ull * 1024);
  // The second value is swap in use, not free: 2000000 - 1500000 kB.
  EXPECT_EQ(w, 500000ull * 1024);
  ASSERT_EQ(p->GetCPUTicks(&v, &w), 0);
  EXPECT_EQ(v, 100u + 20 + 30 + 5 + 5 + 10);  // user nice system irq softirq steal
  EXPECT_EQ(w, 800u + 50);                    // idle iowait

  auto info = MakeDevice()->DeviceInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->CPUModel, "AMD EPYC 7B13");
  EXPECT_EQ(info->DeviceModel, "Raspberry Pi 4");
  EXPECT_EQ(info->TotalMemoryBytes, 16384000ull * 1024);
  char small[4];
  // A buffer that is too small is refused with the same code as an unknown key, rather than filled
  // with a cut string.
  EXPECT_EQ(p->GetSysctlString("hw.model", small, sizeof small), -1);  // does not fit
  EXPECT_EQ(p->GetSysctlString("kern.unknown", small, sizeof small), -1);
}

TEST_F(Fixture, BrokenProcFilesGiveUnknownValuesNotFailures) {
  struct Case {
    const char* name;
    std::string meminfo;  // "<dir>": unreadable; "<none>": missing
    std::string stat;
  } cases[] = {
      {"missing", "<none>", "<none>"},
      {"unreadable", "<dir>", "<dir>"},
      {"empty", "", ""},
      {"garbage", "MemTotal: lots kB\nMemAvailable: -5 kB\n", "cpu  a b c d\n"},
      {"truncated", "MemTotal:       16384000 kB\n", "cpu  1 2 3\n"},
      {"overflow", "MemTotal: 99999999999999999999 kB\n", "cpu  99999999999999999999 1 1 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder left by the "unreadable" row would stop the next row from writing a file of the
    // same name.
    fs::remove_all(root_ / "proc");
    fs::create_directories(root_ / "proc");
    for (auto [file, content] : {std::pair{"proc/meminfo", c.meminfo}, std::pair{"proc/stat", c.stat}}) {
      if (content == "<dir>") {
        Unreadable(file);
      } else if (content != "<none>") {
        Write(file, content);
      }
    }
    auto device = MakeDevice();
    auto info = device->DeviceInfo();
    ASSERT_TRUE(info);
    // Only "truncated" has a usable MemTotal. The overflowing figure exceeds 64 bits and must read
    // as unknown, not wrap to some smaller number.
    EXPECT_EQ(info->TotalMemoryBytes, std::string(c.name) == "truncated" ? 16384000ull * 1024 : 0u);
    EXPECT_EQ(info->CPUModel, "");
    EXPECT_EQ(info->DeviceModel, "");
    auto usage = device->ResourceUsage();
    // Each row's stat is unusable, even the truncated one: it has three tick fields, one short of
    // the four the parser needs.
    ASSERT_FALSE(usage);  // the one failure the facet reports
    EXPECT_TRUE(Is(usage.error(), kCPUTicksUnreadable));
    EXPECT_EQ(device->BatteryPercent(), (std::pair<double, bool>{0, false}));
  }
  // Ticks readable, memory not: zeros without an error.
  Write("proc/stat", kStat);
  // The tree still holds the last row's overflowing meminfo, so only the ticks have become
  // readable.
  auto usage = MakeDevice()->ResourceUsage();
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->MemoryUsedBytes, 0u);
  EXPECT_EQ(usage->SwapUsedBytes, 0u);
}

TEST_F(Fixture, BatteryIsTheFirstSystemBatteryWithAReadableCharge) {
  auto p = Probes();
  double percent = -1;
  EXPECT_EQ(p->GetBatteryPercent(&percent), kBatteryNone);  // no power_supply class at all
  Write("sys/class/power_supply/AC/type", "Mains\n");
  Write("sys/class/power_supply/AC/online", "1\n");
  Write("sys/class/power_supply/hidpp_battery_0/type", "Battery\n");
  Write("sys/class/power_supply/hidpp_battery_0/scope", "Device\n");
  Write("sys/class/power_supply/hidpp_battery_0/capacity", "40\n");
  EXPECT_EQ(p->GetBatteryPercent(&percent), kBatteryNone);  // a mouse is not the system's battery
  Write("sys/class/power_supply/BAT0/type", "Battery\n");
  Write("sys/class/power_supply/BAT0/capacity", "full\n");
  // A battery that exists but gives no usable figure is told apart from having no battery.
  EXPECT_EQ(p->GetBatteryPercent(&percent), kBatteryCapacityUnreadable);
  Write("sys/class/power_supply/BAT0/energy_now", "30000000\n");
  Write("sys/class/power_supply/BAT0/energy_full", "0\n");
  // A full energy of zero cannot be divided by, so the charge stays unreadable.
  EXPECT_EQ(p->GetBatteryPercent(&percent), kBatteryCapacityUnreadable);
  Write("sys/class/power_supply/BAT0/energy_full", "40000000\n");
  ASSERT_EQ(p->GetBatteryPercent(&percent), kBatteryOk);
  // With capacity still the word "full", the charge comes from energy: 30000000 / 40000000 is 75
  // percent.
  EXPECT_DOUBLE_EQ(percent, 75);
  Write("sys/class/power_supply/BAT0/capacity", "87\n");
  ASSERT_EQ(p->GetBatteryPercent(&percent), kBatteryOk);
  // A readable capacity takes precedence over the energy files, which would still give 75.
  EXPECT_DOUBLE_EQ(percent, 87);
  EXPECT_EQ(MakeDevice()->BatteryPercent(), (std::pair<double, bool>{87, true}));
}

TEST_F(Fixture, AdapterFactsComeFromSysfs) {
  // A PCI adapter: vendor and device ids on its device, the driver linked.
  Write("sys/devices/pci0000:00/0000:00:1f.6/vendor", "0x8086\n");
  Write("sys/devices/pci0000:00/0000:00:1f.6/device", "0x15f3\n");
  fs::create_directories(root_ / "sys/bus/pci/drivers/igc");
  // The driver's name is the last part of the link's target, here "igc".
  fs::create_directory_symlink(root_ / "sys/bus/pci/drivers/igc",
                               root_ / "sys/devices/pci0000:00/0000:00:1f.6/driver");
  Write("sys/class/net/eth0/type", "1\n");
  fs::create_directory_symlink(root_ / "sys/devices/pci0000:00/0000:00:1f.6",
                               root_ / "sys/class/net/eth0/device");
  // A USB adapter: the ids and names sit on the parent of its interface.
  Write("sys/devices/usb1/1-2/idVendor", "0bda\n");
  Write("sys/devices/usb1/1-2/idProduct", "8153\n");
  Write("sys/devices/usb1/1-2/manufacturer", "Realtek\n");
  Write("sys/devices/usb1/1-2/product", "USB 10/100/1000 LAN\n");
  // This folder holds no ids itself, so the probe has to climb to 1-2 to find them.
  fs::create_directories(root_ / "sys/devices/usb1/1-2/1-2:1.0");
  Write("sys/class/net/enx0/type", "1\n");
  fs::create_directory_symlink(root_ / "sys/devices/usb1/1-2/1-2:1.0", root_ / "sys/class/net/enx0/device");
  Write("sys/class/net/wlan0/type", "1\n");
  // wlan0 has the same type number as eth0, and this folder is what sets it apart as wireless.
  fs::create_directories(root_ / "sys/class/net/wlan0/wireless");
  Write("sys/class/net/wg0/type", "65534\n");
  Write("sys/class/net/wg0/uevent", "DEVTYPE=wireguard\nINTERFACE=wg0\n");
  Write("sys/class/net/wwan0/type", "519\n");
  Write("sys/class/net/lo/type", "772\n");
  Write("sys/class/net/odd/type", "garbage\n");

  auto p = Probes();
  // The id joins vendor and device without their "0x". Facts not found are left out, so there is
  // no modelName here and no driver for enx0.
  EXPECT_EQ(*p->GetNICHardwareInfo("eth0"), R"({"modelId":"8086:15f3","driver":"igc"})");
  EXPECT_EQ(*p->GetNICHardwareInfo("enx0"), R"({"modelId":"0bda:8153","modelName":"Realtek USB 10/100/1000 LAN"})");
  EXPECT_EQ(p->GetNICHardwareInfo("wlan0"), std::nullopt);  // no device behind it here
  EXPECT_EQ(p->GetNICHardwareInfo("../../etc"), std::nullopt);
  EXPECT_EQ(p->GetNICHardwareInfo(nullptr), std::nullopt);

  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"eth0", R"({"interfaceType":"Ethernet","interfaceName":"eth0","ssid":null})"},
      {"wlan0", R"({"interfaceType":"IEEE80211","interfaceName":"wlan0","ssid":""})"},
      {"wg0", R"({"interfaceType":"VPN","interfaceName":"wg0","ssid":null})"},
      {"wwan0", R"({"interfaceType":"WWAN","interfaceName":"wwan0","ssid":null})"},
      {"lo", R"({"interfaceType":"Unknown","interfaceName":"lo","ssid":null})"},
      {"odd", R"({"interfaceType":"Unknown","interfaceName":"odd","ssid":null})"},
  };
  // The JSON is compared as text, so key order counts. A wireless interface with no known network
  // has an empty ssid, the others null.
  for (const auto& c : cases) EXPECT_EQ(p->GetInterfaceInfo(c.name).value_or("<none>"), c.want);
  EXPECT_EQ(p->GetInterfaceInfo("eth9"), std::nullopt);
  // "sys/class/net/.." does exist as a folder, so checking for existence alone would accept it. An
  // unparsable type, by contrast, still gives an answer of "Unknown".
  EXPECT_EQ(p->GetInterfaceInfo(".."), std::nullopt);
}

TEST_F(Fixture, NoWifiNoLocationGateAndNoBus) {
  auto p = Probes();
  EXPECT_EQ(p->GetWifiMeasurements("wlan0"), std::nullopt);
  EXPECT_EQ(p->ScanNearbyAccessPoints("wlan0"), std::nullopt);
  EXPECT_EQ(p->GetCurrentLocationAuthorizationStatus(), kLocationNotApplicable);
  SleepNotices notices;
  // A steady clock, so a change of the system time cannot upset the measured wait.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p->RegisterSleepWakeCallback(&notices, runtime::Background()), -1);  // returns at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Fixture, PrettyHostNameComesFromMachineInfo) {
  std::string path = (root_ / "machine-info").string();
  EXPECT_FALSE(PrettyHostName(path));
  Write("machine-info", "CHASSIS=desktop\n");
  // A file without the key gives the same empty answer as no file.
  EXPECT_FALSE(PrettyHostName(path));
  Write("machine-info", "CHASSIS=desktop\nPRETTY_HOSTNAME=\"Studio Desk\"\n");
  EXPECT_EQ(*PrettyHostName(path), "Studio Desk");
  Write("machine-info", "PRETTY_HOSTNAME=Den\n");
  EXPECT_EQ(*PrettyHostName(path), "Den");
}

TEST(ProcFilesTest, ParsersRefuseWhatIsNotANumber) {
  EXPECT_EQ(ParseNumber(" 42\n"), 42u);
  EXPECT_EQ(ParseNumber("0x1af4", 16), 0x1af4u);
  EXPECT_EQ(ParseNumber("42abc"), std::nullopt);
  EXPECT_EQ(ParseNumber("-1"), std::nullopt);
  EXPECT_EQ(ParseNumber(""), std::nullopt);
  // The key must match whole: a prefix match would take the first line and return 5 kB.
  EXPECT_EQ(MeminfoBytes("MemTotalX: 5 kB\nMemTotal: 7 kB\n", "MemTotal"), 7u * 1024);
  // Without a "kB" unit the number is returned unscaled.
  EXPECT_EQ(MeminfoBytes("HugePages_Total: 3\n", "HugePages_Total"), 3u);
  EXPECT_EQ(MeminfoBytes("MemTotal:\n", "MemTotal"), std::nullopt);
  uint64_t busy = 0, idle = 0;
  // A single processor's line is not accepted in place of the totals.
  EXPECT_FALSE(ParseCpuTicks("cpu0 1 2 3 4\n", &busy, &idle));
  EXPECT_TRUE(ParseCpuTicks("cpu  1 2 3 4", &busy, &idle));  // old kernels: four fields
  // The first three fields make 1 + 2 + 3 busy ticks, and the fourth alone is idle, as there is no
  // iowait to add.
  EXPECT_EQ(busy, 6u);
  EXPECT_EQ(idle, 4u);
}

}  // namespace
}  // namespace qel::hardware::linux_backend
