/*
 * Runs a TURN relay as a child process and keeps it running until the caller's task group ends.
 * StartTURN turns the host into addresses, tries the listening port, writes a private
 * configuration, spawns the relay and probes it over UDP; only then does a supervisor task take
 * over. Callers and that task share one TURNRelay: its addresses and paths are set before the task
 * starts and stay as they are, while the process id and start count are atomics that change with
 * each run. The private folder lasts across restarts, because every run reads the same
 * configuration file.
 */
#include "probes/measureserver/turn_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <openssl/rand.h>

#include "foundation/log/log.h"
#include "foundation/text/format.h"

namespace qel::measureserver {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Bounds the wait for the first start alone: the supervisor does not probe a relay it has
// restarted.
constexpr seconds kReadyLimit{10};
constexpr seconds kKillAfter{5};
constexpr seconds kFirstRestartDelay{1};
constexpr seconds kMaxRestartDelay{30};
constexpr seconds kHealthyRun{60};

// Peers the relay never reaches: this host, its private and shared
// networks, link-local and multicast, and the reserved rest.
constexpr const char* kDeniedPeers[] = {
    "0.0.0.0-0.255.255.255",         "10.0.0.0-10.255.255.255",
    "100.64.0.0-100.127.255.255",    "127.0.0.0-127.255.255.255",
    "169.254.0.0-169.254.255.255",   "172.16.0.0-172.31.255.255",
    "192.0.0.0-192.0.0.255",         "192.168.0.0-192.168.255.255",
    "198.18.0.0-198.19.255.255",     "224.0.0.0-255.255.255.255",
    "::1",                           "::ffff:0.0.0.0-::ffff:255.255.255.255",
    "64:ff9b::-64:ff9b::ffff:ffff",  "fc00::-fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    "fe80::-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    "ff00::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
};

// Lower-cases the first letter so that the text reads on after a prefix, as in "open /dev/null:
// permission denied". The cast matters because tolower is undefined for negative char values.
std::string Errno(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Binds a UDP socket to addr:port and lets it go: can the relay have it?
Status TryBind(bool v6, const std::string& addr, uint16_t port) {
  const std::string network = v6 ? "udp6" : "udp4";
  const std::string shown = v6 ? "[" + addr + "]:" + std::to_string(port)
                               : addr + ":" + std::to_string(port);
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(text::Sprintf("bind %s %s: %s", network, shown, Errno(errno)));
  sockaddr_storage ss{};
  socklen_t len = 0;
  int one = 1;
  if (v6) {
    // Without this, a socket on the IPv6 wildcard address could claim the IPv4 port as well, and
    // the test would fail because of an IPv4 user of the port.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  // Saved at once, since close may overwrite errno.
  int err = errno;
  close(fd);
  if (rc != 0) return Unexpected(text::Sprintf("bind %s %s: %s", network, shown, Errno(err)));
  return Ok();
}

// A STUN binding request to `address` ("ip" on `port`) is answered.
bool AnswersStun(const std::string& address, uint16_t port) {
  bool v6 = address.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  // A STUN header with no attributes is a complete binding request. Its last 12 bytes are the
  // transaction id, filled with random bytes so that the reply can be matched to this request.
  std::array<uint8_t, 20> req{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  RAND_bytes(req.data() + 8, 12);
  bool ok = false;
  if (sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) ==
      ssize_t(req.size())) {
    pollfd p{fd, POLLIN, 0};
    // With no reply, a try lasts about 200 ms. That paces the loop in StartTURN, which gets some
    // 50 tries into its 10 s and can look at the child between them.
    if (poll(&p, 1, 200) == 1) {
      std::array<uint8_t, 512> resp;
      ssize_t n = recv(fd, resp.data(), resp.size(), 0);
      // Accepts only a binding success response that echoes this request's transaction id, so a
      // stray packet does not count as the relay being up.
      ok = n >= 20 && resp[0] == 0x01 && resp[1] == 0x01 &&
           std::memcmp(resp.data() + 8, req.data() + 8, 12) == 0;
    }
  }
  close(fd);
  return ok;
}

Status WritePrivateFile(const std::string& path, const std::string& data) {
  // The mode applies from the moment the file exists, so the secret is at no time readable by
  // other users. O_EXCL makes the call fail if the name is already there, even as a symbolic link.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(text::Sprintf("open %s: %s", path, Errno(errno)));
  size_t off = 0;
  // write may take only part of the data, so the loop goes on from where it stopped.
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return Unexpected(text::Sprintf("write %s: %s", path, Errno(err)));
    }
    off += size_t(n);
  }
  fsync(fd);
  close(fd);
  return Ok();
}

// Starts the relay; its output goes nowhere (coturn's log names users).
Expected<pid_t> Spawn(const std::string& binary, const std::string& config_file) {
  // The argument list is built before the fork: allocating memory in the child could deadlock on a
  // lock that another thread held at that moment.
  std::vector<std::string> args = {binary, "-c", config_file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return Unexpected(text::Sprintf("open /dev/null: %s", Errno(errno)));
  int status_pipe[2];
  // Tells the parent whether exec worked. A successful exec closes the child's write end through
  // O_CLOEXEC, and the parent reads end of file; a failed one sends its errno down the pipe first.
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    close(devnull);
    return Unexpected(text::Sprintf("pipe: %s", Errno(errno)));
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execvp(argv[0], argv.data());
    int err = errno;
    (void)!write(status_pipe[1], &err, sizeof err);
    _exit(127);
  }
  int fork_err = errno;
  close(devnull);
  // The parent has to drop its own copy of the write end before reading, or the read would never
  // see end of file after a successful exec.
  close(status_pipe[1]);
  if (pid < 0) {
    close(status_pipe[0]);
    return Unexpected(text::Sprintf("fork: %s", Errno(fork_err)));
  }
  int exec_err = 0;
  ssize_t n = read(status_pipe[0], &exec_err, sizeof exec_err);
  close(status_pipe[0]);
  if (n == ssize_t(sizeof exec_err)) {
    // The child has already given up, so it is reaped here and leaves no zombie behind.
    waitpid(pid, nullptr, 0);
    return Unexpected(text::Sprintf("exec %s: %s", binary, Errno(exec_err)));
  }
  return pid;
}

// Ends the child: SIGTERM, SIGKILL after kKillAfter; reaps it.
void Terminate(pid_t pid) {
  kill(pid, SIGTERM);
  const auto give_up = std::chrono::steady_clock::now() + kKillAfter;
  // waitpid returns 0 while the child still runs, so the loop looks every 20 ms and ends as soon
  // as the child is reaped or there is none to wait for.
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return;
    }
    usleep(20'000);
  }
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "ended";
}

// Deletes the files by name and then the folder, since rmdir only removes an empty one. A further
// file written there by a new relay option must be added to this list, or the folder stays.
void RemoveDir(const std::string& dir) {
  for (const char* name : {"turnserver.conf", "turnserver.pid", "turndb"}) {
    unlink((dir + "/" + name).c_str());
  }
  rmdir(dir.c_str());
}

}  // namespace

// Lets the file-local code and the supervisor's lambda reach TURNRelay's private fields without
// public setters. Set writes plain strings without a lock, so it must run before the object is
// shared with another thread.
struct TURNRelay::Access {
  static void Set(TURNRelay& r, std::vector<std::string> addresses, std::string dir,
                  std::string config, std::string probe) {
    r.addresses_ = std::move(addresses);
    r.dir_ = std::move(dir);
    r.config_file_ = std::move(config);
    r.probe_address_ = std::move(probe);
  }
  static std::atomic<pid_t>& Pid(TURNRelay& r) { return r.pid_; }
  static std::atomic<int>& Starts(TURNRelay& r) { return r.starts_; }
  static const std::string& Dir(const TURNRelay& r) { return r.dir_; }
  static const std::string& Probe(const TURNRelay& r) { return r.probe_address_; }
};

// Tries the host as an IPv4 literal, then as an IPv6 literal, and only then asks the resolver, so
// literals need no lookup and fill just one of the two fields.
Expected<RelayIPs> ResolveRelayIPs(const std::string& host) {
  RelayIPs out;
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    out.v4 = host;
    return out;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    // A mapped address carries its IPv4 address in the last four of its 16 bytes, and is handled
    // as plain IPv4 from here on.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
      out.v4 = buf;
    } else {
      out.v6 = host;
    }
    return out;
  }
  addrinfo hints{};
  // Asking for one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return Unexpected(text::Errorf("could not resolve relay host %q: %w", host,
                                   Error(std::string("lookup ") + host + ": " + gai_strerror(rc))));
  }
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN];
    // The first address of each family wins; later ones are ignored.
    if (ai->ai_family == AF_INET && out.v4.empty()) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
      out.v4 = buf;
    } else if (ai->ai_family == AF_INET6 && out.v6.empty()) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf,
                sizeof buf);
      out.v6 = buf;
    }
  }
  freeaddrinfo(res);
  if (out.v4.empty() && out.v6.empty()) {
    return Unexpected(text::Errorf("no usable IPs resolved for %q", host));
  }
  return out;
}

// The ports are tried before anything is created, so those failures have nothing to undo. Once the
// private folder exists, each failure path has to remove it before returning.
Expected<std::shared_ptr<TURNRelay>> StartTURN(async::TaskGroup& group,
                                               const TURNRelayOptions& o) {
  auto ips = ResolveRelayIPs(o.host);
  if (!ips) return Unexpected(text::Errorf("TURN: %w", ips.error()));
  std::string config = "# Written by the measurement server; holds the relay's secret.\n";
  std::vector<std::string> addresses;
  auto add = [&](const std::string& line) { config += line + "\n"; };
  bool v4 = false, v6 = false;
  std::string probe;
  if (!ips->v4.empty()) {
    std::string bind_at = o.listen_v4.empty() ? "0.0.0.0" : o.listen_v4;
    if (auto st = TryBind(false, bind_at, o.port); !st) {
      return Unexpected(text::Errorf("TURN: IPv4: %w", st.error()));
    }
    v4 = true;
    if (!o.listen_v4.empty()) add("listening-ip=" + o.listen_v4);
    // An address of this host is where relayed traffic leaves from; any
    // other (the public side of a NAT) is only announced.
    add((TryBind(false, ips->v4, 0) ? "relay-ip=" : "external-ip=") + ips->v4);
    addresses.push_back(ips->v4);
    probe = o.listen_v4.empty() ? "127.0.0.1" : o.listen_v4;
  }
  if (!ips->v6.empty()) {
    std::string bind_at = o.listen_v6.empty() ? "::" : o.listen_v6;
    // Unlike IPv4 above, a failed IPv6 bind is not fatal by itself: the family is left out of the
    // configuration and of the announced addresses.
    if (auto st = TryBind(true, bind_at, o.port); !st) {
      log::Warn("TURN: IPv6 unavailable, continuing with IPv4 only", {{"error", st.error()}});
    } else {
      v6 = true;
      if (!o.listen_v6.empty()) add("listening-ip=" + o.listen_v6);
      add((TryBind(true, ips->v6, 0) ? "relay-ip=" : "external-ip=") + ips->v6);
      addresses.push_back(ips->v6);
      // IPv4 is preferred for the probe; IPv6 serves only when there is no IPv4 listener. A
      // wildcard listener is probed through loopback.
      if (probe.empty()) probe = o.listen_v6.empty() ? "::1" : o.listen_v6;
    }
  }
  if (!v4 && !v6) return Unexpected("TURN: no listeners could be bound");

  std::string parent = o.parent_dir;
  if (parent.empty()) parent = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string dir_template = parent + "/qel-turn-XXXXXX";
  // mkdtemp replaces the X's in place and creates the folder with mode 0700, so the string holds
  // the real path only after this call.
  if (mkdtemp(dir_template.data()) == nullptr) {
    return Unexpected(text::Errorf("TURN: failed to create server: %w",
                                   Error(text::Sprintf("mkdtemp %s: %s", parent, Errno(errno)))));
  }
  const std::string dir = dir_template;
  const std::string config_file = dir + "/turnserver.conf";
  add("listening-port=" + std::to_string(o.port));
  add("min-port=" + std::to_string(o.min_port));
  add("max-port=" + std::to_string(o.max_port));
  add("realm=" + o.host);
  add("use-auth-secret");
  add("static-auth-secret=" + o.shared_secret);
  add("fingerprint");
  for (const char* opt : {"no-tcp", "no-tls", "no-dtls", "no-cli", "no-tcp-relay",
                          "no-multicast-peers", "no-software-attribute", "no-stdout-log"}) {
    add(opt);
  }
  for (const char* range : kDeniedPeers) add(std::string("denied-peer-ip=") + range);
  add("log-file=/dev/null");
  add("simple-log");
  add("pidfile=" + dir + "/turnserver.pid");
  add("userdb=" + dir + "/turndb");
  if (auto st = WritePrivateFile(config_file, config); !st) {
    RemoveDir(dir);
    return Unexpected(text::Errorf("TURN: failed to create server: %w", st.error()));
  }

  auto relay = std::make_shared<TURNRelay>();
  TURNRelay::Access::Set(*relay, addresses, dir, config_file, probe);
  auto first = Spawn(o.binary, config_file);
  if (!first) {
    RemoveDir(dir);
    return Unexpected(text::Errorf("TURN: failed to create server: %w", first.error()));
  }
  TURNRelay::Access::Pid(*relay) = *first;
  TURNRelay::Access::Starts(*relay) = 1;
  bool ready = false;
  for (auto until = std::chrono::steady_clock::now() + kReadyLimit;
       std::chrono::steady_clock::now() < until;) {
    if (AnswersStun(probe, o.port)) {
      ready = true;
      break;
    }
    if (waitpid(*first, nullptr, WNOHANG) != 0) break;  // it died
  }
  if (!ready) {
    Terminate(*first);
    RemoveDir(dir);
    return Unexpected(text::Errorf("TURN: failed to create server: %w",
                                   Error("relay did not answer on its port")));
  }
  std::string listed;
  for (const auto& a : addresses) listed += (listed.empty() ? "" : " ") + a;
  log::Info("TURN server started", {{"port", int(o.port)}, {"relay_ips", "[" + listed + "]"}});

  // Copied because `o` is a reference that may be gone by the time the supervisor restarts the
  // relay.
  const std::string binary = o.binary;
  runtime::Context ctx = group.Context();
  // The captured shared_ptr keeps the state alive for the supervisor even after the caller has
  // dropped its own.
  group.Run("turn-supervisor", [relay, binary, ctx]() -> Status {
    auto& pid = TURNRelay::Access::Pid(*relay);
    auto delay = std::chrono::duration_cast<milliseconds>(kFirstRestartDelay);
    auto started = std::chrono::steady_clock::now();
    while (true) {
      pid_t child = pid.load();
      int status = 0;
      // Polls instead of blocking in waitpid, so that the end of the context is noticed as well as
      // the end of the child. The loop is skipped when no child runs.
      while (child > 0 && !ctx.IsDone()) {
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) break;
        ctx.WaitFor(milliseconds(100));
      }
      if (ctx.IsDone()) {
        log::Info("stopping TURN server");
        if (child > 0) Terminate(child);
        pid = 0;
        // The folder goes last, when the relay no longer uses its files.
        RemoveDir(TURNRelay::Access::Dir(*relay));
        return Ok();
      }
      pid = 0;
      if (child > 0) {
        log::Warn("TURN relay exited, restarting",
                  {{"error", ExitText(status)}, {"in", std::chrono::nanoseconds(delay)}});
      }
      // Measured from the last spawn and before the back-off wait, so only time since the start
      // counts: after a run of 61 s the delay is back to 1 s, after one of 59 s it is kept.
      if (std::chrono::steady_clock::now() - started > kHealthyRun) {
        delay = std::chrono::duration_cast<milliseconds>(kFirstRestartDelay);
      }
      if (ctx.WaitFor(delay)) continue;  // stopping: handled above
      auto next = Spawn(binary, relay->ConfigFile());
      started = std::chrono::steady_clock::now();
      // On failure the process id stays 0 and the start is not counted. The next pass then skips
      // both the child wait and the exit warning, and goes straight to the longer delay.
      if (next) {
        pid = *next;
        TURNRelay::Access::Starts(*relay)++;
      } else {
        log::Error("failed to restart TURN relay", {{"error", next.error()}});
      }
      // Relays that keep dying early are retried after 1, 2, 4, 8 and 16 s, then every 30 s, as
      // doubling 16 gives 32 and the cap holds it.
      delay = std::min(delay * 2, std::chrono::duration_cast<milliseconds>(kMaxRestartDelay));
    }
  });
  return relay;
}

}  // namespace qel::measureserver
