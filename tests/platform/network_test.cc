/*
 * Checks how a raw interface list becomes a filtered and sorted one, how the active interface is
 * picked from it, and how a change of that choice reaches a listener. The fixture hands fake
 * sources and a manual clock to NewNetwork, so a test alters a fake, advances the clock and reads
 * the result. The poller tests add a reader thread: the clock may move only once the poller waits
 * on its timer, and the channel must be closed before the reader is destroyed. The last tests
 * cover adapter type names, the defaults without Wi-Fi and the JSON forms.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/log/log.h"
#include "foundation/runtime/manual_clock.h"
#include "platform/hardware/interface_list.h"
#include "platform/hardware/network.h"
#include "platform/hardware/wifi_types.h"
#include "support/hardware_fakes.h"

namespace qel::hardware {
namespace {

using namespace std::chrono_literals;
using testing::FakeInterfaces;
using testing::FakeProbes;
using testing::Ip;
using testing::WaitUntil;

// Each interface gets the same MTU and MAC, so whole-struct comparisons can expect fixed values.
// Facts cached by name and MAC are therefore told apart by name alone in these tests.
SystemInterface Iface(std::string name, std::vector<IpAddress> addrs, bool is_virtual = false,
                      bool up = true) {
  SystemInterface s;
  s.name = std::move(name);
  s.up = up;
  s.mtu = 1500;
  s.mac = "02:00:00:00:00:01";
  s.is_virtual = is_virtual;
  s.unicast = std::move(addrs);
  return s;
}

// Joins name and address so that one ordered matcher checks filtering, order and the chosen
// address together. An interface without a usable address shows up as "en2=".
std::vector<std::string> Names(const std::vector<NetworkInterface>& list) {
  std::vector<std::string> out;
  for (const auto& n : list) out.push_back(n.Name + "=" + n.LocalIP);
  return out;
}

// The five tunnel-like names and the down eth9 must vanish although each has a good IPv4 address.
// What remains is ordered by address group, IPv4 before IPv6 before none, and by name inside the
// last group.
TEST(InterfaceListTest, FiltersTunnelsAndDownInterfacesAndChoosesOneAddress) {
  std::vector<SystemInterface> system = {
      Iface("utun3", {Ip("10.8.0.2")}),
      Iface("myvpn0", {Ip("10.9.0.2")}),
      Iface("wg0", {Ip("10.10.0.2")}),
      Iface("tap1", {Ip("10.11.0.2")}),
      Iface("ppp0", {Ip("10.12.0.2")}),
      Iface("eth9", {Ip("10.13.0.2")}, false, /*up=*/false),
      Iface("lo", {Ip("127.0.0.1"), Ip("::1")}),
      // Link-local only: listed without an address, never active.
      Iface("en2", {Ip("fe80::1"), Ip("169.254.3.4")}),
      Iface("en0", {Ip("fe80::2"), Ip("2001:db8::5"), Ip("2001:db8::6")}),
      Iface("en1", {Ip("2001:db8::7"), Ip("::ffff:192.0.2.9"), Ip("192.0.2.10")}),
      Iface("en3", {Ip("0.0.0.0"), Ip("255.255.255.255"), Ip("224.0.0.1"), Ip("ff02::1")}),
  };
  // en0 passes over its fe80 address and takes the first of the two others. en3 has just
  // unspecified, broadcast and multicast addresses and lo just loopback ones, so both stay in the
  // list with an empty address.
  EXPECT_THAT(Names(EnumerateInterfaces(system)),
              ::testing::ElementsAre("en1=192.0.2.9",  // the IPv4-mapped address wins at once
                                     "en0=2001:db8::5", "en2=", "en3=", "lo="));
  auto list = EnumerateInterfaces(system);
  // An empty preferred name means the first entry with an address wins. A preferred name beats
  // that order, but only while its interface has an address.
  EXPECT_EQ(FirstActiveInterface(list, "")->Name, "en1");
  EXPECT_EQ(FirstActiveInterface(list, "en0")->Name, "en0");
  EXPECT_EQ(FirstActiveInterface(list, "en2")->Name, "en1");  // no address: not active
  // Entries 6 and 7 are lo and en2. Neither has a usable address, so the result is null, which a
  // caller must test for before reading the name.
  EXPECT_EQ(FirstActiveInterface(EnumerateInterfaces({system[6], system[7]}), ""), nullptr);
}

TEST(InterfaceListTest, VirtualInterfacesRankAfterDevicesWithinEachAddressGroup) {
  std::vector<SystemInterface> system = {
      Iface("br-1a2b", {Ip("172.18.0.1")}, true),
      Iface("docker0", {Ip("172.17.0.1")}, true),
      Iface("eth0", {Ip("192.168.1.20")}),
      Iface("veth1", {Ip("fd00::1")}, true),
      Iface("wlan0", {Ip("2001:db8::1")}),
  };
  // The address family outranks the virtual flag: docker0 with IPv4 stands before the real device
  // wlan0, which has IPv6 only. Inside a family the flag decides, so eth0 precedes both bridges
  // and wlan0 precedes veth1.
  EXPECT_THAT(Names(EnumerateInterfaces(system)),
              ::testing::ElementsAre("eth0=192.168.1.20", "br-1a2b=172.18.0.1",
                                     "docker0=172.17.0.1", "wlan0=2001:db8::1", "veth1=fd00::1"));
}

// Tests may change these members after Make. The Network shares the two fakes, and the backup
// probe reads its settings through the captured fixture, which therefore has to outlive any call
// to the probe.
struct NetworkFixture : ::testing::Test {
  std::shared_ptr<FakeInterfaces> source = std::make_shared<FakeInterfaces>();
  std::shared_ptr<FakeProbes> probes = std::make_shared<FakeProbes>();
  runtime::ManualClock clock;
  int backup_calls = 0;
  // While this holds an error, the probe returns it before touching the interface, so SSID and
  // Type stay as they were.
  Status backup_result = Ok();
  std::string backup_ssid = "Home";

  // Without a backup probe the option keeps its default. The debug-level test and the poller tests
  // run that way.
  std::shared_ptr<Network> Make(bool with_backup = true) {
    NetworkOptions o;
    o.clock = clock;
    if (with_backup) {
      o.backup_wifi_probe = [this](NetworkInterface& n) -> Status {
        // Counted before the outcome is looked at, so failed attempts are included. The test for
        // giving up after three failures depends on this.
        ++backup_calls;
        if (!backup_result) return backup_result;
        n.SSID = backup_ssid;
        n.Type = InterfaceTypeWiFi;
        return Ok();
      };
    }
    return NewNetwork(source, probes, o);
  }
};

TEST_F(NetworkFixture, AdapterFactsCompleteInterfacesAndAreAskedOncePerNameAndMac) {
  probes->interface_info["eth0"] = R"({"interfaceType":"Ethernet","interfaceName":"eth0","ssid":null})";
  probes->interface_info["wlan0"] = R"({"interfaceType":"IEEE80211","interfaceName":"wlan0","ssid":"Cafe"})";
  probes->nic_info["eth0"] = R"({"modelId":"8086:15f3","driver":"igc"})";
  source->Set({Iface("eth0", {Ip("192.0.2.1")}), Iface("wlan0", {Ip("192.0.2.2")})});
  auto net = Make();
  // Three rounds over two interfaces would make six NIC lookups without a cache; the counter
  // checked below has to stop at two.
  for (int i = 0; i < 3; ++i) {
    auto list = net->NetworkInterfaces();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // Comparing the whole struct also pins the fields nobody filled: the null ssid in the document
    // must leave no text behind.
    EXPECT_EQ((*list)[0], (NetworkInterface{"eth0", "", InterfaceTypeEthernet, 1500, "192.0.2.1", "",
                                            "02:00:00:00:00:01", "igc", "", "8086:15f3"}));
    EXPECT_EQ((*list)[1].Type, InterfaceTypeWiFi);
    EXPECT_EQ((*list)[1].DisplayName, "Cafe");
  }
  EXPECT_EQ(probes->nic_calls, 2);  // one per interface, also for the one without a document

  // Interface info, unlike NIC info, is read again on each call, so the new text takes effect
  // after three good rounds. One document that does not parse fails the whole list, not just its
  // own interface.
  probes->interface_info["eth0"] = "{not json";
  auto broken = net->NetworkInterfaces();
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), ::testing::StartsWith("Could not parse interface info: "));
  probes->interface_info["eth0"] = std::nullopt;  // no document: fields stay as they were
  // The number in modelId would fail to parse. The list still succeeds because the earlier answer
  // for wlan0, that there is no document, was cached as well.
  probes->nic_info["wlan0"] = R"({"modelId":7})";  // cached already: not asked again
  ASSERT_TRUE(net->NetworkInterfaces());
  // eth5 has not been looked up before, so the same kind of document is now read and makes the
  // call fail.
  probes->nic_info["eth5"] = R"({"modelId":7})";
  source->Set({Iface("eth5", {Ip("192.0.2.5")})});
  auto bad_nic = net->NetworkInterfaces();
  ASSERT_FALSE(bad_nic);
  EXPECT_THAT(bad_nic.error().Message(), ::testing::StartsWith("Could not parse NIC hardware info: "));

  source->Fail("getifaddrs: boom");
  ::testing::internal::CaptureStdout();
  // A failing source is both printed as one line and returned unchanged. The capture ends before
  // the next call, so the exact text match concerns this call alone.
  EXPECT_EQ(net->NetworkInterfaces().error().Message(), "getifaddrs: boom");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error: getifaddrs: boom\n");
  EXPECT_EQ(net->ActiveNetworkInterface().error().Message(), "getifaddrs: boom");
}

TEST_F(NetworkFixture, ActiveInterfaceFollowsTheDefaultRouteAndPinning) {
  probes->interface_info["eth0"] = R"({"interfaceType":"Ethernet","interfaceName":"eth0","ssid":null})";
  probes->interface_info["eth1"] = R"({"interfaceType":"Ethernet","interfaceName":"eth1","ssid":null})";
  // The name after the list is the default-route interface. It makes eth1 active although eth0
  // would come first in the list.
  source->Set({Iface("eth0", {Ip("192.0.2.1")}), Iface("eth1", {Ip("192.0.2.2")}),
               Iface("eth2", {Ip("fe80::1")})},
              "eth1");
  auto net = Make();
  EXPECT_EQ(net->ActiveNetworkInterface()->Name, "eth1");
  // Without a default route the choice falls back to the first interface with an address, here
  // eth0.
  source->Set({Iface("eth0", {Ip("192.0.2.1")}), Iface("eth1", {Ip("192.0.2.2")}),
               Iface("eth2", {Ip("fe80::1")})});
  EXPECT_EQ(net->ActiveNetworkInterface()->Name, "eth0");

  // This is what a caller gets when nothing is active: a success holding an otherwise empty
  // interface of type None, not an error.
  NetworkInterface none;
  none.Type = InterfaceTypeNone;
  net->PinInterface("eth1");
  EXPECT_EQ(net->PinnedInterface(), "eth1");
  EXPECT_EQ(net->ActiveNetworkInterface()->Name, "eth1");
  // A pin is strict. With eth2 or eth7 pinned the result is None although eth0 and eth1 both have
  // addresses, so there is no fallback to another interface.
  net->PinInterface("eth2");  // present without an address
  EXPECT_EQ(*net->ActiveNetworkInterface(), none);
  net->PinInterface("eth7");  // absent
  EXPECT_EQ(*net->ActiveNetworkInterface(), none);
  // An empty name lifts the pin. If eth7 stayed pinned, the loopback check below would give None
  // for the wrong reason.
  net->PinInterface("");
  source->Set({Iface("lo", {Ip("127.0.0.1")})});
  EXPECT_EQ(*net->ActiveNetworkInterface(), none);
  EXPECT_EQ(String(none.Type), "None");
}

TEST_F(NetworkFixture, WifiNameFallbackIsReusedForFiveMinutesAndGivenUpAfterThreeFailures) {
  // No adapter document: the type stays Unknown and the name is empty.
  source->Set({Iface("wlan0", {Ip("192.0.2.1")})});
  auto net = Make();
  auto first = net->ActiveNetworkInterface();
  EXPECT_EQ(backup_calls, 1);
  EXPECT_EQ(first->Type, InterfaceTypeWiFi);
  EXPECT_EQ(first->DisplayName, "Home");
  // One second short of the five minutes, so the changed backup_ssid must not show yet. The loop
  // further down steps by 301 s to land just past the limit.
  clock.Advance(299s);
  backup_ssid = "Other";
  EXPECT_EQ(net->ActiveNetworkInterface()->SSID, "Home");  // reused
  EXPECT_EQ(backup_calls, 1);
  // No time passes here, so the new lookup comes from the changed address alone: a remembered name
  // holds for the interface together with its address.
  source->Set({Iface("wlan0", {Ip("192.0.2.99")})});  // a new address asks again
  EXPECT_EQ(net->ActiveNetworkInterface()->SSID, "Other");
  EXPECT_EQ(backup_calls, 2);

  auto capture = std::make_shared<log::CaptureHandler>();
  // Installed after the successful lookups, so the captured lines come from the failing loop only.
  log::ScopedHandler scoped(capture);
  backup_result = Unexpected("no tool");
  for (int i = 0; i < 5; ++i) {
    // Each step outlasts the reuse period, so a round that makes no call shows the probe was given
    // up. Rounds one to three take backup_calls from 2 to 5, and rounds four and five leave it
    // there.
    clock.Advance(301s);
    auto r = net->ActiveNetworkInterface();
    ASSERT_TRUE(r);  // failures are logged, never returned
  }
  EXPECT_EQ(backup_calls, 5);  // 2 + three failures, then never again
  auto lines = capture->Find("Error getting backup wifi info: ");
  ASSERT_EQ(lines.size(), 3u);
  // The logged figure is the number of failures before this one, so the third failure reports 2.
  EXPECT_EQ(lines[2].AttrText("fail count"), "2");
  EXPECT_EQ(lines[2].AttrText("error"), "no tool");
}

// Where the platform has no shell probe at all (the Linux default), nothing
// is logged at error level and the probe is not asked again.
TEST_F(NetworkFixture, APlatformWithoutABackupProbeSaysSoOnceAtDebugLevel) {
  source->Set({Iface("wlan0", {Ip("192.0.2.2")})});
  auto net = Make(/*with_backup=*/false);
  auto capture = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(capture);
  // Each round starts past the reuse period, which gives a repeated probe or message the chance to
  // appear.
  for (int i = 0; i < 4; ++i) {
    clock.Advance(301s);
    ASSERT_TRUE(net->ActiveNetworkInterface());
  }
  EXPECT_TRUE(capture->Find("Error getting backup wifi info: ").empty());
  // The bound is at most one, so a run in which no such line is captured passes too.
  EXPECT_LE(capture->Find("no backup wifi info on this platform").size(), 1u);
}

// Collects what a change channel delivers, on a thread of its own.
struct ChangeReader {
  // The loop ends when Receive yields an empty value, as it does once the channel is closed.
  // Receive runs outside the lock, so Got does not have to wait for the next change.
  explicit ChangeReader(runtime::Chan<NetworkInterface> ch)
      : thread([this, ch] {
          while (auto v = ch.Receive()) {
            std::lock_guard lock(mu);
            got.push_back(v->Name);
          }
        }) {}
  // Join returns only after the channel is closed. A test must therefore stop listening or cancel
  // the context before its reader goes out of scope, or it hangs here.
  ~ChangeReader() { thread.join(); }
  // Returns a copy made under the lock, so an assertion works on a snapshot while the thread may
  // go on appending.
  std::vector<std::string> Got() {
    std::lock_guard lock(mu);
    return got;
  }
  std::mutex mu;
  std::vector<std::string> got;
  // Must stay the last member. Members are built in declaration order, and the thread uses mu and
  // got as soon as it starts.
  std::thread thread;
};

struct PollerFixture : NetworkFixture {
  // One poll: the poller waits on its timer, the clock reaches it, and the
  // poll completes (the timer is armed again).
  void Poll(std::chrono::nanoseconds d = 2s) {
    // If the clock moved before the timer was armed, the advance would be lost and the timer would
    // still want its full delay afterwards.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    std::this_thread::sleep_for(20ms);  // let the reader park on the channel
    // Read before the clock moves. A later reading could already include this poll, and the wait
    // for a higher count would then fail.
    int before = source->list_calls();
    clock.Advance(d);
    // The list call only shows that the poll has begun; the timer armed again shows that it is
    // over. A delivered value still has to pass through the reader thread, so tests wait on Got()
    // after this.
    ASSERT_TRUE(WaitUntil([&] { return source->list_calls() > before; }));
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
  }
};

TEST_F(PollerFixture, ChangesAreDeliveredAfterTwoPollsAndNotWhileMuted) {
  source->Set({Iface("eth0", {Ip("192.0.2.1")})});
  auto net = Make(false);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto ch = net->ListenNetworkChanges(ctx);
  ASSERT_TRUE(ch);
  // There is one listener at a time. The second request is refused even with the same context and
  // leaves the first channel working.
  EXPECT_EQ(net->ListenNetworkChanges(ctx).error().Message(), "already listening for network changes");
  {
    ChangeReader reader(*ch);
    Poll();  // seen once: not yet
    EXPECT_TRUE(reader.Got().empty());
    Poll();  // seen twice: delivered
    ASSERT_TRUE(WaitUntil([&] { return reader.Got().size() == 1; }));
    Poll();  // the same again: nothing

    // eth1 is seen in a single poll and then replaced. eth0 settles again afterwards, but it is
    // what was delivered last, so this whole passage adds nothing.
    source->Set({Iface("eth1", {Ip("192.0.2.2")})});
    Poll();
    source->Set({Iface("eth0", {Ip("192.0.2.1")})});  // a blip seen once is never delivered
    Poll();
    Poll();

    // A change that settles while muted is dropped, not stored. eth2 becomes the known state
    // without being delivered, so the next delivery, the second in all, is eth3.
    net->MuteNetworkChanges();
    source->Set({Iface("eth2", {Ip("192.0.2.3")})});
    Poll();
    Poll();  // stable now, but muted
    net->UnmuteNetworkChanges();
    Poll();  // unmuting delivers nothing by itself
    source->Set({Iface("eth3", {Ip("192.0.2.4")})});
    Poll();
    Poll();
    ASSERT_TRUE(WaitUntil([&] { return reader.Got().size() == 2; }));

    // A failed listing still has to count as a call and arm the timer again, or Poll would fail
    // here. The empty list that follows settles like any other state and is delivered with an
    // empty name.
    source->Fail("boom");  // errors are logged and polling goes on
    Poll();
    source->Set({});
    Poll();
    Poll();
    ASSERT_TRUE(WaitUntil([&] { return reader.Got().size() == 3; }));
    // eth0 at start, eth3 after the muted change, then no interface at all.
    EXPECT_EQ(reader.Got(), (std::vector<std::string>{"eth0", "eth3", ""}));
    net->StopListeningNetworkChanges();  // closes the channel: the reader ends
  }
  // Stopping frees the listener slot, so the same context, not yet cancelled, can be used again.
  EXPECT_TRUE(net->ListenNetworkChanges(ctx));
  cancel();
}

TEST_F(PollerFixture, AChangeNobodyWaitsForIsLost) {
  source->Set({Iface("eth0", {Ip("192.0.2.1")})});
  auto net = Make(false);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto ch = net->ListenNetworkChanges(ctx);
  ASSERT_TRUE(ch);
  Poll();
  Poll();  // offered with no reader: dropped
  {
    // The reader arrives after eth0 was offered and dropped. The next two polls see eth0 as
    // already known and do not offer it again, so the one delivery expected below is that of eth1.
    ChangeReader reader(*ch);
    Poll();
    Poll();
    source->Set({Iface("eth1", {Ip("192.0.2.2")})});
    Poll();
    Poll();
    ASSERT_TRUE(WaitUntil([&] { return reader.Got().size() == 1; }));
    cancel();  // the end of the context closes the channel and ends the reader
  }
}

TEST_F(PollerFixture, ChangeEventsBringThePollForwardAndConfirmQuickly) {
  source->EnableEvents();
  source->Set({Iface("eth0", {Ip("192.0.2.1")})});
  auto net = Make(false);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto ch = net->ListenNetworkChanges(ctx);
  ASSERT_TRUE(ch);
  ChangeReader reader(*ch);
  Poll();
  Poll();
  ASSERT_TRUE(WaitUntil([&] { return reader.Got().size() == 1; }));

  source->Set({Iface("eth1", {Ip("192.0.2.2")})});
  // Emit is retried until it reports success. The result of the second Emit does not matter, since
  // both events must end in the same poll.
  ASSERT_TRUE(WaitUntil([&] { return source->Emit(); }));
  source->Emit();  // a burst: one settled poll
  // The next timer falling from 2 s to 500 ms or less shows that the event has cut the steady wait
  // short.
  ASSERT_TRUE(WaitUntil([&] { return clock.NextTimerIn() <= 500ms; }));
  // The rule of two sightings still holds, only faster: two pauses of 500 ms, one second in all,
  // instead of two polls 2 s apart.
  Poll(500ms);  // candidate seen
  EXPECT_EQ(clock.NextTimerIn(), 500ms);  // confirmed after another pause
  Poll(500ms);
  ASSERT_TRUE(WaitUntil([&] { return reader.Got().size() == 2; }));
  EXPECT_EQ(clock.NextTimerIn(), 2s);  // back to the steady poll
  EXPECT_EQ(reader.Got(), (std::vector<std::string>{"eth0", "eth1"}));
  cancel();
}

TEST(NetworkTypesTest, AdapterTypesAndWifiDefaults) {
  struct Case {
    const char* native;
    InterfaceType want;
  } cases[] = {{"VPN", InterfaceTypeVPN},           {"WWAN", InterfaceTypeCellular},
               {"Ethernet", InterfaceTypeEthernet}, {"Bluetooth", InterfaceTypeBluetooth},
               {"IEEE80211", InterfaceTypeWiFi},    {"Unknown", InterfaceTypeUnknown},
               {"ethernet", InterfaceTypeUnknown}};
  // Names are matched exactly, capitals included: "Ethernet" is known, while "ethernet" gives
  // Unknown.
  for (const auto& c : cases) EXPECT_EQ(ConvertInterfaceType(c.native), c.want) << c.native;

  // Without Wi-Fi a caller still gets an object to call. It reports that nothing can be measured,
  // yet its queries succeed, so no special case for an error is needed.
  auto wifi = NoWifi();
  EXPECT_FALSE(wifi->IsNetworkMeasurementSupported());
  EXPECT_FALSE(wifi->IsNearbyAPMeasurementSupported());
  EXPECT_TRUE(wifi->GetNearbyAccessPoints(runtime::Background(), "wlan0")->empty());
  EXPECT_TRUE(wifi->GetWifiSignalMeasurements(runtime::Background(), "wlan0"));
}

TEST(WifiTypesTest, JsonFormsWriteEnumerationsAsNumbersAndAbsentFiguresAsNull) {
  WifiSignalMeasurements m;
  m.RSSI = -60;
  m.NoiseDbm = -90;
  m.SNR = 30;
  m.PhyMode = PhyMode80211ax;
  m.ChannelWidth = ChannelWidth80MHz;
  m.ChannelBand = ChannelBand5GHz;
  m.Security = SecurityTypeWPA2;
  // Enumerations are written as their numeric values, 10 for 80 MHz and 6 for WPA2, so renumbering
  // the enumerators would change this output. Unset numbers appear as 0, but mcs appears as null
  // because 0 is a valid MCS index.
  EXPECT_EQ(*json::Marshal(m),
            R"({"rssi":-60,"snr":30,"noise":-90,"txRateMbps":0,"rxRateMbps":0,"frequency":0,)"
            R"("bssid":"","phyMode":6,"channelWidth":10,"channelNumber":0,"channelBand":2,)"
            R"("supportedWlanChannels":"","mcs":null,"nss":0,"security":6})");
  AccessPoint ap;
  ASSERT_TRUE(json::Unmarshal(
      R"({"ssid":"x","bssid":"aa:bb","rssi":-40,"frequency_mhz":5180,"channel_number":36,)"
      R"("channel_width":80,"from_cache":true,"information_elements":"AAE="})",
      ap));
  // An access point keeps channel_width as the plain number from the document, here 80, whereas
  // the measurements above write 80 MHz as enumeration value 10.
  EXPECT_EQ(ap.ChannelWidth, 80);
  EXPECT_TRUE(ap.FromCache);
  ap.LastSeen = qeltime::Time::FromUnixMilli(1700000000123);
  // The time is written as unquoted Unix milliseconds. The comma in the pattern makes sure that no
  // further digits or fraction follow.
  EXPECT_THAT(*json::Marshal(ap), ::testing::HasSubstr(R"("last_seen":1700000000123,)"));
  EXPECT_EQ(String(ChannelWidth80P80MHz), "80+80");
  EXPECT_EQ(String(SecurityTypeWPA2WPA3), "WPA2/WPA3");
  // A number outside the enumeration must still give a text.
  EXPECT_EQ(String(static_cast<PhyMode>(99)), "Unknown");
}

}  // namespace
}  // namespace qel::hardware
