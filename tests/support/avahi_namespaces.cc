#include "support/avahi_namespaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <deque>
#include <fstream>
#include <thread>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/run_program.h"

namespace qel::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a shell command, its output discarded; returns its exit status.
int Shell(const std::string& command) { return RunShell(command + " >/dev/null 2>&1").exit_code; }

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return Eventually(pred, limit, 10ms);
}

// A raw socket on interface `dev` of namespace `ns`: the calling thread
// enters the namespace to make it and returns to its own. -1 on failure.
int PacketSocketIn(const std::string& ns, const std::string& dev) {
  int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int there = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  int fd = -1;
  if (own >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0) {
    fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
    if (fd >= 0) {
      sockaddr_ll addr{};
      addr.sll_family = AF_PACKET;
      addr.sll_protocol = htons(ETH_P_ALL);
      addr.sll_ifindex = static_cast<int>(if_nametoindex(dev.c_str()));
      if (addr.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        fd = -1;
      }
    }
    if (setns(own, CLONE_NEWNET) != 0) std::abort();  // never leave the thread elsewhere
  }
  if (own >= 0) close(own);
  if (there >= 0) close(there);
  return fd;
}

// A veth end leaves the checksums of UDP and TCP to the "hardware", so a
// frame read from a raw socket may carry only a partial one, which the far
// side would drop. Completes them for IPv4 (the daemons speak IPv4 only);
// a checksum that is already right stays as it is.
void CompleteChecksum(std::string& frame) {
  auto byte = [&](size_t i) -> uint32_t { return static_cast<uint8_t>(frame[i]); };
  constexpr size_t ip = 14;
  if (frame.size() < ip + 20 || byte(12) != 0x08 || byte(13) != 0x00 || (byte(ip) >> 4) != 4) return;
  const size_t header = (byte(ip) & 0xf) * 4;
  const size_t total = (byte(ip + 2) << 8) | byte(ip + 3);
  if (header < 20 || total < header || ip + total > frame.size()) return;
  if (((byte(ip + 6) & 0x3f) | byte(ip + 7)) != 0) return;  // a fragment
  const uint32_t protocol = byte(ip + 9);
  const size_t l4 = ip + header;
  const size_t length = total - header;
  size_t at = 0;
  if (protocol == IPPROTO_UDP && length >= 8) {
    at = l4 + 6;
  } else if (protocol == IPPROTO_TCP && length >= 20) {
    at = l4 + 16;
  } else {
    return;
  }
  frame[at] = frame[at + 1] = 0;
  uint32_t sum = protocol + static_cast<uint32_t>(length);
  for (size_t i = ip + 12; i < ip + 20; i += 2) sum += (byte(i) << 8) | byte(i + 1);
  for (size_t i = 0; i + 1 < length; i += 2) sum += (byte(l4 + i) << 8) | byte(l4 + i + 1);
  if (length % 2 == 1) sum += byte(l4 + length - 1) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t checksum = static_cast<uint16_t>(~sum);
  if (checksum == 0 && protocol == IPPROTO_UDP) checksum = 0xffff;
  frame[at] = static_cast<char>(checksum >> 8);
  frame[at + 1] = static_cast<char>(checksum & 0xff);
}

}  // namespace

// Forwards every frame between two raw sockets (checksums completed), each
// `delay` after it came,
// in arrival order, on a thread of its own until destroyed.
class AvahiNamespaces::Relay {
 public:
  Relay(int a, int b, std::chrono::milliseconds delay)
      : a_(a), b_(b), delay_(delay), stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] {
      // It stands in for the kernel's delay qdisc: at real-time priority a
      // loaded machine does not stretch the link's delay by the time the
      // relay waits for a CPU. Without the right to it, it runs as it is.
      sched_param param{};
      param.sched_priority = 10;
      (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
      Loop();
    });
  }
  ~Relay() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stop_, &one, sizeof one);
    thread_.join();
    close(a_);
    close(b_);
    close(stop_);
  }

 private:
  struct Frame {
    Clock::time_point due;
    int out;
    std::string bytes;
  };

  void Loop() {
    for (;;) {
      int timeout = -1;
      if (!queue_.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(queue_.front().due - Clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      pollfd fds[3] = {{a_, POLLIN, 0}, {b_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 3, timeout) < 0 && errno != EINTR) return;
      if (fds[2].revents != 0) return;
      if (fds[0].revents & POLLIN) Drain(a_, b_);
      if (fds[1].revents & POLLIN) Drain(b_, a_);
      const auto now = Clock::now();
      while (!queue_.empty() && queue_.front().due <= now) {
        const Frame& f = queue_.front();
        [[maybe_unused]] ssize_t n = send(f.out, f.bytes.data(), f.bytes.size(), 0);
        queue_.pop_front();
      }
    }
  }

  // Queues every frame waiting on `in` for `out`; the frames this relay
  // itself sent out of `in` come back as outgoing ones and are passed over.
  void Drain(int in, int out) {
    char buf[65536];
    for (;;) {
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(in, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      if (from.sll_pkttype == PACKET_OUTGOING) continue;
      std::string bytes(buf, static_cast<size_t>(n));
      CompleteChecksum(bytes);
      queue_.push_back(Frame{Clock::now() + delay_, out, std::move(bytes)});
    }
  }

  const int a_;
  const int b_;
  const std::chrono::milliseconds delay_;
  const int stop_;
  std::deque<Frame> queue_;
  std::thread thread_;
};

AvahiNamespaces::AvahiNamespaces() = default;

AvahiNamespaces::~AvahiNamespaces() {
  relay_.reset();
  for (auto& s : sides_) {
    StopProcess(s.avahi);
    StopProcess(s.dbus);
  }
  if (made_ns_ >= 1) Shell("ip netns del " + sides_[0].ns);
  if (made_ns_ >= 2) Shell("ip netns del " + sides_[1].ns);
  if (made_middle_) Shell("ip netns del " + middle_ns_);
  if (!dir_.empty()) Shell("rm -rf " + dir_);
}

std::string AvahiNamespaces::Up(const AvahiNamespaceOptions& options) {
  if (geteuid() != 0) return "not running as root";
  for (const char* tool : {"ip", "unshare", "mount", "dbus-daemon", "avahi-daemon"}) {
    if (Shell(std::string("command -v ") + tool) != 0) return std::string(tool) + " not installed";
  }
  char tmpl[] = "/tmp/qel-avahi-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return "cannot make a temporary folder";
  dir_ = tmpl;
  const std::string tag = "qd" + std::to_string(getpid() % 100000);
  sides_[0] = Side{tag + "a", tag + "a0", "10.253.1.1", dir_ + "/bus-a.sock", dir_ + "/a.log",
                   dir_ + "/services-a"};
  sides_[1] = Side{tag + "b", tag + "b0", "10.253.1.2", dir_ + "/bus-b.sock", dir_ + "/b.log",
                   dir_ + "/services-b"};
  if (Shell("ip netns add " + sides_[0].ns) != 0) return "cannot make network namespaces here";
  made_ns_ = 1;
  if (Shell("ip netns add " + sides_[1].ns) != 0) return "cannot make network namespaces here";
  made_ns_ = 2;
  if (options.link_delay == 0ms) {
    if (Shell("ip link add " + sides_[0].dev + " type veth peer name " + sides_[1].dev) != 0) {
      return "cannot make a veth pair";
    }
  } else {
    middle_ns_ = tag + "m";
    if (Shell("ip netns add " + middle_ns_) != 0) return "cannot make network namespaces here";
    made_middle_ = true;
    // The middle says nothing of its own on the link.
    Shell("ip netns exec " + middle_ns_ + " sysctl -w net.ipv6.conf.all.disable_ipv6=1");
    Shell("ip netns exec " + middle_ns_ + " sysctl -w net.ipv6.conf.default.disable_ipv6=1");
    for (auto& s : sides_) {
      const std::string inner = s.dev + "m";
      if (Shell("ip link add " + s.dev + " type veth peer name " + inner) != 0 ||
          Shell("ip link set " + inner + " netns " + middle_ns_) != 0 ||
          Shell("ip -n " + middle_ns_ + " link set " + inner + " up promisc on") != 0) {
        return "cannot make the delayed link";
      }
    }
    int a = PacketSocketIn(middle_ns_, sides_[0].dev + "m");
    int b = PacketSocketIn(middle_ns_, sides_[1].dev + "m");
    if (a < 0 || b < 0) {
      if (a >= 0) close(a);
      if (b >= 0) close(b);
      return "cannot open raw sockets for the delayed link";
    }
    relay_ = std::make_unique<Relay>(a, b, options.link_delay);
  }
  for (auto& s : sides_) {
    if (Shell("ip link set " + s.dev + " netns " + s.ns) != 0 ||
        Shell("ip -n " + s.ns + " addr add " + s.addr + "/24 dev " + s.dev) != 0 ||
        Shell("ip -n " + s.ns + " link set lo up") != 0 ||
        Shell("ip -n " + s.ns + " link set " + s.dev + " up multicast on") != 0 ||
        Shell("ip -n " + s.ns + " route add 224.0.0.0/4 dev " + s.dev) != 0) {
      return "cannot set up the namespace network";
    }
  }
  for (Side& s : sides_) {
    if (Shell("mkdir -p " + s.services) != 0) return "cannot make the services folder";
    const std::string bus_conf = dir_ + "/bus-" + s.ns + ".conf";
    std::ofstream(bus_conf)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path="
        << s.bus
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow user=\"*\"/><allow own=\"*\"/><allow send_type=\"method_call\"/>"
           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    s.dbus = SpawnProcess({"ip", "netns", "exec", s.ns, "dbus-daemon", "--config-file=" + bus_conf,
                           "--nofork", "--nopidfile"},
                          nullptr, nullptr, s.log);
    if (!WaitUntil([&] { return access(s.bus.c_str(), F_OK) == 0; }, 10s)) {
      return "the system bus did not start: " + ReadFile(s.log);
    }
    if (!options.avahi) continue;
    std::ofstream(dir_ + "/avahi-" + s.ns + ".conf")
        << "[server]\nhost-name=" << s.ns << "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces="
        << s.dev << "\nenable-dbus=yes\nratelimit-interval-usec=0\n"
        << options.extra_server_config
        // No AAAA records over IPv4: a host name then resolves to its IPv4
        // address only, never (as a race on a loaded machine may have it)
        // to the link-local IPv6 one.
        << "\n[publish]\npublish-workstation=no\npublish-hinfo=no\npublish-aaaa-on-ipv4=no\n";
    StartAvahi(s);
  }
  for (auto& s : sides_) {
    if (options.avahi && !LogCountReaches(s, "Server startup complete", 1)) {
      return "avahi-daemon did not start: " + ReadFile(s.log);
    }
  }
  return "";
}

void AvahiNamespaces::StartAvahi(Side& s) {
  // A private mount namespace: the daemon keeps its pid file and socket in
  // a /run of its own and reads its static services from our folder.
  s.avahi = SpawnProcess(
      {"ip", "netns", "exec", s.ns, "env", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + s.bus, "unshare",
       "-m", "--propagation", "private", "sh", "-c",
       "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && "
       "mount --bind " + s.services + " /etc/avahi/services && exec avahi-daemon -f " + dir_ +
           "/avahi-" + s.ns + ".conf --no-drop-root --no-chroot --no-rlimits"},
      nullptr, nullptr, s.log);
}

bool AvahiNamespaces::LogCountReaches(const Side& s, const std::string& text, size_t times) {
  return WaitUntil([&] {
    std::string log = ReadFile(s.log);
    size_t n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n >= times;
  }, 15s);
}

void AvahiNamespaces::StopAvahi(size_t i) {
  StopProcess(sides_[i].avahi);
  sides_[i].avahi = -1;
}

bool AvahiNamespaces::RestartAvahi(size_t i) {
  // Counted before the start: the new daemon's line is one more.
  std::string log = ReadFile(sides_[i].log);
  size_t before = 0;
  for (size_t p = log.find("Server startup complete"); p != std::string::npos;
       p = log.find("Server startup complete", p + 1)) {
    ++before;
  }
  StartAvahi(sides_[i]);
  return LogCountReaches(sides_[i], "Server startup complete", before + 1);
}

std::string AvahiNamespaces::ServiceFile(const Side& s, const std::string& name) const {
  std::string file;
  for (char c : name) file += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return s.services + "/" + file + ".service";
}

namespace {

std::string XmlText(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

bool AvahiNamespaces::Publish(size_t i, const StaticService& service) {
  Side& s = sides_[i];
  if (s.avahi <= 0) return false;
  const std::string established = "Service \"" + service.name + "\" (";
  const size_t before = Count(ReadFile(s.log), established);
  {
    std::ofstream out(ServiceFile(s, service.name));
    out << "<?xml version=\"1.0\" standalone='no'?>\n"
           "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n<service-group>\n<name>"
        << XmlText(service.name) << "</name>\n<service protocol=\"ipv4\">\n<type>"
        << XmlText(service.type) << "</type>\n<port>" << service.port << "</port>\n";
    for (const auto& t : service.txt) out << "<txt-record>" << XmlText(t) << "</txt-record>\n";
    out << "</service>\n</service-group>\n";
    if (!out) return false;
  }
  // A reload reads the folder again; unchanged services stay as they are.
  kill(s.avahi, SIGHUP);
  return WaitUntil([&] { return Count(ReadFile(s.log), established) > before; }, 15s);
}

bool AvahiNamespaces::Withdraw(size_t i, const std::string& name) {
  Side& s = sides_[i];
  if (s.avahi <= 0) return false;
  const std::string file = ServiceFile(s, name);
  const std::string vanished = "Service group file /etc/avahi/services/" +
                               file.substr(file.rfind('/') + 1) + " vanished";
  const size_t before = Count(ReadFile(s.log), vanished);
  if (unlink(file.c_str()) != 0) return false;
  kill(s.avahi, SIGHUP);
  return WaitUntil([&] { return Count(ReadFile(s.log), vanished) > before; }, 15s);
}

std::vector<std::string> AvahiNamespaces::Exec(size_t i, const std::vector<std::string>& command,
                                               const std::string& bus_override) const {
  const Side& s = sides_[i];
  std::vector<std::string> argv = {
      "ip", "netns", "exec", s.ns, "env",
      "DBUS_SYSTEM_BUS_ADDRESS=" + (bus_override.empty() ? "unix:path=" + s.bus : bus_override),
      "AVAHI_COMPAT_NOWARN=1"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::string AvahiNamespaces::Path(const std::string& name) const { return dir_ + "/" + name; }

}  // namespace qel::testing
