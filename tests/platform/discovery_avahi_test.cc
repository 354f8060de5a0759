// Discovery against the real responder: two network namespaces joined by a
// veth pair, each with its own system bus and avahi daemon, and one
// discovery peer process per namespace (discovery_peer.cc). Nothing touches
// the host's network. Skips where namespaces cannot be made.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/version/version.h"
#include "support/avahi_namespaces.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/run_program.h"

namespace qel::discovery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using ::qel::testing::AvahiNamespaceOptions;
using ::qel::testing::AvahiNamespaces;
using ::qel::testing::LineChild;
using ::qel::testing::RunShell;
using ::qel::testing::ReadFile;

// A shell command's exit status, its output discarded.
int Sh(const std::string& cmd) { return qel::testing::ShellStatus(cmd); }

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return ::qel::testing::Eventually(pred, limit, 10ms);
}

// One row of a peer's printed table.
struct Row {
  std::string key, name, type, host, version, build_date, best;
  int port = 0;
  bool ms = false;
};
using Table = std::map<std::string, Row>;

// Reads a Go-quoted text at `pos` (the peer prints texts with %q).
std::string Unquote(const std::string& line, size_t& pos) {
  std::string out;
  while (pos < line.size() && line[pos] == ' ') ++pos;
  if (pos >= line.size() || line[pos] != '"') return out;
  ++pos;
  while (pos < line.size() && line[pos] != '"') {
    char c = line[pos++];
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = line[pos++];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'a': out += '\a'; break;
      case 'x': out += static_cast<char>(std::stoi(line.substr(pos, 2), nullptr, 16)); pos += 2; break;
      case 'u': {  // \u007f and friends: the peer's names only use code points below 0x80 here
        out += static_cast<char>(std::stoi(line.substr(pos, 4), nullptr, 16));
        pos += 4;
        break;
      }
      default: out += e;
    }
  }
  ++pos;
  return out;
}

std::string Word(const std::string& line, size_t& pos) {
  while (pos < line.size() && line[pos] == ' ') ++pos;
  size_t start = pos;
  while (pos < line.size() && line[pos] != ' ') ++pos;
  return line.substr(start, pos - start);
}

class Peer {
 public:
  Peer(const std::vector<std::string>& argv, const std::string& log_path)
      : child_(argv, log_path) {}

  // Tells the peer to quit and returns its exit status (-1: it had to be
  // killed). A peer told to quit closes its client and leaves by itself;
  // the sanitizers make it fail when it leaks or misbehaves on the way.
  int Quit() { return child_.Quit(); }

  void Send(const std::string& command) { child_.Send(command); }

  // Reads lines until `pred` accepts one (true) or `limit` passes.
  bool WaitLine(const std::function<bool(const std::string&)>& pred,
                std::chrono::milliseconds limit = 15s) {
    auto end = Clock::now() + limit;
    for (;;) {
      std::optional<std::string> line = child_.NextLine(end);
      if (!line) return false;
      lines_.push_back(*line);
      if (line->starts_with("table ")) ReadTable(*line, end);
      if (pred(*line)) return true;
    }
  }

  // Waits until the latest printed table satisfies `pred`.
  bool WaitTable(const std::function<bool(const Table&)>& pred,
                 std::chrono::milliseconds limit = 20s) {
    if (pred(table_)) return true;
    return WaitLine([&](const std::string& l) { return l.starts_with("table ") && pred(table_); },
                    limit);
  }

  const Table& table() const { return table_; }
  const std::vector<std::string>& lines() const { return lines_; }
  // Whether the peer still runs (without reaping it).
  bool Alive() const { return child_.Alive(); }

 private:
  void ReadTable(const std::string& header, Clock::time_point end) {
    Table t;
    for (;;) {
      std::optional<std::string> line = child_.NextLine(end);
      if (!line || *line == "end") break;
      size_t pos = 4;  // after "svc "
      Row r;
      r.key = Unquote(*line, pos);
      r.name = Unquote(*line, pos);
      r.type = Unquote(*line, pos);
      r.host = Unquote(*line, pos);
      r.port = std::stoi(Word(*line, pos));
      r.version = Unquote(*line, pos);
      r.build_date = Unquote(*line, pos);
      r.ms = Word(*line, pos) == "1";
      r.best = Word(*line, pos);
      t[r.key] = r;
    }
    table_ = std::move(t);
  }

  LineChild child_;
  Table table_;
  std::vector<std::string> lines_;
};

// The shared two-namespace harness, with a discovery peer per side.
class Topology {
 public:
  // Empty on success, else why the topology cannot be made here.
  std::string Up(bool with_avahi = true, const std::string& extra_conf = "") {
    return net_.Up(AvahiNamespaceOptions{.avahi = with_avahi, .extra_server_config = extra_conf});
  }
  void StopAvahi(size_t i) { net_.StopAvahi(i); }
  bool RestartAvahi(size_t i) { return net_.RestartAvahi(i); }

  // A discovery peer in side i's namespace, talking to its bus.
  std::unique_ptr<Peer> StartPeer(size_t i, std::vector<std::string> args,
                                  const std::string& bus_override = "") {
    args.insert(args.begin(), QEL_DISCOVERY_PEER);
    return std::make_unique<Peer>(net_.Exec(i, args, bus_override), PeerLogPath(i));
  }

  const AvahiNamespaces::Side& side(size_t i) const { return net_.side(i); }
  std::string PeerLog(size_t i) const { return ReadFile(PeerLogPath(i)); }

 private:
  std::string PeerLogPath(size_t i) const { return net_.Path("peer-" + std::to_string(i) + ".log"); }

  AvahiNamespaces net_;
};

#define UP_OR_SKIP(topology, ...)                                          \
  do {                                                                     \
    std::string why = (topology).Up(__VA_ARGS__);                          \
    if (!why.empty()) GTEST_SKIP() << "skipped: " << why << " (network namespaces with dbus and avahi-daemon are needed)"; \
  } while (0)

bool Started(Peer& p) {
  p.Send("start");
  return p.WaitLine([](const std::string& l) { return l.starts_with("started "); });
}

TEST(DiscoveryAvahiTest, TwoSensorsSeeEachOtherAndLeave) {
  Topology topo;
  UP_OR_SKIP(topo);
  auto a = topo.StartPeer(0, {"--port", "7443", "--hostname", "box.localdomain", "--ms", "--mask", "1"});
  auto b = topo.StartPeer(1, {"--port", "7444", "--hostname", "other.local", "--mask", "1", "--policy"});
  ASSERT_TRUE(Started(*a));
  ASSERT_TRUE(Started(*b));
  EXPECT_EQ(a->lines().back(), "started ok") << topo.PeerLog(0);
  EXPECT_EQ(b->lines().back(), "started ok") << topo.PeerLog(1);

  // "box.localdomain" is announced as "box", with version and build date.
  ASSERT_TRUE(b->WaitTable([](const Table& t) { return t.contains("box._qel._tcp.local"); }))
      << topo.PeerLog(1);
  const Row box = b->table().at("box._qel._tcp.local");
  EXPECT_EQ(box.name, "box");
  EXPECT_EQ(box.type, "_qel._tcp");
  EXPECT_EQ(box.port, 7443);
  EXPECT_EQ(box.version, version::GetVersion());
  EXPECT_EQ(box.build_date, version::GetBuildDate());
  EXPECT_TRUE(box.ms);
  EXPECT_EQ(box.best, topo.side(0).addr);
  EXPECT_EQ(box.host, topo.side(0).ns + ".local");
  // The TXT strings arrive in the announced order.
  const std::string want_txt = "event added \"box\" \"[v=" + version::GetVersion() + " bd=" +
                               version::GetBuildDate() + " ms=1]\"";
  EXPECT_NE(std::find(b->lines().begin(), b->lines().end(), want_txt), b->lines().end())
      << want_txt;

  ASSERT_TRUE(a->WaitTable([](const Table& t) { return t.contains("other._qel._tcp.local"); }));
  const Row other = a->table().at("other._qel._tcp.local");
  EXPECT_EQ(other.version, version::GetVersion());
  EXPECT_EQ(other.build_date, version::GetBuildDate());
  EXPECT_FALSE(other.ms);
  EXPECT_EQ(other.best, topo.side(1).addr);

  // A reload neither loses nor repeats anything.
  b->Send("reload");
  ASSERT_TRUE(b->WaitLine([](const std::string& l) { return l == "reloaded ok"; }));

  // Stopping one removes it from the other's table.
  a->Send("stop");
  ASSERT_TRUE(a->WaitLine([](const std::string& l) { return l == "stopped"; }))
      << topo.PeerLog(0);
  EXPECT_TRUE(b->WaitTable([](const Table& t) { return !t.contains("box._qel._tcp.local"); }))
      << topo.PeerLog(1);
  EXPECT_TRUE(b->table().contains("other._qel._tcp.local"));
  // The stopped one's table is empty.
  a->Send("table");
  EXPECT_TRUE(a->WaitTable([](const Table& t) { return t.empty(); }, 5s));
  EXPECT_EQ(a->Quit(), 0) << topo.PeerLog(0);
  EXPECT_EQ(b->Quit(), 0) << topo.PeerLog(1);
}

// Stop while the browse callback still runs: Close gives up on the loop,
// and the loop, once the callback returns, must find its client's state
// still there (it frees it itself) and deliver nothing more.
TEST(DiscoveryAvahiTest, StopDuringASlowBrowseCallbackFreesNothingUnderTheLoop) {
  Topology topo;
  UP_OR_SKIP(topo);
  auto a = topo.StartPeer(0, {"--port", "7443", "--hostname", "box"});
  auto b = topo.StartPeer(1, {"--mask", "1", "--slow-callback"});
  ASSERT_TRUE(Started(*a));
  ASSERT_TRUE(Started(*b));
  ASSERT_TRUE(b->WaitLine([](const std::string& l) { return l == "callback entered"; }))
      << topo.PeerLog(1);
  b->Send("stop");
  ASSERT_TRUE(b->WaitLine([](const std::string& l) { return l == "stopped"; }));
  EXPECT_TRUE(std::any_of(b->lines().begin(), b->lines().end(), [](const std::string& l) {
    return l.starts_with("log WARN \"error closing zeroconf client\" \"zeroconf: client loop did not stop");
  }));
  b->Send("release");
  ASSERT_TRUE(b->WaitLine([](const std::string& l) { return l == "callback returned"; }));
  b->Send("ping");
  EXPECT_TRUE(b->WaitLine([](const std::string& l) { return l == "pong"; }, 5s)) << topo.PeerLog(1);
  EXPECT_EQ(b->Quit(), 0) << topo.PeerLog(1);
  EXPECT_EQ(a->Quit(), 0) << topo.PeerLog(0);
}

TEST(DiscoveryAvahiTest, NameOverridesAndHostName) {
  Topology topo;
  UP_OR_SKIP(topo);
  auto a = topo.StartPeer(0, {"--port", "7443", "--hostname", "box", "--service-name",
                              "Office.localdomain", "--host-override", "sensor-host"});
  auto b = topo.StartPeer(1, {"--mask", "1"});
  ASSERT_TRUE(Started(*a));
  ASSERT_TRUE(Started(*b));
  ASSERT_TRUE(b->WaitTable([](const Table& t) { return t.contains("Office._qel._tcp.local"); }))
      << topo.PeerLog(0);
  const Row office = b->table().at("Office._qel._tcp.local");
  EXPECT_EQ(office.host, "sensor-host.local");
  // The announced host name resolves to the announcing side's address.
  EXPECT_EQ(office.best, topo.side(0).addr);

  // A name longer than a DNS label is cut to 63 bytes, on a character
  // boundary: 35 two-byte characters become 31.
  std::string long_name;
  for (int i = 0; i < 35; ++i) long_name += "\u00e9";
  auto c = topo.StartPeer(0, {"--port", "7445", "--service-name", long_name});
  ASSERT_TRUE(Started(*c));
  EXPECT_EQ(c->lines().back(), "started ok");
  const std::string cut = long_name.substr(0, 62) + "._qel._tcp.local";
  EXPECT_TRUE(b->WaitTable([&](const Table& t) { return t.contains(cut); })) << topo.PeerLog(1);
}

// A sensor that loses its responder keeps running, and finds its peers again
// once the responder is back and the client is reloaded.
TEST(DiscoveryAvahiTest, LostResponderIsFoundAgainOnReload) {
  Topology topo;
  UP_OR_SKIP(topo);
  auto a = topo.StartPeer(0, {"--port", "7443", "--hostname", "box"});
  auto b = topo.StartPeer(1, {"--port", "7444", "--hostname", "other", "--mask", "1"});
  ASSERT_TRUE(Started(*a));
  ASSERT_TRUE(Started(*b));
  ASSERT_TRUE(b->WaitTable([](const Table& t) { return t.contains("box._qel._tcp.local"); }));

  topo.StopAvahi(1);
  ASSERT_TRUE(b->WaitLine([](const std::string& l) {
    return l.starts_with("log WARN \"zeroconf: lost the mDNS responder\"");
  })) << topo.PeerLog(1);
  b->Send("ping");
  ASSERT_TRUE(b->WaitLine([](const std::string& l) { return l == "pong"; }));

  ASSERT_TRUE(topo.RestartAvahi(1));
  b->Send("reload");
  ASSERT_TRUE(b->WaitLine([](const std::string& l) { return l == "reloaded ok"; }));
  // Found again: an "added" event after the reconnection.
  EXPECT_TRUE(b->WaitLine([](const std::string& l) { return l.starts_with("event added \"box\""); }))
      << topo.PeerLog(1);
  EXPECT_TRUE(b->table().contains("box._qel._tcp.local"));
  // And it is announced again: a fresh browser on A's side sees it.
  auto c = topo.StartPeer(0, {"--mask", "1"});
  ASSERT_TRUE(Started(*c));
  EXPECT_TRUE(c->WaitTable([](const Table& t) { return t.contains("other._qel._tcp.local"); }));
  EXPECT_EQ(b->Quit(), 0) << topo.PeerLog(1);
}

// Two sensors announcing the same instance name: one of them takes the
// next name, and both are found.
TEST(DiscoveryAvahiTest, ATakenNameIsRenamed) {
  Topology topo;
  UP_OR_SKIP(topo);
  auto a = topo.StartPeer(0, {"--port", "7443", "--service-name", "Office", "--mask", "1"});
  ASSERT_TRUE(Started(*a));
  ASSERT_TRUE(a->WaitTable([](const Table& t) { return t.contains("Office._qel._tcp.local"); }));
  auto b = topo.StartPeer(1, {"--port", "7444", "--service-name", "Office", "--mask", "1"});
  ASSERT_TRUE(Started(*b));
  // Which one yields is the responders' affair; the yielding one's old
  // entry is replaced by the other's.
  auto both = [](const Table& t) {
    return t.size() == 2 && t.contains("Office._qel._tcp.local") &&
           t.contains("Office #2._qel._tcp.local") &&
           t.at("Office._qel._tcp.local").port + t.at("Office #2._qel._tcp.local").port ==
               7443 + 7444;
  };
  EXPECT_TRUE(a->WaitTable(both)) << topo.PeerLog(0);
  EXPECT_TRUE(b->WaitTable(both)) << topo.PeerLog(1);
}

TEST(DiscoveryAvahiTest, HostileAnnouncementsLeaveTheTableBoundedAndThePeerUnharmed) {
  Topology topo;
  UP_OR_SKIP(topo, true, "objects-per-client-max=4096\nentries-per-entry-group-max=4096\n");
  auto flood = topo.StartPeer(0, {"--flood", "320"});
  ASSERT_TRUE(flood->WaitLine([](const std::string& l) { return l == "flood published"; }, 60s))
      << topo.PeerLog(0);
  auto b = topo.StartPeer(1, {"--mask", "31"});
  ASSERT_TRUE(Started(*b));
  // The table fills up to its bound and no further.
  ASSERT_TRUE(b->WaitTable([](const Table& t) { return t.size() == 256; }, 60s))
      << "table size " << b->table().size() << "\n" << topo.PeerLog(1);
  bool said_full = false;
  for (const auto& l : b->lines()) said_full = said_full || l.find("too many services") != std::string::npos;
  EXPECT_TRUE(said_full);
  // Names keep their control characters; the oversized TXT is read.
  bool seen_control = false;
  for (const auto& [key, row] : b->table()) {
    seen_control = seen_control || row.name.find("\x01\x1b[2J\x7f") != std::string::npos;
    if (row.name == "flood\x01\x1b[2J\x7f" "0") {
      EXPECT_EQ(row.version, std::string(253, 'x'));
    }
  }
  EXPECT_TRUE(seen_control);
  b->Send("ping");
  ASSERT_TRUE(b->WaitLine([](const std::string& l) { return l == "pong"; }));
  EXPECT_TRUE(b->Alive());
  b->Send("table");
  ASSERT_TRUE(b->WaitLine([](const std::string& l) { return l.starts_with("table "); }));
  EXPECT_LE(b->table().size(), 256u);
  EXPECT_EQ(b->Quit(), 0) << topo.PeerLog(1);
}

TEST(DiscoveryAvahiTest, MissingResponderIsReportedOnceAndNothingElseFails) {
  Topology topo;
  UP_OR_SKIP(topo, false);
  // One peer has a bus but no daemon on it; the other not even a bus.
  auto no_daemon = topo.StartPeer(0, {"--port", "7443", "--policy"});
  auto no_bus = topo.StartPeer(1, {"--mask", "1"}, "unix:path=/nonexistent/qel-bus.sock");
  for (Peer* p : {no_daemon.get(), no_bus.get()}) {
    ASSERT_TRUE(Started(*p));
    EXPECT_TRUE(p->lines().back().starts_with("started err \"no mDNS responder reachable (avahi: "))
        << p->lines().back();
    ASSERT_TRUE(Started(*p));
    p->Send("reload");
    ASSERT_TRUE(p->WaitLine([](const std::string& l) { return l == "reloaded err"; }));
    p->Send("ping");
    ASSERT_TRUE(p->WaitLine([](const std::string& l) { return l == "pong"; }));
    int warnings = 0;
    for (const auto& l : p->lines()) {
      if (l.starts_with("log WARN \"service discovery unavailable, continuing without it\"")) ++warnings;
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_TRUE(p->Alive());
    EXPECT_EQ(p->Quit(), 0);
  }
}

// The IPv6 probe: usable on a link with IPv6, not once IPv6 is off in the
// namespace (which is ours to change).
TEST(DiscoveryAvahiTest, Ipv6Probe) {
  Topology topo;
  UP_OR_SKIP(topo, false);
  if (Sh("ip netns exec " + topo.side(0).ns + " sysctl -w net.ipv6.conf.all.disable_ipv6=1") != 0 ||
      Sh("ip netns exec " + topo.side(0).ns + " sysctl -w net.ipv6.conf.default.disable_ipv6=1") != 0 ||
      Sh("ip netns exec " + topo.side(0).ns + " sysctl -w net.ipv6.conf." + topo.side(0).dev +
         ".disable_ipv6=1") != 0) {
    GTEST_SKIP() << "skipped: cannot turn IPv6 off inside the namespace";
  }
  auto without = topo.StartPeer(0, {});
  auto with = topo.StartPeer(1, {});
  // The veth's link-local address needs a moment to leave the tentative state.
  bool has_v6 = WaitUntil([&] {
    return Sh("ip -n " + topo.side(1).ns + " -6 addr show dev " + topo.side(1).dev +
              " scope link -tentative | grep -q inet6") == 0;
  }, 5s);
  without->Send("ipv6");
  ASSERT_TRUE(without->WaitLine([](const std::string& l) { return l.starts_with("ipv6 "); }));
  EXPECT_EQ(without->lines().back(), "ipv6 0");
  if (!has_v6) GTEST_SKIP() << "skipped: no IPv6 link-local address on the veth here";
  with->Send("ipv6");
  ASSERT_TRUE(with->WaitLine([](const std::string& l) { return l.starts_with("ipv6 "); }));
  EXPECT_EQ(with->lines().back(), "ipv6 1");
}

}  // namespace
}  // namespace qel::discovery
