// A sensor's discovery as a separate process, for the namespace tests: one
// process reaches one system bus (libdbus reads the bus address once per
// process), so each namespace gets its own peer.
//
//   discovery_peer [--port N] [--hostname H] [--service-name S]
//                  [--host-override H] [--ms] [--mask M] [--policy]
//                  [--slow-callback]
//   discovery_peer --flood N      (publishes N hostile services itself)
//
// Commands, one per line on stdin: start, stop, restart, reload, table, ipv6,
// ping, release, quit.
// --slow-callback: the first browse callback prints "callback entered" and
// waits for "release", then prints its table and "callback returned"; the
// client's Close then gives up after 300 ms.
// Output lines on stdout (texts in Go's %q form):
//   started ok | started err "<error>"
//   table <n>, then n lines: svc "<key>" "<name>" "<type>" "<host>" <port>
//       "<v>" "<bd>" <ms 0|1> <best address or ->, then "end"
//   log <LEVEL> "<message>" "<error attribute>"   (warnings and errors)
//   event <op> "<name>" "<TXT strings as %v>"       (each browse event)
//   pong | stopped | reloaded <ok|err> | ipv6 <0|1> | flood published
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/log.h"
#include "foundation/text/quote.h"
#include "platform/discovery/service_discovery.h"

namespace qel::discovery {
namespace {

std::mutex out_mu;

void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Prints warnings and errors, and each browse event with its TXT strings.
class PrintLogs final : public log::Handler {
 public:
  bool Enabled(log::Level level) const override { return true; }
  void Handle(const log::Record& r) override {
    std::string err, op, name, txt;
    for (const auto& a : r.attrs) {
      if (a.key == "error") err = log::AttrValueText(a.value);
      if (a.key == "op") op = log::AttrValueText(a.value);
      if (a.key == "name") name = log::AttrValueText(a.value);
      if (a.key == "text") txt = log::AttrValueText(a.value);
    }
    if (r.message == "zeroconf: ") {
      Say("event " + op + " " + text::Quote(name) + " " + text::Quote(txt));
    } else if (r.level >= log::Level::kWarn) {
      Say("log " + std::string(log::LevelName(r.level)) + " " + text::Quote(r.message) + " " +
          text::Quote(err));
    }
  }
};

class PeerHost final : public HostFacts {
 public:
  explicit PeerHost(std::string name) : name_(std::move(name)) {}
  Expected<std::string> HostName() const override { return name_; }
  std::vector<HostInterface> Interfaces() const override {
    return SystemHostFacts()->Interfaces();
  }

 private:
  std::string name_;
};

void PrintTable(const ServiceTable& table) {
  std::string out = "table " + std::to_string(table.size());
  for (const auto& [key, s] : table) {
    auto best = s.BestAddress();
    out += "\nsvc " + text::Quote(key) + " " + text::Quote(s.Name) + " " + text::Quote(s.Type) +
           " " + text::Quote(s.Hostname) + " " + std::to_string(s.Port) + " " +
           text::Quote(s.Version) + " " + text::Quote(s.BuildDate) + " " +
           (s.MeasurementServerEnabled ? "1" : "0") + " " + (best ? best->String() : "-");
  }
  out += "\nend";
  Say(out);
}

// --- the flood: many services, hostile names and an oversized TXT ---

struct Flood {
  AvahiSimplePoll* poll = nullptr;
  int groups_left = 0;
};

void FloodGroupState(AvahiEntryGroup*, AvahiEntryGroupState state, void* data) {
  auto* f = static_cast<Flood*>(data);
  if (state == AVAHI_ENTRY_GROUP_ESTABLISHED && --f->groups_left == 0) Say("flood published");
  if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE) {
    Say("log ERROR \"flood group failed\" \"\"");
  }
}

int RunFlood(int n) {
  Flood f;
  f.poll = avahi_simple_poll_new();
  int err = 0;
  AvahiClient* client =
      avahi_client_new(avahi_simple_poll_get(f.poll), AvahiClientFlags(0), nullptr, nullptr, &err);
  if (client == nullptr) {
    Say("flood failed " + text::Quote(avahi_strerror(err)));
    return 1;
  }
  constexpr int kPerGroup = 50;
  AvahiEntryGroup* group = nullptr;
  // An oversized TXT: as many 255-byte strings as one mDNS message carries.
  AvahiStringList* big = avahi_string_list_add(nullptr, ("v=" + std::string(253, 'x')).c_str());
  for (int i = 0; i < 28; ++i) {
    big = avahi_string_list_add(big, ("k" + std::to_string(i) + "=" + std::string(250, 'y')).c_str());
  }
  AvahiStringList* small = avahi_string_list_add(nullptr, "v=0.0.1");
  small = avahi_string_list_add(small, "ms=1");
  for (int i = 0; i < n; ++i) {
    if (i % kPerGroup == 0) {
      if (group != nullptr) avahi_entry_group_commit(group);
      group = avahi_entry_group_new(client, FloodGroupState, &f);
      ++f.groups_left;
    }
    // Control characters in every name; the first one carries the big TXT.
    std::string name = "flood\x01\x1b[2J\x7f" + std::to_string(i);
    int rc = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                  AvahiPublishFlags(0), name.c_str(), "_qel._tcp",
                                                  nullptr, nullptr, 9000, i == 0 ? big : small);
    if (rc < 0) Say("log ERROR " + text::Quote("flood add " + name) + " " + text::Quote(avahi_strerror(rc)));
  }
  if (group != nullptr) avahi_entry_group_commit(group);
  avahi_string_list_free(big);
  avahi_string_list_free(small);

  std::atomic<bool> quit{false};
  std::thread loop([&] {
    while (!quit && avahi_simple_poll_iterate(f.poll, 100) == 0) {
    }
  });
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    if (line == "ping") Say("pong");
  }
  quit = true;
  loop.join();
  avahi_client_free(client);
  avahi_simple_poll_free(f.poll);
  return 0;
}

int Main(int argc, char** argv) {
  uint16_t port = 0;
  std::string hostname = "peer";
  std::optional<NameOverrides> overrides;
  bool ms = false;
  BrowseTypes mask = 0;
  bool policy = false;
  bool slow_callback = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--port") port = static_cast<uint16_t>(std::stoi(next()));
    else if (a == "--hostname") hostname = next();
    else if (a == "--service-name") (overrides ? *overrides : overrides.emplace()).ServiceName = next();
    else if (a == "--host-override") (overrides ? *overrides : overrides.emplace()).HostName = next();
    else if (a == "--ms") ms = true;
    else if (a == "--mask") mask = std::stoull(next());
    else if (a == "--policy") policy = true;
    else if (a == "--slow-callback") slow_callback = true;
    else if (a == "--flood") return RunFlood(std::stoi(next()));
  }
  log::SetDefaultHandler(std::make_shared<PrintLogs>());
  ServiceDiscoveryOptions options;
  options.host = std::make_shared<PeerHost>(hostname);
  std::mutex release_mu;
  std::condition_variable release_cv;
  bool released = false;
  Callback callback = PrintTable;
  if (slow_callback) {
    options.new_client = [host = options.host] {
      ZeroconfOptions o;
      o.network = "udp4";
      o.interfaces = host->Interfaces();
      o.close_deadline = std::chrono::milliseconds(300);
      return NewAvahiClient(std::move(o));
    };
    callback = [&, entered = false](const ServiceTable& table) mutable {
      if (entered) return;
      entered = true;
      Say("callback entered");
      std::unique_lock lock(release_mu);
      release_cv.wait(lock, [&] { return released; });
      PrintTable(table);
      Say("callback returned");
    };
  }
  ServiceDiscovery sd(policy ? permissions::NewPolicy({}) : nullptr, std::move(options));
  (void)sd.UpdateConfig(port, overrides, ms, mask, callback);

  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    if (line == "start" || line == "restart") {
      Status st = line == "start" ? sd.Start() : sd.Restart();
      Say(st ? "started ok" : "started err " + text::Quote(st.error().Message()));
    } else if (line == "stop") {
      sd.Stop();
      Say("stopped");
    } else if (line == "reload") {
      Status st = sd.Reload();
      Say(std::string("reloaded ") + (st ? "ok" : "err"));
    } else if (line == "release") {
      std::lock_guard lock(release_mu);
      released = true;
      release_cv.notify_all();
    } else if (line == "ping") {
      Say("pong");
    } else if (line == "ipv6") {
      Say(std::string("ipv6 ") + (Ipv6Available(*SystemHostFacts()) ? "1" : "0"));
    } else if (line == "table") {
      PrintTable(sd.GetLocalServices(~BrowseTypes{0}));
    }
  }
  return 0;
}

}  // namespace
}  // namespace qel::discovery

int main(int argc, char** argv) { return qel::discovery::Main(argc, argv); }
