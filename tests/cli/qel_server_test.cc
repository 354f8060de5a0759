// `qel server` as an operator runs it: the built program in a network
// namespace of the test's own (its ports, port 80 and the TURN relay's are
// private there), with a device certificate already provisioned, the
// operator's web certificate, a stop by SIGINT, and the start-up errors.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/run_program.h"
#include "support/test_ca.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using testing::ProgramResult;
using testing::RunProgram;
using testing::RunShell;
using testing::StartedProgram;

// Lies under the same parent domain as the cloud host in Env(), core.qel.test. The ACME test
// configures only the subdomain "web", so this must equal the full name the server builds from the
// two, or its fetch fails.
constexpr char kWebDomain[] = "web.servers.qel.test";

class QelServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/qel-server-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // Env() hands the program base_ alone as QEL_CONFIG_DIR; the key and certificate go into
    // .config/qel below it.
    const std::string config_dir = base_ + "/.config/qel";
    ASSERT_EQ(std::system(("mkdir -p -m 700 " + config_dir).c_str()), 0);
    testing::LeafSpec device{.common_name = "sensor-0001"};
    device.not_after = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
    auto leaf = ca_.IssueDevice(device);
    // Each temporary stream closes at the end of its statement, so both files are complete on disk
    // before any program starts.
    std::ofstream(config_dir + "/private.key") << leaf.key_pem;
    std::ofstream(config_dir + "/certificate.crt") << leaf.chain_pem;
    web_ = ca_.IssueServer({.common_name = kWebDomain, .dns_names = {kWebDomain}}, "web");
    // The pid keeps parallel test processes apart. Tests within one process reuse the name, so
    // TearDown has to delete the namespace before the next SetUp adds it.
    ns_ = "qel-srv-" + std::to_string(getpid());
    // The relay needs an address of its own that is not loopback.
    const std::string in = "ip netns exec " + ns_ + " ";
    // The && chain makes the exit code cover each step. Both veth ends are brought up because d0
    // has no carrier while its peer is down.
    ASSERT_EQ(RunShell("ip netns add " + ns_ + " && " + in + "ip link set lo up && " + in +
                       "ip link add d0 type veth peer name d1 && " + in +
                       "ip addr add 203.0.113.1/24 dev d0 && " + in + "ip link set d0 up && " + in +
                       "ip link set d1 up")
                  .exit_code,
              0);
    std::ofstream(base_ + "/root.pem") << ca_.RootPem();
  }
  // Runs after the test body's local programs are destroyed, and also when an ASSERT in SetUp
  // failed, so the namespace may not exist and the result is ignored.
  void TearDown() override {
    (void)RunShell("ip netns del " + ns_ + " 2>/dev/null");
    std::system(("rm -rf " + base_).c_str());
  }

  // The baseline each test starts from: changed copies select other certificate sources or provoke
  // errors. QEL_TURN_HOST must stay the address SetUp gives d0.
  std::map<std::string, std::string> Env() const {
    return {{"QEL_CONFIG_DIR", base_},
            {"QEL_CLOUD_HOST", "core.qel.test"},
            {"QEL_MEASURE_SERVER_PORT", "7443"},
            {"QEL_SERVER_POP", "tst1"},
            {"QEL_TURN_HOST", "203.0.113.1"},
            {"QEL_MEASURE_SERVER_CERT_FILE", web_.chain_path},
            {"QEL_MEASURE_SERVER_KEY_FILE", web_.key_path}};
  }
  // `ip netns exec` replaces itself with the command, so a signal sent to the started process
  // reaches the server and the exit code is the server's own.
  std::vector<std::string> InNamespace(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", ns_});
    return argv;
  }

  testing::TestCa ca_;
  testing::IssuedLeaf web_;
  std::string base_, ns_;
};

TEST_F(QelServerTest, ServesTheWebCertificateAndStopsOnSigint) {
  StartedProgram server(InNamespace({QEL_BINARY, "server"}), Env());
  // The operator's certificate is what a browser gets for the web domain.
  const std::string fetch = "ip netns exec " + ns_ + " curl -s -o /dev/null -D - --cacert " + base_ +
                            "/root.pem --resolve " + kWebDomain + ":7443:127.0.0.1 'https://" +
                            kWebDomain + ":7443/__down?bytes=1000'";
  std::string head;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        head = RunShell(fetch).out;
        // A server that exits early ends the wait at once; the wait then succeeds, and the header
        // checks below report the failure.
        return head.rfind("HTTP/", 0) == 0 || !server.Running();
      },
      60s));
  EXPECT_NE(head.find(" 200"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Qel-Server-PoP: tst1"), std::string::npos) << head;

  server.Signal(SIGINT);
  // The log is read from the finished result, so the checks on it come after the stop.
  ProgramResult r = server.Finish(30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("custom web cert configured"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Received stop signal"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("TURN server started"), std::string::npos) << r.err;
}

// pebble, a test certificate authority, inside the namespace: it resolves
// the web domain through a dnsmasq there and fetches each HTTP-01 challenge
// from port 80, where `qel server` answers it.
TEST_F(QelServerTest, ObtainsItsWebCertificateByAcmeAndReusesItsCache) {
  // Certificate for pebble's own HTTPS listeners, issued by the test CA. That is why root.pem
  // verifies both the curl call below and the server's ACME connection; the web certificate chains
  // to pebble's separate root.
  auto pebble_leaf = ca_.IssueServer(
      {.common_name = "pebble", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}}, "pebble");
  const std::string pebble_config = base_ + "/pebble.json";
  std::ofstream(pebble_config)
      << R"({"pebble":{"listenAddress":"127.0.0.1:14000","managementListenAddress":"127.0.0.1:15000",)"
      << R"("certificate":")" << pebble_leaf.chain_path << R"(","privateKey":")" << pebble_leaf.key_path
      << R"(","httpPort":80,"tlsPort":5001,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
  StartedProgram dnsmasq(InNamespace({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                      "--no-resolv", "--no-hosts", "--bind-interfaces",
                                      "--listen-address=127.0.0.1", "--port=8053", "--pid-file=",
                                      "--user=root", std::string("--host-record=") + kWebDomain + ",127.0.0.1",
                                      "--local=/qel.test/"}));
  // Held by pointer so that the loop below can stop it between the two starts. The variables turn
  // off pebble's random validation delay and its reuse of earlier authorizations.
  auto pebble = std::make_unique<StartedProgram>(
      InNamespace({"/usr/bin/pebble", "-config", pebble_config, "-dnsserver", "127.0.0.1:8053"}),
      std::map<std::string, std::string>{{"PEBBLE_VA_NOSLEEP", "1"}, {"PEBBLE_AUTHZREUSE", "0"}});
  const std::string in = "ip netns exec " + ns_ + " ";
  std::string pebble_root;
  // Pebble generates its issuing root at start, so it has to be fetched from the running process.
  // The poll doubles as the readiness check, and -f keeps an HTTP error page from being taken for
  // the root.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        auto r = RunShell(in + "curl -sf --cacert " + base_ + "/root.pem https://127.0.0.1:15000/roots/0");
        pebble_root = r.out;
        return r.exit_code == 0 && !pebble_root.empty();
      },
      30s));
  std::ofstream(base_ + "/pebble-root.pem") << pebble_root;

  auto env = Env();
  // With the operator's files unset, the certificate has to come from ACME.
  env.erase("QEL_MEASURE_SERVER_CERT_FILE");
  env.erase("QEL_MEASURE_SERVER_KEY_FILE");
  env["QEL_MEASURE_SERVER_SUBDOMAIN"] = "web";
  env["QEL_ACME_DIRECTORY_URL"] = "https://127.0.0.1:14000/dir";
  env["QEL_ACME_ROOTS_FILE"] = base_ + "/root.pem";
  env["QEL_ACME_EMAIL"] = "ops@example.test";
  // Prints the status code alone. A failed connection or a certificate that does not chain to
  // pebble's root gives 000, so "200" also proves who issued the certificate.
  const std::string fetch = in + "curl -s -o /dev/null -w '%{http_code}' --cacert " + base_ +
                            "/pebble-root.pem --resolve " + kWebDomain + ":7443:127.0.0.1 'https://" +
                            kWebDomain + ":7443/__down?bytes=10'";
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start: an order" : "second start: the cache, pebble gone");
    StartedProgram server(InNamespace({QEL_BINARY, "server"}), env);
    EXPECT_TRUE(testing::Eventually([&] { return RunShell(fetch).out == "200" || !server.Running(); }, 90s));
    // The wait above also ends when the server dies, so the answer is checked once more.
    EXPECT_EQ(RunShell(fetch).out, "200");
    server.Signal(SIGINT);
    ProgramResult r = server.Finish(30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("ACME configured"), std::string::npos) << r.err;
    // On the second pass this is already null and the reset does nothing. The directory URL in env
    // still points at the stopped pebble.
    pebble.reset();  // the second start must not need the CA
  }
  struct stat st {};
  // ASSERT, because st holds nothing useful if stat fails. The mask below strips the file type
  // bits, leaving owner read and write only.
  ASSERT_EQ(stat((base_ + "/.config/qel/acme/" + kWebDomain + ".pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(QelServerTest, StartUpErrorsExitOne) {
  // Overlays changes on Env(); it can set a variable but not remove one. An empty
  // QEL_MEASURE_SERVER_CERT_FILE, for example, leaves the key path in place, which gives the "key
  // file alone" case.
  auto with = [&](std::map<std::string, std::string> changes) {
    auto env = Env();
    for (auto& [k, v] : changes) env[k] = v;
    return env;
  };
  // Comes from the same CA as the web certificate and has a matching key, so the domain is what
  // sets it apart.
  auto foreign = ca_.IssueServer({.common_name = "web.other.test", .dns_names = {"web.other.test"}},
                                 "foreign");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"key file alone", with({{"QEL_MEASURE_SERVER_CERT_FILE", ""}}),
       "QEL_MEASURE_SERVER_CERT_FILE and QEL_MEASURE_SERVER_KEY_FILE must both be set"},
      {"certificate for another cloud",
       with({{"QEL_MEASURE_SERVER_CERT_FILE", foreign.chain_path},
             {"QEL_MEASURE_SERVER_KEY_FILE", foreign.key_path}}),
       "custom web cert domain does not belong to this qel cloud instance"},
      {"certificate file missing", with({{"QEL_MEASURE_SERVER_CERT_FILE", base_ + "/none.pem"}}),
       "error loading custom web cert"},
      {"cloud host is an address", with({{"QEL_CLOUD_HOST", "127.0.0.1"}}),
       "error determining qel cloud base domain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramResult r = RunProgram(InNamespace({QEL_BINARY, "server"}), c.env);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // Exit code 1 is common to all the cases; the log text shows that the intended check stopped
    // the server and not some other error.
    EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qel
