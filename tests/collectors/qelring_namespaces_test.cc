// The qelring collector between two network namespaces, each with its own
// system bus and avahi daemon: the device side announces a printer, an SMB
// server and another sensor; the collector (qelring_peer.cc, a process in
// the other namespace, over the real discovery and its own daemon) finds
// the devices, measures them with real ICMP across a link that delays each
// frame by a known time, never measures the sensor, and stops measuring a
// device once it has left. Skips where namespaces cannot be made.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/avahi_namespaces.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"

namespace qel::collectors {
namespace {

using namespace std::chrono_literals;
using ::qel::testing::AvahiNamespaceOptions;
using ::qel::testing::AvahiNamespaces;
using ::qel::testing::LineChild;
using ::qel::testing::ReadFile;
using ::qel::testing::StaticService;

// The one-way delay of the link: every round trip takes at least twice it.
constexpr auto kLinkDelay = 15ms;
constexpr uint32_t kLeastRttMicros = 2 * 15'000;
// Above the least round trip: the relay's and the pinger's own wake-ups on
// a loaded machine (sanitizers on). The figure is a mean over the pings of
// one target's turn.
constexpr uint32_t kRttBandMicros = 70'000;

struct Record {
  std::string label;
  uint32_t rtt = 0, received = 0, lost = 0, lag = 0, lag_count = 0;
};

// The collector's process and what it has printed.
class QelringPeer {
 public:
  QelringPeer(const AvahiNamespaces& net, size_t side)
      : net_(net),
        child_(net.Exec(side, {QEL_QELRING_PEER, "--measure-ms", "700", "--discovery-ms", "500",
                               "--empty-discovery-ms", "200", "--ping-interval-ms", "100"}),
               net.Path("qelring-peer.log")) {}

  // Reads lines until `accept` takes one; record lines are kept as they
  // pass.
  bool WaitLine(const std::function<bool(const std::string&)>& accept,
                std::chrono::milliseconds limit = 30s) {
    return child_.WaitLine([&](const std::string& line) {
      if (line.starts_with("record \"")) records_.push_back(Parse(line));
      return accept(line);
    }, limit);
  }

  void Send(const std::string& command) { child_.Send(command); }
  int Quit() { return child_.Quit(); }
  const std::vector<Record>& records() const { return records_; }
  const std::vector<std::string>& lines() const { return child_.lines(); }
  std::string LastLine() const { return child_.lines().empty() ? "" : child_.lines().back(); }
  std::string Output() const {
    std::string out;
    for (const auto& l : child_.lines()) out += l + "\n";
    return out + "--- stderr ---\n" + ReadFile(net_.Path("qelring-peer.log"));
  }

 private:
  static Record Parse(const std::string& line) {
    Record r;
    size_t close = line.find('"', 8);
    r.label = line.substr(8, close - 8);
    std::istringstream in(line.substr(close + 1));
    in >> r.rtt >> r.received >> r.lost >> r.lag >> r.lag_count;
    return r;
  }

  const AvahiNamespaces& net_;
  LineChild child_;
  std::vector<Record> records_;
};

const std::string kPrinter = "Office (ipp)";
const std::string kFileServer = "Den (smb)";

TEST(QelringNamespacesTest, MeasuresTheDevicesAcrossTheLinkUntilTheyLeave) {
  struct Case {
    std::string name;
    std::function<bool(AvahiNamespaces&)> leave;
    std::set<std::string> remaining;
  };
  const std::vector<Case> cases = {
      {"the printer's service is withdrawn",
       [](AvahiNamespaces& net) { return net.Withdraw(1, "Office"); }, {kFileServer}},
      {"the device side's daemon stops",
       [](AvahiNamespaces& net) {
         net.StopAvahi(1);
         return true;
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AvahiNamespaces net;
    if (std::string why = net.Up(AvahiNamespaceOptions{.link_delay = kLinkDelay}); !why.empty()) {
      GTEST_SKIP() << "skipped: " << why << " (network namespaces with dbus and avahi-daemon are needed)";
    }
    ASSERT_TRUE(net.Publish(1, {"Office", "_ipp._tcp", 631, {"rp=printers/office"}}));
    ASSERT_TRUE(net.Publish(1, {"Den", "_smb._tcp", 445}));
    ASSERT_TRUE(net.Publish(1, {"Hall sensor", "_qel._tcp", 7443, {"v=1.0.0"}}));

    QelringPeer peer(net, 0);
    ASSERT_TRUE(peer.WaitLine([](const std::string& l) { return l.starts_with("ready"); }))
        << peer.Output();
    ASSERT_EQ(peer.LastLine(), "ready") << peer.Output();
    peer.Send("measure 10m");

    // Both devices are measured, at the device side's address, with round
    // trips that carry the link's delay.
    std::set<std::string> answered;
    ASSERT_TRUE(peer.WaitLine([&](const std::string&) {
      for (const Record& r : peer.records()) {
        if (r.received > 0) answered.insert(r.label);
      }
      return answered.size() == 2;
    }, 60s)) << peer.Output();
    for (const Record& r : peer.records()) {
      SCOPED_TRACE(r.label);
      EXPECT_TRUE(r.label == kPrinter || r.label == kFileServer);  // never the sensor
      EXPECT_EQ(r.lost, 0u);
      if (r.received == 0) continue;  // a turn cut short before its first answer
      EXPECT_GE(r.rtt, kLeastRttMicros);
      EXPECT_LE(r.rtt, kLeastRttMicros + kRttBandMicros);
    }
    EXPECT_EQ(peer.Output().find("failed to ping"), std::string::npos) << peer.Output();
    const std::string device_address = "\"" + net.side(1).addr + "\"";
    size_t pinged = 0;
    for (const std::string& l : peer.lines()) {
      if (l.starts_with("log DEBUG \"pinging qelring device\"")) {
        ++pinged;
        EXPECT_TRUE(l.ends_with(device_address)) << l;
      }
    }
    EXPECT_GE(pinged, 2u);
    peer.Send("config");
    ASSERT_TRUE(peer.WaitLine([](const std::string& l) { return l.starts_with("config "); }));
    // Widened for the measurement: every kind browsed, the sensor still announced.
    EXPECT_EQ(peer.LastLine(), "config 31 7443 1");

    // The device leaves. Once a re-discovery has seen it go, it is measured
    // no more: the next turns go to what remains, or find nothing to ping.
    ASSERT_TRUE(c.leave(net));
    const std::string seen_gone = "log DEBUG \"discovering qelring devices\" " +
                                  std::to_string(c.remaining.size()) + " ";
    ASSERT_TRUE(peer.WaitLine([&](const std::string& l) { return l.starts_with(seen_gone); }, 60s))
        << peer.Output();
    const size_t before = peer.records().size();
    if (c.remaining.empty()) {
      ASSERT_TRUE(peer.WaitLine([](const std::string& l) {
        return l.starts_with("log DEBUG \"no qelring devices to ping\"");
      })) << peer.Output();
    } else {
      ASSERT_TRUE(peer.WaitLine([&](const std::string&) { return peer.records().size() >= before + 2; }))
          << peer.Output();
    }
    for (size_t i = before; i < peer.records().size(); ++i) {
      EXPECT_TRUE(c.remaining.contains(peer.records()[i].label)) << peer.records()[i].label;
    }

    // A "stop" ends the measurement; discovery is back as the sensor had it.
    peer.Send("stop");
    ASSERT_TRUE(peer.WaitLine([](const std::string& l) {
      return l.starts_with("log INFO \"qelring collector stopped\"");
    })) << peer.Output();
    EXPECT_TRUE(::qel::testing::Eventually([&] {
      peer.Send("config");
      return peer.WaitLine([](const std::string& l) { return l.starts_with("config "); }, 5s) &&
             peer.LastLine() == "config 1 7443 1";
    }, 20s, 50ms)) << peer.Output();
    EXPECT_EQ(peer.Quit(), 0) << peer.Output();
  }
}

}  // namespace
}  // namespace qel::collectors
