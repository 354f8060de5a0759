// The ACME certificate manager against Debian's pebble, a test certificate
// authority, on loopback: pebble resolves the host name through a dnsmasq
// the test starts and really fetches each HTTP-01 challenge from the
// manager's listener. The measurement server then serves what was issued.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/async/task_group.h"
#include "foundation/runtime/manual_clock.h"
#include "net/acme/challenge_responder.h"
#include "net/acme/client.h"
#include "net/acme/ec_key.h"
#include "net/acme/manager.h"
#include "net/http/client.h"
#include "probes/measureserver/server.h"
#include "probes/netns_testing.h"
#include "support/eventually.h"
#include "support/faulty_file_system.h"
#include "support/test_ca.h"
#include "support/files.h"
#include "support/free_port.h"
#include "support/run_program.h"

namespace qel::acme {
namespace {

using qel::testing::ReadFile;
using qel::testing::RunShell;

using namespace std::chrono_literals;
using anyping::testing::Process;
using qel::testing::Eventually;
using qel::testing::FreePort;

// The name has to lie under qel.test, the zone that dnsmasq answers by itself without forwarding;
// its host record points to 127.0.0.1.
constexpr char kDomain[] = "web.servers.qel.test";

// Gives the permission bits alone, without the file type. A path that cannot be read with stat
// gives 0, so a missing file fails the comparisons with 0600 and 0700.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// True once a DNS server on 127.0.0.1:`port` answers a query for `name`
// (a port merely held, perhaps by someone else, is no proof).
bool AnswersDns(uint16_t port, const std::string& name) {
  // The length is given because a string built from the bare literal would end at its first zero
  // byte. The first two bytes are the id that the answer must repeat.
  std::string query("\x51\x7e\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  // Writes each part of the name as a length byte followed by its text: "web.servers.qel.test"
  // goes out as 3 web, 7 servers, 3 qel, 4 test. For the last part find returns npos, min turns
  // that into 20, and at becomes 21, which ends the loop.
  for (size_t at = 0; at <= name.size();) {
    const size_t dot = std::min(name.find('.', at), name.size());
    query += static_cast<char>(dot - at);
    query += name.substr(at, dot - at);
    at = dot + 1;
  }
  // The first zero byte ends the name; the query's type and class follow. The length is explicit
  // here for the same reason as above.
  query += std::string("\x00\x00\x01\x00\x01", 5);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // 200,000 microseconds, or 0.2 s. A port that somebody holds without answering costs one short
  // try, and the caller's polling loop asks again.
  timeval wait{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  char answer[512];
  // Stays -1 when connecting or sending fails. The size test in the return statement comes first,
  // so the answer's bytes are looked at only after at least a full 12-byte header has arrived.
  ssize_t n = -1;
  // Connecting a UDP socket limits what it receives to datagrams from this address, and lets a
  // port with no listener show up as an error instead of a full timeout.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, query.data(), query.size(), 0) == static_cast<ssize_t>(query.size())) {
    n = recv(fd, answer, sizeof answer, 0);
  }
  close(fd);
  // Our id, the answer bit set, no error, one answer.
  return n >= 12 && answer[0] == query[0] && answer[1] == query[1] && (answer[2] & 0x80) != 0 &&
         (answer[3] & 0x0f) == 0 && answer[7] == 1;
}

// pebble with its own (test CA) certificate, validating HTTP-01 challenges
// on `challenge_port` of the address dnsmasq gives for the host names.
class Pebble {
 public:
  // Keeps a reference, so the CA has to outlive this object; the fixture declares the CA first for
  // that reason.
  explicit Pebble(qel::testing::TestCa& ca) : ca_(ca) {}

  // Starts dnsmasq, waits until it answers, starts pebble, then waits until pebble hands out its
  // root. It returns void because the ASSERT macros need that. A failed one leaves only this
  // method, but gtest then skips the test body because the failure happened during SetUp.
  void Start() {
    challenge_port_ = FreePort(SOCK_STREAM);
    dns_port_ = FreePort(SOCK_DGRAM);
    acme_port_ = FreePort(SOCK_STREAM);
    management_port_ = FreePort(SOCK_STREAM);
    auto leaf = ca_.IssueServer({.common_name = "pebble", .dns_names = {"localhost"},
                                 .ip_addresses = {"127.0.0.1"}},
                                "pebble");
    std::string config = ca_.Dir() + "/pebble.json";
    // The stream is a temporary that is closed at the end of this statement, so the whole
    // configuration is on disk before pebble is started to read it.
    std::ofstream(config) << R"({"pebble":{"listenAddress":"127.0.0.1:)" << acme_port_
                          << R"(","managementListenAddress":"127.0.0.1:)" << management_port_
                          << R"(","certificate":")" << leaf.chain_path << R"(","privateKey":")"
                          << leaf.key_path << R"(","httpPort":)" << challenge_port_
                          << R"(,"tlsPort":)" << FreePort(SOCK_STREAM)
                          << R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
    // pebble asks dnsmasq for every challenge, so dnsmasq must answer before
    // pebble starts. The port was free a moment ago, but another process may
    // take it first (dnsmasq then cannot bind it): a fresh port then.
    bool answering = false;
    for (int attempt = 0; attempt < 3 && !answering; ++attempt) {
      // The DNS port is not part of pebble.json but goes to pebble on its command line, so a new
      // port here leaves the written configuration valid.
      if (attempt > 0) dns_port_ = FreePort(SOCK_DGRAM);
      // The new process is created before the assignment destroys the previous one; they do not
      // compete, because a retry has just asked for a fresh port.
      dnsmasq_ = std::make_unique<Process>(
          std::vector<std::string>{"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                   "--no-resolv", "--no-hosts", "--bind-interfaces",
                                   "--listen-address=127.0.0.1",
                                   "--port=" + std::to_string(dns_port_), "--pid-file=",
                                   "--user=root", std::string("--host-record=") + kDomain + ",127.0.0.1",
                                   "--local=/qel.test/", "--log-facility=-"},
          ca_.Dir() + "/dnsmasq.log");
      ASSERT_TRUE(dnsmasq_->started());
      // A running process does not prove that the port was bound, so a real answer for the test's
      // own host name is required. Each attempt may take 10 s, so three failures take about 30 s.
      answering = Eventually([&] { return AnswersDns(dns_port_, kDomain); }, 10s, 10ms);
    }
    ASSERT_TRUE(answering) << ReadFile(ca_.Dir() + "/dnsmasq.log");
    pebble_ = std::make_unique<Process>(
        std::vector<std::string>{"pebble", "-config", config, "-dnsserver",
                                 "127.0.0.1:" + std::to_string(dns_port_)},
        ca_.Dir() + "/pebble.log", // Every order gets fresh authorizations, so each one is really
        // validated (and an unreachable listener is noticed).
        std::vector<std::string>{"PEBBLE_VA_NOSLEEP=1", "PEBBLE_AUTHZREUSE=0"});
    ASSERT_TRUE(pebble_->started());
    auto http = http::Client::New(HttpOptions());
    ASSERT_TRUE(http);
    // One request serves two ends: its success shows that pebble is up, and its body is the root
    // that ServedChain verifies against. A failed request or a status other than 200 just means
    // another try.
    ASSERT_TRUE(Eventually(
        [&] {
          http::Request request;
          request.url = "https://127.0.0.1:" + std::to_string(management_port_) + "/roots/0";
          request.timeout = 2s;
          auto answer = (*http)->Do(runtime::Background(), request);
          if (!answer || answer->status_code != 200) return false;
          root_pem_ = answer->body;
          return true;
        },
        20s, 50ms))
        << ReadFile(ca_.Dir() + "/pebble.log");
  }

  // Ends pebble alone. dnsmasq keeps running until this object is destroyed, and the log file can
  // still be read through Log.
  void Stop() {
    if (pebble_) pebble_->Stop();
  }

  // These roots verify pebble's own HTTPS endpoints, whose certificate the test CA issued. They
  // are not the root of the certificates pebble issues; that one is RootPem. System roots are off,
  // so nothing outside the test CA is accepted.
  http::ClientOptions HttpOptions() const {
    http::ClientOptions options;
    options.roots = *tls::CaPool::FromPem(ca_.RootPem());
    options.use_system_roots = false;
    return options;
  }

  std::string DirectoryUrl() const {
    return "https://127.0.0.1:" + std::to_string(acme_port_) + "/dir";
  }
  uint16_t ChallengePort() const { return challenge_port_; }
  // pebble's root, made afresh at each start; the issued chain leads to it.
  const std::string& RootPem() const { return root_pem_; }
  std::string Log() const { return ReadFile(ca_.Dir() + "/pebble.log"); }

 private:
  qel::testing::TestCa& ca_;
  uint16_t challenge_port_ = 0, dns_port_ = 0, acme_port_ = 0, management_port_ = 0;
  std::unique_ptr<Process> dnsmasq_, pebble_;
  // Empty until Start has fetched it.
  std::string root_pem_;
};

class AcmeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pebble_.Start();
    // This only names the folder. Tests that need something in the cache beforehand create it
    // themselves; the others leave that to the manager, whose 0700 mode is then checked.
    cache_dir_ = ca_.Dir() + "/config/" + kCacheFolder;
  }

  // Points the manager at this fixture's pebble. The challenge port must equal the httpPort in
  // pebble's configuration, since pebble connects there whatever port the manager listens on.
  // Tests override single fields to provoke failures.
  ManagerOptions Options() const {
    ManagerOptions options;
    options.domain = kDomain;
    options.cache_dir = cache_dir_;
    options.email = "operator@qel.test";
    options.client.directory_url = pebble_.DirectoryUrl();
    options.client.http = pebble_.HttpOptions();
    options.client.poll_interval = 100ms;
    options.client.poll_timeout = 60s;
    options.challenge_address = "127.0.0.1";
    options.challenge_port = pebble_.ChallengePort();
    return options;
  }

  // The chain the measurement server presents for the domain, verified
  // against pebble's root by openssl.
  testing::ProgramResult ServedChain(uint16_t port) {
    std::string root = ca_.Dir() + "/pebble-root.pem";
    std::ofstream(root) << pebble_.RootPem();
    // The echo closes openssl's input so that it quits after the handshake, and the timeout bounds
    // a server that never replies. Standard error is merged into the output because the tests
    // search one text for the verification result.
    return RunShell("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
              " -servername " + kDomain + " -verify_hostname " + kDomain + " -CAfile " + root +
              " -verify_return_error 2>&1");
  }

  // The order of these members matters: pebble_ refers to ca_, so it must be built after it and is
  // destroyed before it.
  qel::testing::TestCa ca_{"Pebble Front"};
  Pebble pebble_{ca_};
  std::string cache_dir_;
};

// The measurement server with the manager as its web certificate source.
class MeasureServer {
 public:
  // Takes the manager by reference, so the manager must live longer than this object. The wait
  // also ends when the server is already done, so a failed start does not use up the whole polling
  // time.
  explicit MeasureServer(Manager& manager) : group_("acme-measure") {
    measureserver::ServerConfig config;
    // Asks the manager on every call and keeps no certificate, which is how a renewed one gets
    // presented without a restart.
    config.GetWebCert = [&manager](std::string_view name) { return manager.GetCertificate(name); };
    config.WebDomain = kDomain;
    config.ListenAddress = "127.0.0.1";
    server_ = std::make_unique<measureserver::Server>(config);
    port_ = FreePort(SOCK_STREAM);
    group_.Run("start", [this]() -> Status { return server_->Start(group_.Context(), port_); });
    EXPECT_TRUE(Eventually([&] { return server_->Listening() || server_->Done().IsDone(); }));
  }
  // The group has to stop first, because server_ is declared after group_ and is therefore
  // destroyed before it, while the start task uses both.
  ~MeasureServer() { EXPECT_TRUE(group_.Stop(10s).Ok()); }
  uint16_t port() const { return port_; }

 private:
  async::TaskGroup group_;
  std::unique_ptr<measureserver::Server> server_;
  uint16_t port_ = 0;
};

// The first PEM certificate block in `text`.
std::string LeafPem(const std::string& text) {
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  auto begin = text.find("-----BEGIN CERTIFICATE-----");
  // Searching from the BEGIN line skips any earlier END line. If there was no BEGIN line, begin is
  // npos and this search fails as well, giving an empty result.
  auto end = text.find(kEnd, begin);
  if (begin == std::string::npos || end == std::string::npos) return "";
  // The block ends right after the last dash, without the newline, so text from openssl and text
  // from ChainPem can be compared directly.
  return text.substr(begin, end + kEnd.size() - begin);
}

TEST_F(AcmeTest, OrderCompletesAndTheMeasurementServerServesAndRenewsIt) {
  // The manual clock starts at the real time because pebble dates its certificates by the real
  // clock, and the renewal time is derived from those dates.
  runtime::ManualClock clock(std::chrono::system_clock::now());
  auto options = Options();
  options.clock = &clock;
  auto manager = Manager::New(options);
  ASSERT_TRUE(manager) << manager.error().Message();
  // Before the first order the lookup returns an error, so the server can be created ahead of the
  // certificate.
  EXPECT_FALSE((*manager)->GetCertificate(kDomain));
  MeasureServer server(**manager);

  (*manager)->Start(runtime::Background());
  ASSERT_TRUE(Eventually([&] { return (*manager)->Current() != nullptr; }, 60s, 10ms))
      << pebble_.Log();
  auto first = (*manager)->Current();

  testing::ProgramResult served = ServedChain(server.port());
  EXPECT_NE(served.out.find("Verify return code: 0 (ok)"), std::string::npos) << served.out;
  EXPECT_NE(served.out.find("Pebble Intermediate"), std::string::npos) << served.out;
  // The first certificate in openssl's output is the server's own, so this compares the leaf
  // served with the leaf the manager holds.
  EXPECT_EQ(LeafPem(served.out), LeafPem(first->ChainPem()));
  // pebble really fetched the challenge from our listener.
  EXPECT_NE(pebble_.Log().find("/.well-known/acme-challenge/"), std::string::npos);

  // The cache: folder 0700, keys and certificate 0600.
  EXPECT_EQ(ModeOf(cache_dir_), 0700u);
  EXPECT_EQ(ModeOf(cache_dir_ + "/account.key"), 0600u);
  EXPECT_EQ(ModeOf(cache_dir_ + "/" + kDomain + ".pem"), 0600u);
  EXPECT_NE(ReadFile(cache_dir_ + "/" + kDomain + ".pem").find(first->ChainPem()),
            std::string::npos);

  // Renewal before expiry: once the clock reaches the renewal time a new
  // certificate is obtained and the running server presents it.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // The manager is the one object given this clock, so the waiter seen above is its background
  // work asleep. Moving the clock before it slept could let it compute its wait from the later
  // time and miss this step.
  auto due = (*manager)->RenewalTime();
  EXPECT_LT(due, *(*manager)->NotAfter());
  // Goes to one second before the due time, where the old certificate must still be current. The
  // next step of 2 s lands one second past it and triggers the renewal.
  clock.Advance(due - clock.Now() - 1s);
  EXPECT_EQ((*manager)->Current(), first);
  clock.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return (*manager)->Current() != first; }, 60s, 10ms))
      << pebble_.Log();
  testing::ProgramResult renewed = ServedChain(server.port());
  EXPECT_NE(renewed.out.find("Verify return code: 0 (ok)"), std::string::npos) << renewed.out;
  EXPECT_EQ(LeafPem(renewed.out), LeafPem((*manager)->Current()->ChainPem()));
  // Both chains verify, so only this comparison shows that the server really presents a different
  // certificate.
  EXPECT_NE(LeafPem(renewed.out), LeafPem(served.out));
  EXPECT_NE(ReadFile(cache_dir_ + "/" + kDomain + ".pem").find((*manager)->Current()->ChainPem()),
            std::string::npos);
}

TEST_F(AcmeTest, SecondStartReusesTheCacheWithoutTheAuthority) {
  {
    auto manager = Manager::New(Options());
    ASSERT_TRUE(manager) << manager.error().Message();
    // With nothing in the cache a renewal is due at once, and the call returns after the order is
    // finished, so no background work or polling is needed. The enclosing block then destroys the
    // manager, which frees the challenge port for the next one.
    auto st = (*manager)->RenewIfDue(runtime::Background());
    ASSERT_TRUE(st) << st.error().Message() << "\n" << pebble_.Log();
  }
  std::string cached = ReadFile(cache_dir_ + "/" + kDomain + ".pem");
  pebble_.Stop();

  auto again = Manager::New(Options());
  ASSERT_TRUE(again) << again.error().Message();
  // Host names match without regard to case, so this finds the certificate stored under the
  // lowercase name.
  auto cert = (*again)->GetCertificate("WEB.servers.qel.test");
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_NE(cached.find((*cert)->ChainPem()), std::string::npos);
  // Not due: nothing is asked of the (stopped) authority.
  EXPECT_TRUE((*again)->RenewIfDue(runtime::Background()));
  EXPECT_EQ(ReadFile(cache_dir_ + "/" + kDomain + ".pem"), cached);
  // Another name is refused even though a certificate is at hand; the manager does not fall back
  // to the one it has.
  auto other = (*again)->GetCertificate("other.servers.qel.test");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "acme: host \"other.servers.qel.test\" not configured");
}

TEST_F(AcmeTest, UnreachableChallengeFailsClearlyAndKeepsThePreviousCertificate) {
  {
    auto manager = Manager::New(Options());
    ASSERT_TRUE(manager) << manager.error().Message();
    auto st = (*manager)->RenewIfDue(runtime::Background());
    ASSERT_TRUE(st) << st.error().Message() << "\n" << pebble_.Log();
  }
  std::string cached = ReadFile(cache_dir_ + "/" + kDomain + ".pem");

  // Our listener is elsewhere than where pebble looks, and the certificate
  // is due.
  runtime::ManualClock clock(std::chrono::system_clock::now());
  auto options = Options();
  options.clock = &clock;
  // Port 0 lets the system choose a port, so the listener starts normally but not where pebble
  // sends its validation request.
  options.challenge_port = 0;
  auto manager = Manager::New(options);
  ASSERT_TRUE(manager) << manager.error().Message();
  // This was loaded from the cache when the manager was created, without an order. Renewal must
  // leave this very object in place when it fails.
  auto previous = (*manager)->Current();
  ASSERT_NE(previous, nullptr);
  clock.Set((*manager)->RenewalTime() + 1s);

  auto status = (*manager)->RenewIfDue(runtime::Background());
  ASSERT_FALSE(status);
  // Only the front of the message is checked, because what follows depends on how the validation
  // failed.
  EXPECT_NE(status.error().Message().find(
                "acme: authorization for \"web.servers.qel.test\" failed: "),
            std::string::npos)
      << status.error().Message();
  // The authority's structured error must stay reachable through the text wrapped around it, so
  // that callers can inspect it without parsing the message.
  EXPECT_NE(As<ProblemError>(status.error()), nullptr);
  EXPECT_EQ((*manager)->Current(), previous);
  EXPECT_EQ(ReadFile(cache_dir_ + "/" + kDomain + ".pem"), cached);
}

TEST_F(AcmeTest, UnreadableCacheIsIgnoredAndABadAccountKeyIsReported) {
  ASSERT_EQ(RunShell("mkdir -p -m 0700 " + cache_dir_).exit_code, 0);
  std::ofstream(cache_dir_ + "/" + kDomain + ".pem") << "-----BEGIN CERTIFICATE-----\ngarbage\n";
  std::ofstream(cache_dir_ + "/account.key") << "not a key";
  auto manager = Manager::New(Options());
  // Neither bad file stops the manager from being created. The certificate is simply treated as
  // absent, and the key problem comes up at the first renewal.
  ASSERT_TRUE(manager) << manager.error().Message();
  EXPECT_EQ((*manager)->Current(), nullptr);
  auto none = (*manager)->GetCertificate(kDomain);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "acme: no certificate for \"web.servers.qel.test\" yet");

  // The account key is never replaced behind the operator's back.
  auto status = (*manager)->RenewIfDue(runtime::Background());
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Message().starts_with("acme: account key " + cache_dir_ +
                                                   "/account.key: acme: bad key"))
      << status.error().Message();
  EXPECT_EQ(ReadFile(cache_dir_ + "/account.key"), "not a key");

  // Deleting the file is the operator's way to ask for a new key. The same manager then succeeds,
  // so the earlier failure is not remembered.
  ASSERT_EQ(unlink((cache_dir_ + "/account.key").c_str()), 0);
  status = (*manager)->RenewIfDue(runtime::Background());
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_NE((*manager)->Current(), nullptr);
}

TEST_F(AcmeTest, FullDiskAtRenewalKeepsThePreviousCertificateAndCache) {
  {
    auto manager = Manager::New(Options());
    ASSERT_TRUE(manager) << manager.error().Message();
    auto st = (*manager)->RenewIfDue(runtime::Background());
    ASSERT_TRUE(st) << st.error().Message();
  }
  std::string cached = ReadFile(cache_dir_ + "/" + kDomain + ".pem");
  qel::testing::FaultyFileSystem files;
  // The fault applies to writes whose path contains the domain, so the order itself runs through
  // and the failure comes at the moment of saving the certificate.
  files.Add({.op = qel::testing::FaultyFileSystem::Op::kWrite,
             .error = qel::testing::FaultyFileSystem::kShortWrite,
             .path_part = kDomain});
  runtime::ManualClock clock(std::chrono::system_clock::now());
  auto options = Options();
  options.clock = &clock;
  // Passed by pointer, as is the clock, so both are declared before the manager and outlive it.
  options.files = &files;
  auto manager = Manager::New(options);
  ASSERT_TRUE(manager) << manager.error().Message();
  auto previous = (*manager)->Current();
  clock.Set((*manager)->RenewalTime() + 1s);

  auto status = (*manager)->RenewIfDue(runtime::Background());
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Message().starts_with("acme: saving certificate: "))
      << status.error().Message();
  EXPECT_NE(status.error().Message().find("no space left on device"), std::string::npos)
      << status.error().Message();
  // Proves that the fault really struck, so the unchanged certificate below is not just the result
  // of a renewal that never reached the disk.
  EXPECT_GT(files.Injected(), 0);
  EXPECT_EQ((*manager)->Current(), previous);
  EXPECT_EQ(ReadFile(cache_dir_ + "/" + kDomain + ".pem"), cached);
  // Lists hidden files too, so a temporary file left over from the broken write would show up
  // here.
  EXPECT_EQ(RunShell("ls -A " + cache_dir_).out, std::string("account.key\n") + kDomain + ".pem\n");
}

TEST_F(AcmeTest, BusyChallengePortGivesTheBindError) {
  auto first = ChallengeResponder::Start("127.0.0.1", 0);
  ASSERT_TRUE(first);
  auto options = Options();
  // The responder above holds this port, so the conflict is certain. The manager binds its
  // listener on creation, which means the error comes from New and not from a later renewal.
  options.challenge_port = (*first)->Port();
  auto manager = Manager::New(options);
  ASSERT_FALSE(manager);
  EXPECT_TRUE(manager.error().Message().starts_with(
      "ACME HTTP-01 challenge: cannot bind port " + std::to_string((*first)->Port()) + ": "))
      << manager.error().Message();
}

TEST_F(AcmeTest, RefusedOrderFailsClearlyAndKeepsThePreviousCertificate) {
  // A certificate (from another CA) for a name pebble refuses to order,
  // near its end and so due for renewal.
  const std::string name = "bad_name.servers.qel.test";
  auto now = std::chrono::system_clock::now();
  // Still valid, so the manager loads and serves it, but 120 of its 130 minutes are over, so
  // renewal is already due without any manual clock.
  auto leaf = ca_.IssueServer(
      {.common_name = name, .dns_names = {name}, .not_before = now - 2h, .not_after = now + 10min},
      "refused");
  ASSERT_EQ(RunShell("mkdir -p -m 0700 " + cache_dir_).exit_code, 0);
  // One file holds the private key followed by the chain, the form in which the manager reads its
  // cache.
  std::ofstream(cache_dir_ + "/" + name + ".pem") << leaf.key_pem << leaf.chain_pem;
  std::string cached = ReadFile(cache_dir_ + "/" + name + ".pem");

  auto options = Options();
  options.domain = name;
  auto manager = Manager::New(options);
  ASSERT_TRUE(manager) << manager.error().Message();
  auto previous = (*manager)->GetCertificate(name);
  ASSERT_TRUE(previous) << previous.error().Message();
  ASSERT_LE((*manager)->RenewalTime(), std::chrono::system_clock::now());

  auto status = (*manager)->RenewIfDue(runtime::Background());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(),
            "acme: new order: Order included DNS identifier with a value containing an illegal "
            "character: '_' (urn:ietf:params:acme:error:malformed)");
  const ProblemError* problem = As<ProblemError>(status.error());
  ASSERT_NE(problem, nullptr);
  // The authority's HTTP status survives in the typed error along with its message.
  EXPECT_EQ(problem->http_status(), 400);
  EXPECT_EQ((*manager)->Current(), *previous);
  EXPECT_EQ(ReadFile(cache_dir_ + "/" + name + ".pem"), cached);
}

// The challenge listener on its own, against our HTTP client.
TEST(ChallengeResponderTest, AnswersTokensAndSendsEverythingElseToHttps) {
  auto responder = ChallengeResponder::Start("127.0.0.1", 0);
  ASSERT_TRUE(responder) << responder.error().Message();
  (*responder)->Put("tok-1", "tok-1.thumb");
  http::ClientOptions client_options;
  // Redirects must not be followed, or the client would go on to the HTTPS address and the 302
  // itself could not be checked.
  client_options.follow_redirects = false;
  auto client = http::Client::New(client_options);
  ASSERT_TRUE(client);
  std::string base = "http://127.0.0.1:" + std::to_string((*responder)->Port());
  // An unknown token gets 404 and no redirect. Other GET paths go to HTTPS with the query kept and
  // the port dropped. Methods other than GET and HEAD are refused with 400 even for a known token.
  struct Case {
    std::string method, path;
    int status;
    std::string body, location;
  } cases[] = {
      {"GET", "/.well-known/acme-challenge/tok-1", 200, "tok-1.thumb", ""},
      {"HEAD", "/.well-known/acme-challenge/tok-1", 200, "", ""},
      {"GET", "/.well-known/acme-challenge/other", 404, "404 page not found\n", ""},
      {"GET", "/__down?bytes=10", 302, "", "https://127.0.0.1/__down?bytes=10"},
      {"POST", "/.well-known/acme-challenge/tok-1", 400, "Use HTTPS\n", ""},
      {"PUT", "/x", 400, "Use HTTPS\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    http::Request request;
    request.method = c.method;
    request.url = base + c.path;
    auto answer = (*client)->Do(runtime::Background(), request);
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->status_code, c.status);
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(answer->header.Get("Location"), c.location);
  }
  (*responder)->Remove("tok-1");
  http::Request request;
  request.url = base + "/.well-known/acme-challenge/tok-1";
  auto gone = (*client)->Do(runtime::Background(), request);
  ASSERT_TRUE(gone);
  // After Remove the token is answered like one that was never there.
  EXPECT_EQ(gone->status_code, 404);
}

// Port 80 itself, inside a network namespace of the test's own: the
// listener's default address and port, and the error when it is taken.
TEST(ChallengeResponderTest, DefaultPortEightyAndItsBindError) {
  // Declared first so that the namespace lasts longer than the listeners and clients opened in it.
  // Port 80 there cannot collide with a web server on the host.
  anyping::testing::ScopedNetns netns;
  ASSERT_TRUE(netns.ok());
  ManagerOptions options;
  options.domain = kDomain;
  // The folder does not exist, and creating the manager must still work because no order is made
  // here.
  options.cache_dir = "/nonexistent/acme";
  auto manager = Manager::New(options);
  ASSERT_TRUE(manager) << manager.error().Message();
  EXPECT_EQ((*manager)->ChallengePort(), 80);
  auto client = http::Client::New({.follow_redirects = false});
  ASSERT_TRUE(client);
  http::Request request;
  request.url = "http://127.0.0.1/__down";
  auto answer = (*client)->Do(runtime::Background(), request);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->status_code, 302);

  // The first manager is still alive and holds port 80, so a second with the same options must
  // fail.
  auto second = Manager::New(options);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "ACME HTTP-01 challenge: cannot bind port 80: listen tcp [::]:80: Address already in "
            "use");
  // Both address families answer.
  request.url = "http://[::1]/__down";
  answer = (*client)->Do(runtime::Background(), request);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->status_code, 302);
  // An IPv6 host keeps its brackets in the redirect, without which the address would not be a
  // valid URL.
  EXPECT_EQ(answer->header.Get("Location"), "https://[::1]/__down");
}

TEST(EcKeyTest, Base64UrlAndKeyRoundTrip) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) EXPECT_EQ(Base64Url(c.in), c.out);

  auto key = EcKey::Generate();
  ASSERT_TRUE(key);
  auto again = EcKey::FromPem(key->Pem());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Thumbprint(), key->Thumbprint());
  // A SHA-256 digest has 256 bits, and at 6 bits a character without padding that takes 43
  // characters.
  EXPECT_EQ(key->Thumbprint().size(), 43u);
  // The members stand in alphabetical order without spaces, because a key thumbprint is a hash
  // over exactly that form and any other order would change it.
  EXPECT_TRUE(key->Jwk().starts_with(R"({"crv":"P-256","kty":"EC","x":")"));
  auto signature = key->Sign("payload");
  ASSERT_TRUE(signature);
  // The signature is the two 32-byte numbers r and s side by side, as JWS wants it. A DER
  // signature would vary in length.
  EXPECT_EQ(signature->size(), 64u);
  EXPECT_FALSE(EcKey::FromPem("not a key"));
}

}  // namespace
}  // namespace qel::acme
