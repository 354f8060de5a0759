// Discovery's host facts from the hardware facade: on the live system they
// agree with what the system's own interface list says, and over a scripted
// facade they are the facade's.
#include "platform/discovery/hardware_host_facts.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/scripted_hardware.h"

namespace qel::discovery {
namespace {

std::string Describe(const HostInterface& i) {
  std::vector<std::string> addrs;
  for (const auto& a : i.addrs) {
    std::string s = a.v6 ? "6:" : "4:";
    for (size_t k = 0; k < (a.v6 ? 16u : 4u); ++k) s += std::to_string(a.bytes[k]) + ".";
    addrs.push_back(s);
  }
  std::sort(addrs.begin(), addrs.end());
  std::string out = i.name + "#" + std::to_string(i.index) + (i.up ? " up" : "") +
                    (i.multicast ? " multicast" : "") + (i.loopback ? " loopback" : "");
  for (const auto& a : addrs) out += " " + a;
  return out;
}

std::vector<std::string> Describe(const std::vector<HostInterface>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(Describe(i));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HardwareHostFactsTest, AgreesWithTheSystemOnTheLiveMachine) {
  auto hw = hardware::New();
  ASSERT_TRUE(hw.has_value());
  auto facts = HardwareHostFacts(*hw);
  auto system = SystemHostFacts();
  auto name = facts->HostName();
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  EXPECT_EQ(*name, *system->HostName());
  // Other programs may add or remove interfaces between the two readings:
  // they must agree at some moment.
  std::vector<std::string> got, want;
  EXPECT_TRUE(::qel::testing::Eventually([&] {
    got = Describe(facts->Interfaces());
    want = Describe(system->Interfaces());
    return got == want;
  }));
  EXPECT_EQ(got, want);
  // The loopback interface is there, flagged, with its index.
  auto list = facts->Interfaces();
  auto lo = std::find_if(list.begin(), list.end(), [](const auto& i) { return i.name == "lo"; });
  ASSERT_NE(lo, list.end());
  EXPECT_TRUE(lo->loopback);
  EXPECT_EQ(lo->index, if_nametoindex("lo"));
}

TEST(HardwareHostFactsTest, ScriptedFacadeTable) {
  auto hw = hardware::testing::NewScriptedHardware(runtime::RealClock(), "lab-box.local");
  hw.interfaces->Set({hardware::testing::UpInterface("eth7", "10.1.2.3")}, "eth7");
  auto facts = HardwareHostFacts(hw.hardware);
  auto name = facts->HostName();
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "lab-box.local");
  auto list = facts->Interfaces();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "eth7");
  EXPECT_TRUE(list[0].up);
  EXPECT_TRUE(list[0].multicast);
  EXPECT_FALSE(list[0].loopback);
  ASSERT_EQ(list[0].addrs.size(), 1u);
  EXPECT_EQ(list[0].addrs[0], IpAddress::V4(10, 1, 2, 3));
}

}  // namespace
}  // namespace qel::discovery
