// The hardware facade against this machine's real kernel: facts that agree
// with /proc and df, the default route's interface as active, debounced
// notices for a veth pair in a network namespace made here, and logind's
// sleep signal on a private D-Bus started here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/runtime/clock.h"
#include "foundation/runtime/manual_clock.h"
#include "platform/hardware/hardware.h"
#include "platform/hardware/linux/linux_probes.h"
#include "platform/hardware/linux/proc_files.h"
#include "platform/hardware/sleep_wake.h"
#include "support/hardware_fakes.h"
#include "support/eventually.h"
#include "support/run_program.h"

namespace qel::hardware {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

// Runs a shell command and returns its standard output ("" on failure).
std::string Capture(const std::string& cmd) { return qel::testing::RunShell(cmd).out; }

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

  // Other programs write to this disk while we look (builds beside the
  // tests), so df is asked before and after and the figure must lie between.
  auto df_used = [](uint64_t& size) {
    std::istringstream df(Capture("df -B1 --output=size,avail / | tail -1"));
    uint64_t avail = 0;
    EXPECT_TRUE(df >> size >> avail);
    return size - avail;
  };
  uint64_t size = 0;
  const uint64_t used_before = df_used(size);
  auto disk = hw->DiskUsage("/");
  ASSERT_TRUE(disk);
  const uint64_t used_after = df_used(size);
  EXPECT_EQ(disk->TotalBytes, size);
  const uint64_t slack = 64ull << 20;
  EXPECT_GE(disk->UsedBytes + slack, std::min(used_before, used_after));
  EXPECT_LE(disk->UsedBytes, std::max(used_before, used_after) + slack);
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

// A session bus of our own (a private socket), stopped with the test.
struct PrivateBus {
  PrivateBus() {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) return;
    std::string started = Capture("dbus-daemon --session --fork --print-address=1 --print-pid=1 --address=unix:path=" +
                                  sock + " </dev/null");
    std::istringstream lines(started);
    if (!(lines >> address >> pid)) address.clear();
  }
  ~PrivateBus() {
    if (pid > 0) kill(pid, SIGTERM);
    std::filesystem::remove(sock);
  }
  std::string sock = "/tmp/qel-hw-bus-" + std::to_string(getpid());
  std::string address;  // empty: no bus
  pid_t pid = 0;
};

TEST(HardwareSystemTest, PrepareForSleepOnAPrivateBusMovesTheSleepFlag) {
  PrivateBus bus;
  if (bus.address.empty()) GTEST_SKIP() << "no dbus-daemon here";
  const std::string& address = bus.address;

  auto probes_for = [&](std::string sender) {
    linux_backend::LinuxPaths paths;
    paths.sleep_bus_address = address;
    paths.sleep_signal_sender = std::move(sender);
    return linux_backend::NewLinuxProbes(paths);
  };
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

// A stand-in for logind on a private bus (logind itself runs only under
// systemd as the init process, which test machines here do not have): it
// owns logind's name, hands out delay locks as pipe ends (a lock is held
// until its holder closes its end, as with logind), and announces sleep
// and wake from that name.
class LogindStandIn {
 public:
  explicit LogindStandIn(const std::string& address) {
    DBusError err;
    dbus_error_init(&err);
    conn_ = dbus_connection_open_private(address.c_str(), &err);
    if (conn_ != nullptr && dbus_bus_register(conn_, &err) &&
        dbus_bus_request_name(conn_, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) ==
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      thread_ = std::thread([this] { Serve(); });
    }
    dbus_error_free(&err);
  }
  ~LogindStandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : locks_) close(fd);
    if (conn_ != nullptr) {
      dbus_connection_close(conn_);
      dbus_connection_unref(conn_);
    }
  }
  bool ok() const { return thread_.joinable(); }

  // Delay locks handed out so far, and those whose holder still holds them.
  int Taken() {
    std::lock_guard lock(mu_);
    return static_cast<int>(locks_.size());
  }
  int Held() {
    std::lock_guard lock(mu_);
    int held = 0;
    for (int fd : locks_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) == 0) ++held;  // no hang-up yet
    }
    return held;
  }
  // Sends PrepareForSleep(sleep) from logind's name.
  void Announce(bool sleep) {
    std::lock_guard lock(mu_);
    announce_.push_back(sleep);
  }

 private:
  void Serve() {
    while (!stop_) {
      dbus_connection_read_write(conn_, 20);
      while (DBusMessage* m = dbus_connection_pop_message(conn_)) {
        if (dbus_message_is_method_call(m, "org.freedesktop.login1.Manager", "Inhibit")) {
          int p[2];
          if (pipe2(p, O_CLOEXEC) == 0) {
            DBusMessage* reply = dbus_message_new_method_return(m);
            dbus_message_append_args(reply, DBUS_TYPE_UNIX_FD, &p[1], DBUS_TYPE_INVALID);
            dbus_connection_send(conn_, reply, nullptr);
            dbus_connection_flush(conn_);
            dbus_message_unref(reply);
            close(p[1]);
            std::lock_guard lock(mu_);
            locks_.push_back(p[0]);
          }
        }
        dbus_message_unref(m);
      }
      std::vector<bool> announce;
      {
        std::lock_guard lock(mu_);
        announce.swap(announce_);
      }
      for (bool a : announce) {
        DBusMessage* sig = dbus_message_new_signal("/org/freedesktop/login1",
                                                   "org.freedesktop.login1.Manager", "PrepareForSleep");
        dbus_bool_t start = a;
        dbus_message_append_args(sig, DBUS_TYPE_BOOLEAN, &start, DBUS_TYPE_INVALID);
        dbus_connection_send(conn_, sig, nullptr);
        dbus_connection_flush(conn_);
        dbus_message_unref(sig);
      }
    }
  }

  DBusConnection* conn_ = nullptr;
  std::mutex mu_;
  std::vector<int> locks_;       // our ends of the handed-out locks
  std::vector<bool> announce_;  // announcements Serve is yet to send
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(HardwareSystemTest, ASleepDelayLockIsHeldWhileListeningUntilTheSleepIsOffered) {
  PrivateBus bus;
  if (bus.address.empty()) GTEST_SKIP() << "no dbus-daemon here";
  LogindStandIn logind(bus.address);
  ASSERT_TRUE(logind.ok());
  linux_backend::LinuxPaths paths;
  paths.sleep_bus_address = bus.address;
  auto probes = linux_backend::NewLinuxProbes(paths);
  auto registration = std::make_shared<SleepWakeRegistration>(probes);
  runtime::ManualClock clock;
  DeviceOptions options;
  options.clock = clock;
  options.sleep_wake = registration;
  auto device = NewDevice(probes, options);

  // Nobody listens: no lock is taken.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(logind.Taken(), 0);

  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto ch = device->ListenPowerState(ctx);
  ASSERT_TRUE(ch);
  ASSERT_TRUE(qel::testing::Eventually([&] { return logind.Held() == 1; }));

  logind.Announce(true);
  ASSERT_TRUE(qel::testing::Eventually([&] { return registration->IsAsleep() == 1; }));
  // Seen, but not yet taken by a reader: still held.
  clock.Advance(1s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(logind.Held(), 1);

  std::atomic<int> got{-1};
  std::thread reader([&, c = *ch] {
    if (auto v = c.Receive()) got = *v;
  });
  // The offer is repeated each second until the reader takes it.
  EXPECT_TRUE(qel::testing::Eventually([&] {
    clock.Advance(1s);
    return got.load() == PowerStateSleep;
  }));
  reader.join();
  EXPECT_TRUE(qel::testing::Eventually([&] { return logind.Held() == 0; })) << "given back after the offer";

  // Awake again: a new lock while the listening lasts, given back with it.
  logind.Announce(false);
  EXPECT_TRUE(qel::testing::Eventually([&] { return logind.Taken() == 2 && logind.Held() == 1; }));
  cancel();
  EXPECT_TRUE(qel::testing::Eventually([&] { return logind.Held() == 0; }));
}

}  // namespace
}  // namespace qel::hardware
