// `qel listen` as a user sees it: the built program in a real terminal
// (tmux, driven with send-keys and read with capture-pane) following real
// sensors (`qel sensor` with the cloud unreachable) in network namespaces of
// the test's own; the host picker over avahi with sensors announced on both
// sides of a veth pair.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/avahi_namespaces.h"
#include "support/eventually.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using testing::RunShell;
using testing::ShellStatus;
using testing::StartedProgram;

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string Join(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) out += (out.empty() ? "" : " ") + Quote(a);
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A configuration folder with a device identity of the test CA, as `qel
// setup` leaves it, and the environment that points a program at it.
class Device {
 public:
  Device(testing::TestCa& ca, const std::string& base, const std::string& name) : base_(base + "/" + name) {
    const std::string dir = base_ + "/.config/qel";
    EXPECT_EQ(ShellStatus("mkdir -p -m 700 " + dir), 0);
    testing::LeafSpec identity{.common_name = name};
    identity.not_after = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
    testing::IssuedLeaf leaf = ca.IssueDevice(identity, name);
    std::ofstream(dir + "/private.key") << leaf.key_pem;
    std::ofstream(dir + "/certificate.crt") << leaf.chain_pem;
    std::ofstream(dir + "/localconfig.json")
        << R"({"qel.endpoint":["127.0.0.1:7000"],"collectors.response.enable_icmp":["true"]})";
    std::ofstream(base_ + "/ca.pem") << ca.RootPem() + ca.IntermediatePem();
  }
  // Shell lines that export the environment.
  std::string Exports() const {
    return "export QEL_CONFIG_DIR=" + Quote(base_) + "\nexport QEL_CLOUD_HOST=127.0.0.1:9\n" +
           "export QEL_CA_CERT_KEY=\"$(cat " + Quote(base_ + "/ca.pem") + ")\"\n" +
           "export QEL_LOCAL_API_PORT=8089 QEL_SENSOR_API_PORT=7443 QEL_DEPLOYMENT_TOKEN=\n";
  }
  const std::string& base() const { return base_; }

 private:
  std::string base_;
};

// A terminal of the test's own (a tmux server on a private socket) running
// one command; read with Screen, typed into with Keys.
class Tmux {
 public:
  Tmux(const std::string& dir, const std::vector<std::string>& prefix, const std::string& script, int w, int h)
      : socket_(dir + "/tmux.sock") {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"tmux", "-S", socket_, "-f", "/dev/null", "new-session", "-d", "-s", "t", "-x",
                             std::to_string(w), "-y", std::to_string(h), "sh " + script});
    started_ = ShellStatus(Join(argv)) == 0 &&
               ShellStatus("tmux -S " + Quote(socket_) + " set-option -t t remain-on-exit on") == 0;
  }
  ~Tmux() { (void)ShellStatus("tmux -S " + Quote(socket_) + " kill-server 2>/dev/null"); }
  bool started() const { return started_; }
  std::string Screen() const { return RunShell("tmux -S " + Quote(socket_) + " capture-pane -p -t t 2>/dev/null").out; }
  // The screen with its colours and attributes as escape sequences.
  std::string StyledScreen() const {
    return RunShell("tmux -S " + Quote(socket_) + " capture-pane -p -e -t t 2>/dev/null").out;
  }
  void Keys(const std::string& keys) const { (void)ShellStatus("tmux -S " + Quote(socket_) + " send-keys -t t " + keys); }
  void Resize(int w, int h) const {
    (void)ShellStatus("tmux -S " + Quote(socket_) + " resize-window -t t -x " + std::to_string(w) + " -y " +
                      std::to_string(h));
  }
  // Waits until the screen satisfies `pred`; the last screen in `out`.
  template <class Pred>
  bool WaitFor(Pred pred, std::string& out, std::chrono::seconds limit = 60s) const {
    return testing::Eventually(
        [&] {
          out = Screen();
          return pred(out);
        },
        limit, 50ms);
  }

 private:
  std::string socket_;
  bool started_ = false;
};

// A script that runs `qel listen` with the device's environment and leaves
// its exit code and standard error in files beside it.
std::string ListenScript(const std::string& dir, const Device& device, const std::string& extra_env,
                         const std::vector<std::string>& args) {
  const std::string path = dir + "/listen.sh";
  std::ofstream(path) << device.Exports() << extra_env << "export TERM=screen-256color\n"
                      << Quote(QEL_BINARY) << " listen " << Join(args) << " 2>" << Quote(dir + "/listen.err")
                      << "\necho $? > " << Quote(dir + "/listen.exit.tmp") << "\nmv " << Quote(dir + "/listen.exit.tmp")
                      << " " << Quote(dir + "/listen.exit") << "\n";
  return path;
}

// The last line with something on it.
std::string LastLine(const std::string& screen) {
  std::vector<std::string> lines = Lines(screen);
  while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos) lines.pop_back();
  return lines.empty() ? "" : lines.back();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Has(const std::string& screen, const std::string& text) { return screen.find(text) != std::string::npos; }

// The hop table's Internet row shows figures in milliseconds.
bool InternetFigures(const std::string& screen) {
  for (const std::string& line : Lines(screen)) {
    size_t at = line.find("Internet  ");
    if (at != std::string::npos && line.find(" ms", at) != std::string::npos) return true;
  }
  return false;
}

class QelListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (ShellStatus("command -v tmux") != 0) GTEST_SKIP() << "tmux is not installed";
  }
  // Starts `qel sensor` through `prefix` (a namespace) and waits until its
  // local API answers.
  std::unique_ptr<StartedProgram> StartSensor(const Device& device, const std::vector<std::string>& prefix) {
    const std::string script = device.base() + "/sensor.sh";
    std::ofstream(script) << device.Exports() << "exec " << Quote(QEL_BINARY) << " sensor\n";
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"/bin/sh", script});
    auto sensor = std::make_unique<StartedProgram>(argv);
    std::vector<std::string> curl = prefix;
    curl.insert(curl.end(), {"curl", "-s", "-m", "5", "http://127.0.0.1:8089/api/v1/device"});
    EXPECT_TRUE(testing::Eventually(
        [&] { return RunShell(Join(curl)).out.rfind("{", 0) == 0 || !sensor->Running(); }, 90s, 100ms));
    if (!sensor->Running()) ADD_FAILURE() << "the sensor ended: " << sensor->Finish().err;
    return sensor;
  }

  testing::TestCa ca_;
  testing::TempDir tmp_;
};

TEST_F(QelListenTest, DashboardFollowsASensorThroughResizeKeysAndItsEnd) {
  const std::string ns = "qel-lsn-" + std::to_string(getpid());
  struct Cleanup {
    std::string ns;
    ~Cleanup() { (void)ShellStatus("ip netns del " + ns + " 2>/dev/null"); }
  } cleanup{ns};
  // Loopback and a veth pair with an address: a network for the sensor to measure on.
  ASSERT_EQ(ShellStatus("ip netns add " + ns + " && ip -n " + ns + " link set lo up && ip -n " + ns +
                        " link add d0 type veth peer name d1 && ip -n " + ns + " addr add 10.254.7.1/24 dev d0 && ip -n " +
                        ns + " link set d1 up && ip -n " + ns + " link set d0 up"),
            0);
  const std::vector<std::string> in_ns = {"/usr/sbin/ip", "netns", "exec", ns};

  Device sensor_device(ca_, tmp_.path(), "sensor-0001");
  Device viewer(ca_, tmp_.path(), "viewer-0002");
  auto sensor = StartSensor(sensor_device, in_ns);
  ASSERT_TRUE(sensor->Running());

  Tmux tmux(tmp_.path(), in_ns, ListenScript(tmp_.path(), viewer, "", {"127.0.0.1"}), 120, 40);
  ASSERT_TRUE(tmux.started());
  std::string screen;
  // Header, both panes and live figures from the sensor: the Info pane's
  // discrete values and the hop table's Internet row in milliseconds.
  ASSERT_TRUE(tmux.WaitFor(
      [](const std::string& s) {
        return Has(s, "Qel 127.0.0.1:7443") && !Has(s, "Loading...") && Has(s, "Pingers") && InternetFigures(s);
      },
      screen, 120s))
      << screen << ReadFile(tmp_.path() + "/listen.err");
  std::vector<std::string> lines = Lines(screen);
  ASSERT_GE(lines.size(), 38u) << screen;
  EXPECT_NE(lines[0].find("╭"), std::string::npos);
  EXPECT_NE(lines[1].find("│ Qel 127.0.0.1:7443 │"), std::string::npos);
  EXPECT_EQ(lines[3].rfind("Info", 0), 0u) << screen;
  EXPECT_NE(lines[3].find("Metrics"), std::string::npos);
  // Header, panes and footer fill the terminal but its last two lines.
  EXPECT_NE(lines[37].find("tab: switch scroll focus"), std::string::npos) << screen;
  for (const char* text : {"Network", "Router", "Internet", "Pingers", "GeoIP", "Qel Score", "Responsiveness",
                           "Reliability", "Speed", "Lag", "Latency", "Jitter", "Loss", "Best", "Avg", "Worst",
                           "Time", "Download", "Upload", "Type"}) {
    EXPECT_TRUE(Has(screen, text)) << text << "\n" << screen;
  }

  // A smaller terminal: the frame is drawn again to its size.
  tmux.Resize(100, 30);
  ASSERT_TRUE(tmux.WaitFor(
      [](const std::string& s) {
        auto l = Lines(s);
        return l.size() >= 28 && Has(l[27], "tab: switch scroll focus") && Has(s, "Qel 127.0.0.1:7443");
      },
      screen))
      << screen;
  EXPECT_EQ(LastLine(screen), "tab: switch scroll focus");

  // The sensor goes away: the dashboard stays, showing what it had.
  sensor->Signal(SIGINT);
  EXPECT_EQ(sensor->Finish(60s).exit_code, 0);
  const std::string before = tmux.Screen();
  EXPECT_TRUE(Has(before, "Hop"));
  ASSERT_TRUE(testing::Eventually([&] { return RunShell("ip netns exec " + ns + " ss -Hltn 'sport = :7443' | grep -q LISTEN").exit_code != 0; }, 30s));
  EXPECT_FALSE(testing::Eventually([&] { return testing::ShellStatus("test -e " + Quote(tmp_.path() + "/listen.exit")) == 0; }, 3s, 100ms));
  EXPECT_TRUE(Has(tmux.Screen(), "Internet  "));

  // Tab moves the accent (palette 92 in 256 colours) from the Info pane's
  // title to the Metrics pane's; the other title turns muted (240).
  auto between_titles = [&] {
    for (const std::string& line : Lines(tmux.StyledScreen())) {
      size_t info = line.find("Info"), metrics = line.find("Metrics");
      if (info != std::string::npos && metrics != std::string::npos && info < metrics) {
        return line.substr(info, metrics - info);
      }
    }
    return std::string();
  };
  EXPECT_TRUE(Has(between_titles(), "240")) << between_titles();
  tmux.Keys("Tab");
  EXPECT_TRUE(testing::Eventually([&] { return Has(between_titles(), "92"); }, 20s, 50ms)) << between_titles();
  // q ends the program with code 0.
  tmux.Keys("q");
  ASSERT_TRUE(testing::Eventually([&] { return !ReadFile(tmp_.path() + "/listen.exit").empty(); }, 30s, 50ms));
  EXPECT_EQ(ReadFile(tmp_.path() + "/listen.exit"), "0\n") << ReadFile(tmp_.path() + "/listen.err");
}

TEST_F(QelListenTest, PickerListsAnnouncedSensorsAndFollowsTheChosenOne) {
  testing::AvahiNamespaces net;
  if (std::string why = net.Up(); !why.empty()) GTEST_SKIP() << why;
  const std::string nowhere = "unix:path=" + net.Path("no-bus");
  auto prefix = [&](size_t side) {
    std::vector<std::string> argv = net.Exec(side, {}, nowhere);
    argv[0] = "/usr/sbin/ip";
    return argv;
  };
  // A sensor on each side (its own announcement off: the test's static
  // services announce them, so the rows are known).
  Device one(ca_, tmp_.path(), "sensor-one");
  Device two(ca_, tmp_.path(), "sensor-two");
  auto sensor_zero = StartSensor(one, prefix(0));
  auto sensor_one = StartSensor(two, prefix(1));
  ASSERT_TRUE(net.Publish(0, {"sensor-zero", "_qel._tcp", 7443}));
  ASSERT_TRUE(net.Publish(1, {"sensor-one", "_qel._tcp", 7443}));
  ASSERT_TRUE(net.Publish(1, {"printer", "_ipp._tcp", 631}));

  Device viewer(ca_, tmp_.path(), "viewer");
  const std::string bus0 = "export DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + net.side(0).bus + "\n";
  std::vector<std::string> tmux_prefix = net.Exec(0, {});
  Tmux tmux(tmp_.path(), tmux_prefix, ListenScript(tmp_.path(), viewer, bus0, {}), 100, 30);
  ASSERT_TRUE(tmux.started());
  const std::string host0 = net.side(0).ns + ".local:7443";
  const std::string host1 = net.side(1).ns + ".local:7443";
  std::string screen;
  ASSERT_TRUE(tmux.WaitFor(
      [&](const std::string& s) { return Has(s, "Select a host to connect to") && Has(s, host0) && Has(s, host1); },
      screen))
      << screen << ReadFile(tmp_.path() + "/listen.err");
  EXPECT_FALSE(Has(screen, ":631")) << "only sensors are listed\n" << screen;

  // A sensor that stops announcing leaves the list; back again, it returns.
  ASSERT_TRUE(net.Withdraw(1, "sensor-one"));
  ASSERT_TRUE(tmux.WaitFor([&](const std::string& s) { return Has(s, host0) && !Has(s, host1); }, screen)) << screen;
  ASSERT_TRUE(net.Publish(1, {"sensor-one", "_qel._tcp", 7443}));
  ASSERT_TRUE(tmux.WaitFor([&](const std::string& s) { return Has(s, host0) && Has(s, host1); }, screen)) << screen;

  // Pick the far side's sensor: move the selection to its row, then enter.
  auto selected = [&](const std::string& s, const std::string& host) {
    for (const std::string& line : Lines(s)) {
      if (Has(line, "> ") && Has(line, host)) return true;
    }
    return false;
  };
  if (!selected(screen, host1)) tmux.Keys("Down");
  ASSERT_TRUE(tmux.WaitFor([&](const std::string& s) { return selected(s, host1); }, screen)) << screen;
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitFor(
      [&](const std::string& s) {
        return Has(s, "Qel " + net.side(1).addr + ":7443") && !Has(s, "Loading...") && InternetFigures(s);
      },
      screen, 120s))
      << screen << ReadFile(tmp_.path() + "/listen.err");
  tmux.Keys("q");
  ASSERT_TRUE(testing::Eventually([&] { return !ReadFile(tmp_.path() + "/listen.exit").empty(); }, 30s, 50ms));
  EXPECT_EQ(ReadFile(tmp_.path() + "/listen.exit"), "0\n") << ReadFile(tmp_.path() + "/listen.err");
}

TEST_F(QelListenTest, QuittingThePickerEndsWithoutConnecting) {
  testing::AvahiNamespaces net;
  if (std::string why = net.Up(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(net.Publish(1, {"sensor-one", "_qel._tcp", 7443}));
  Device viewer(ca_, tmp_.path(), "viewer");
  const std::string bus0 = "export DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + net.side(0).bus + "\n";
  Tmux tmux(tmp_.path(), net.Exec(0, {}), ListenScript(tmp_.path(), viewer, bus0, {}), 80, 24);
  ASSERT_TRUE(tmux.started());
  std::string screen;
  ASSERT_TRUE(tmux.WaitFor([&](const std::string& s) { return Has(s, "1. " + net.side(1).ns + ".local:7443"); },
                           screen))
      << screen << ReadFile(tmp_.path() + "/listen.err");
  tmux.Keys("q");
  ASSERT_TRUE(testing::Eventually([&] { return !ReadFile(tmp_.path() + "/listen.exit").empty(); }, 30s, 50ms));
  EXPECT_EQ(ReadFile(tmp_.path() + "/listen.exit"), "0\n");
  EXPECT_FALSE(Has(tmux.Screen(), "Connecting to"));
}

}  // namespace
}  // namespace qel
