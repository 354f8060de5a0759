// The hardware facade against this machine's real kernel: facts that agree
// with /proc and df, the default route's interface as active, debounced
// notices for a veth pair in a network namespace made here, and logind's
// sleep signal on a private D-Bus started here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/runtime/clock.h"
#include "platform/hardware/hardware.h"
#include "platform/hardware/linux/linux_probes.h"
#include "platform/hardware/linux/proc_files.h"
#include "platform/hardware/sleep_wake.h"
#include "platform/hardware_fakes.h"

namespace qel::hardware {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

// Runs a shell command and returns its standard output ("" on failure).
std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

uint64_t Meminfo(const char* key) {
  auto text = linux_backend::ReadFile("/proc/meminfo");
  return text ? linux_backend::MeminfoBytes(*text, key).value_or(0) : 0;
}

uint64_t AbsDiff(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

TEST(HardwareSystemTest, DeviceFactsAgreeWithProcAndDf) {
  auto hw = New();
  ASSERT_TRUE(hw);
  auto info = hw->DeviceInfo();
  ASSERT_TRUE(info);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(info->FullName, host);
  EXPECT_EQ(info->Name, CleanHostName(host));
  EXPECT_EQ(info->OperatingSystem, "linux");
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  EXPECT_EQ(info->CPUCount, CPU_COUNT(&cpus));
  EXPECT_EQ(info->TotalMemoryBytes, Meminfo("MemTotal"));
  std::string cpuinfo = Capture("grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'");
  EXPECT_EQ(info->CPUModel, std::string(linux_backend::TrimSpace(cpuinfo)));

  ASSERT_TRUE(hw->ResourceUsage());
  std::this_thread::sleep_for(20ms);  // let the tick counters move
  auto usage = hw->ResourceUsage();
  ASSERT_TRUE(usage);
  EXPECT_GE(usage->CPUPercent, 0);
  EXPECT_LE(usage->CPUPercent, 100);
  uint64_t used_now = Meminfo("MemTotal") - Meminfo("MemAvailable");
  EXPECT_LT(AbsDiff(usage->MemoryUsedBytes, used_now), 256ull << 20);
  EXPECT_EQ(usage->SwapUsedBytes, Meminfo("SwapTotal") - Meminfo("SwapFree"));

  auto disk = hw->DiskUsage("/");
  ASSERT_TRUE(disk);
  std::istringstream df(Capture("df -B1 --output=size,avail / | tail -1"));
  uint64_t size = 0, avail = 0;
  ASSERT_TRUE(df >> size >> avail);
  EXPECT_EQ(disk->TotalBytes, size);
  EXPECT_LT(AbsDiff(disk->UsedBytes, size - avail), 64ull << 20);
}

TEST(HardwareSystemTest, InterfacesHaveAddressesAndMacsAndTheDefaultRouteIsActive) {
  auto hw = New();
  auto list = hw->NetworkInterfaces();
  ASSERT_TRUE(list);
  ASSERT_FALSE(list->empty());
  int with_address = 0;
  for (const auto& n : *list) {
    std::string sys_mac = Capture("cat /sys/class/net/" + n.Name + "/address 2>/dev/null");
    sys_mac = std::string(linux_backend::TrimSpace(sys_mac));
    if (sys_mac == "00:00:00:00:00:00") sys_mac = "";
    EXPECT_EQ(n.MACAddress, sys_mac) << n.Name;
    EXPECT_GT(n.MTU, 0) << n.Name;
    if (!n.LocalIP.empty()) ++with_address;
  }
  EXPECT_GT(with_address, 0);

  std::string route = Capture("ip -4 route show default | head -1");
  std::istringstream words(route);
  std::string w, dev;
  while (words >> w) {
    if (w == "dev") words >> dev;
  }
  auto active = hw->ActiveNetworkInterface();
  ASSERT_TRUE(active);
  if (!dev.empty()) {
    EXPECT_EQ(active->Name, dev);
    EXPECT_FALSE(active->LocalIP.empty());
    EXPECT_EQ(active->Type, InterfaceTypeEthernet);
  }
}

TEST(HardwareSystemTest, NoBatteryNoWifiNoBusGiveTheUnknownAnswers) {
  auto hw = New();
  bool has_battery = !Capture("grep -lx Battery /sys/class/power_supply/*/type 2>/dev/null").empty();
  if (!has_battery) {
    EXPECT_EQ(hw->BatteryPercent(), (std::pair<double, bool>{0, false}));
  }
  EXPECT_FALSE(hw->IsNetworkMeasurementSupported());
  EXPECT_FALSE(hw->IsNearbyAPMeasurementSupported());
  EXPECT_TRUE(hw->IsSystemTelemetrySupported());
  EXPECT_EQ(hw->PowerState(), PowerStateUnknown);
  EXPECT_EQ(*hw->Location(), PermissionGranted);
  EXPECT_TRUE(hw->RequestLocation());
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto power = hw->ListenPowerState(ctx);
  ASSERT_TRUE(power);
  EXPECT_TRUE(hw->ListenNetworkChanges(ctx));
  hw->Stop();  // closes both channels
  EXPECT_EQ(power->Receive(), std::nullopt);
  cancel();
}

// Moves the calling thread (and what it starts afterwards) into a new network
// namespace for the test's lifetime.
class ScopedNetns {
 public:
  ScopedNetns() {
    saved_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ok_ = saved_ >= 0 && unshare(CLONE_NEWNET) == 0;
  }
  ~ScopedNetns() {
    if (saved_ >= 0) {
      if (ok_) setns(saved_, CLONE_NEWNET);
      close(saved_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  bool ok_ = false;
};

TEST(HardwareSystemTest, AVethPairAddedAndRemovedGivesOneNoticeEach) {
  ScopedNetns netns;
  ASSERT_TRUE(netns.ok()) << "unshare(CLONE_NEWNET) needs root";
  ASSERT_EQ(system("ip link set lo up"), 0);

  auto hw = New();
  ASSERT_TRUE(hw);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto ch = hw->ListenNetworkChanges(ctx);
  ASSERT_TRUE(ch);
  auto next = [&](std::chrono::seconds limit) -> std::optional<NetworkInterface> {
    auto [wait_ctx, wait_cancel] = runtime::WithTimeout(runtime::Background(), limit, runtime::RealClock());
    auto got = ch->Receive(wait_ctx);
    wait_cancel();
    if (!got) return std::nullopt;
    return *got;
  };

  // Nothing but loopback: the first notice says there is no interface.
  auto first = next(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, InterfaceTypeNone);

  ASSERT_EQ(system("ip link add qv0 type veth peer name qv1 && ip addr add 10.77.0.1/24 dev qv0 && "
                   "ip link set qv0 up && ip link set qv1 up"),
            0);
  auto added = next(10s);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->Name, "qv0");
  EXPECT_EQ(added->LocalIP, "10.77.0.1");
  EXPECT_EQ(added->Type, InterfaceTypeEthernet);
  EXPECT_EQ(added->MACAddress.size(), 17u);

  ASSERT_EQ(system("ip link del qv0"), 0);
  auto removed = next(10s);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Type, InterfaceTypeNone);
  // One notice per change: nothing more comes.
  EXPECT_EQ(next(3s), std::nullopt);
  hw->Stop();
  cancel();
}

TEST(HardwareSystemTest, PrepareForSleepOnAPrivateBusMovesTheSleepFlag) {
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  std::string sock = "/tmp/qel-hw-bus-" + std::to_string(getpid());
  std::string started = Capture("dbus-daemon --session --fork --print-address=1 --print-pid=1 --address=unix:path=" +
                            sock + " </dev/null");
  std::istringstream lines(started);
  std::string address;
  pid_t pid = 0;
  ASSERT_TRUE(lines >> address >> pid) << started;

  auto probes_for = [&](std::string sender) {
    linux_backend::LinuxPaths paths;
    paths.sleep_bus_address = address;
    paths.sleep_signal_sender = std::move(sender);
    return linux_backend::NewLinuxProbes(paths);
  };
  {
    SleepWakeRegistration any(probes_for(""));
    SleepWakeRegistration logind_only(probes_for("org.freedesktop.login1"));
    auto send = [&](bool start) {
      return system(("dbus-send --bus=" + address +
                     " --type=signal /org/freedesktop/login1 org.freedesktop.login1.Manager.PrepareForSleep boolean:" +
                     (start ? "true" : "false"))
                        .c_str()) == 0;
    };
    // The watch subscribes on its own thread: repeat until it hears.
    ASSERT_TRUE(WaitUntil([&] { return send(true) && WaitUntil([&] { return any.IsAsleep() == 1; }, 100ms); }));
    ASSERT_TRUE(WaitUntil([&] { return send(false) && WaitUntil([&] { return any.IsAsleep() == 0; }, 100ms); }));
    // A signal from anyone but logind is not believed.
    ASSERT_TRUE(send(true));
    ASSERT_TRUE(WaitUntil([&] { return any.IsAsleep() == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(logind_only.IsAsleep(), 0);
  }
  kill(pid, SIGTERM);
  std::filesystem::remove(sock);
}

}  // namespace
}  // namespace qel::hardware
