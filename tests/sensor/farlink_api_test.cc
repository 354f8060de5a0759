// The sensor API served over farlink data channels: a real sensor API
// server (stub route table plus one large route) behind the channel server
// of one peer of ours, asked by another over loopback, and the same server
// asked over HTTP/2 by curl for comparison.
#include <gtest/gtest.h>

#include "cloud/farlink/channel_client.h"
#include "cloud/farlink/channel_gzip.h"
#include "cloud/farlink/channel_server.h"
#include "cloud/farlink_peers.h"
#include "foundation/async/task_group.h"
#include "foundation/runtime/manual_clock.h"
#include "net/http_testing.h"
#include "sensor/api_testing.h"
#include "sensor/sensorapi/farlink_handler.h"
#include "support/eventually.h"

namespace qel::sensorapi {
namespace {

using namespace std::chrono_literals;
using farlink::Peer;

std::string BigBody() {
  std::string s((3 << 19) + 12345, '\0');  // 1.5 MiB and a bit
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

// The stub routes, with "/big" answering BigBody() to anyone.
RouteTableBuilder StubWithBig() {
  auto stub = testing::StubRoutes();
  return [stub](std::span<const Middleware> transport, const RouteAuthFactory& auth) -> HandlerFunc {
    HandlerFunc inner = stub(transport, auth);
    HandlerFunc big = CombineMiddlewares(
        [body = BigBody()](Request&, Response& w) {
          w.header().Set("Content-Type", "application/octet-stream");
          (void)w.Write(body);
        },
        transport);
    return [inner, big](Request& r, Response& w) { (r.Path() == "/big" ? big : inner)(r, w); };
  };
}

class FarlinkApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.routes = StubWithBig();
    o.account_info = [] { return testing::AccountWithOrgs(); };
    o.client_roots = std::make_shared<tls::CaPool>(pki_.roots);
    o.sensor_addresses = {"127.0.0.1"};
    o.clock = &clock_;
    // Local in-process callers are admins here: a remote peer must never be
    // taken for one.
    o.local_request_role = RoleType::kAdmin;
    auto made = Server::New(std::move(o));
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    server_ = std::move(*made);
    server_->SetTLSCert(pki_.server_cert);
    port_ = http::testing::FreePort();
    Server* s = server_.get();
    uint16_t port = static_cast<uint16_t>(port_);
    api_tasks_.Run("h2", [s, port, ctx = api_tasks_.Context()] { return s->StartH2(ctx, port, false); });
    http::testing::WaitForPort(port_);

    farlink::RequestHandler handler = FarlinkRequestHandler(server_->Handler());
    target_.pc->OnDataChannel([this, handler](std::shared_ptr<farlink::DataChannel> ch) {
      farlink::ServeDataChannel(ch, handler, "qel-remote-caller", session_tasks_.Launcher());
    });
    auto setup = caller_.pc->CreateDataChannel("data");
    ASSERT_TRUE(setup.has_value());
    ASSERT_NO_FATAL_FAILURE(farlink::Negotiate(caller_, target_));
    ASSERT_TRUE(qel::testing::Eventually([&] { return (*setup)->ReadyState() == "open"; }));
  }
  void TearDown() override {
    session_tasks_.StopAndWait(20s);
    api_tasks_.Cancel();
    EXPECT_TRUE(api_tasks_.Stop(30s).Ok());
  }

  testing::CurlAnswer OverHttp2(std::string_view path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--http2", "--cacert", pki_.ca.RootPath(), "--cert",
                                     pki_.client1.chain_path, "--key", pki_.client1.key_path};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("https://127.0.0.1:" + std::to_string(port_) + std::string(path));
    return testing::Curl(args);
  }
  Expected<http::Response> OverFarlink(std::string_view path, http::Header header = {}) {
    http::Request r;
    r.url = "http://remote-sensor" + std::string(path);
    r.header = std::move(header);
    return farlink::RoundTrip(*caller_.pc, runtime::Background(), r);
  }

  http::testing::Pki pki_;
  runtime::ManualClock clock_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  async::TaskGroup api_tasks_{"api"};
  Peer caller_{farlink::Loopback()};
  Peer target_{farlink::Loopback()};
  async::TaskGroup session_tasks_{"session"};
};

TEST_F(FarlinkApiTest, RoutesAnswerTheSameBytesAsOverHttp2) {
  for (std::string path : {"/big", "/api/v1/device", "/nowhere"}) {
    SCOPED_TRACE(path);
    auto h2 = OverHttp2(path);
    ASSERT_EQ(h2.exit_code, 0) << h2.err;
    auto fl = OverFarlink(path);
    ASSERT_TRUE(fl.has_value()) << fl.error().Message();
    EXPECT_EQ(fl->status_code, h2.status);
    EXPECT_EQ(fl->header.Get("Content-Type"), h2.headers["content-type"]);
    EXPECT_EQ(fl->body.size(), h2.body.size());
    EXPECT_TRUE(fl->body == h2.body) << fl->body.substr(0, 200) << " vs " << h2.body.substr(0, 200);
  }
  // A compressed route: gzip on the channel, inflated by the transport to
  // what curl inflates.
  auto h2 = OverHttp2("/api/v1/summary", {"--compressed"});
  ASSERT_EQ(h2.exit_code, 0) << h2.err;
  farlink::GzipTransport transport(std::make_shared<farlink::ChannelTransport>(caller_.pc));
  http::Request r;
  r.url = "http://remote-sensor/api/v1/summary";
  auto fl = transport.RoundTrip(runtime::Background(), r);
  ASSERT_TRUE(fl.has_value()) << fl.error().Message();
  EXPECT_EQ(fl->status_code, 200);
  EXPECT_EQ(fl->body, h2.body);
}

TEST_F(FarlinkApiTest, APeerClaimingToBeLocalGetsARemoteRole) {
  // In-process with the local origin, the admin route answers (the role this
  // server gives local callers)...
  struct Recorder final : Response {
    int status = 200;
    http::Header h;
    std::string body;
    http::Header& header() override { return h; }
    void WriteHeader(int code) override { status = code; }
    Status Write(std::string_view d) override {
      body.append(d);
      return Ok();
    }
    void Flush() override {}
  };
  Request local;
  local.method = "GET";
  local.target = "/admin";
  local.proto = "HTTP/1.1";
  local.header.Set("X-Qel-Request-Origin", "local");
  runtime::Context bg = runtime::Background();
  local.context = &bg;
  Recorder rec;
  server_->Handler()(local, rec);
  ASSERT_EQ(rec.status, 200) << rec.body;

  // ...but a farlink peer sending the same header is a remote caller without
  // a token, whom the admin and local-only routes refuse.
  http::Header claim;
  claim.Set("X-Qel-Request-Origin", "local");
  claim.Set("X-Qel-Source-Qel-ID", "qel-admin-console");
  for (std::string path : {"/admin", "/local"}) {
    SCOPED_TRACE(path);
    auto fl = OverFarlink(path, claim);
    ASSERT_TRUE(fl.has_value()) << fl.error().Message();
    EXPECT_GE(fl->status_code, 400) << fl->body;
  }
  auto device = OverFarlink("/api/v1/device", claim);
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->status_code, 200);
  EXPECT_EQ(device->body.find("\"auth_type\":\"local\""), std::string::npos) << device->body;
}

TEST(FarlinkRequestHandlerTest, RecordsTheReplyAsTheHandlerMadeIt) {
  // A handler that reads the body, sets its status twice and changes the
  // header after the first write: the first status and the header as it
  // stood at the first write count, as on the API's own listeners.
  HandlerFunc handler = [](Request& r, Response& w) {
    auto body = r.ReadAll(1 << 20);
    w.header().Set("X-Before", "yes");
    w.WriteHeader(201);
    w.WriteHeader(500);
    (void)w.Write("got " + (body ? *body : body.error().Message()) + " from " + r.authority);
    w.header().Set("X-After", "too late");
    EXPECT_TRUE(r.remote_address.empty());
    EXPECT_FALSE(r.tls);
    EXPECT_NE(r.context, nullptr);
  };
  farlink::ChannelRequest in;
  in.method = "POST";
  in.target = "/x";
  in.host = "remote-sensor";
  in.body = std::string(100000, 'b');
  auto out = FarlinkRequestHandler(handler)(in, runtime::Background());
  EXPECT_EQ(out.status, 201);
  EXPECT_EQ(out.header.Get("X-Before"), "yes");
  EXPECT_FALSE(out.header.Has("X-After"));
  EXPECT_EQ(out.body, "got " + in.body + " from remote-sensor");

  // Nothing written: 200, the header as it stands at the end.
  auto quiet = FarlinkRequestHandler([](Request&, Response& w) { w.header().Set("X-End", "1"); })(
      in, runtime::Background());
  EXPECT_EQ(quiet.status, 200);
  EXPECT_EQ(quiet.header.Get("X-End"), "1");
  EXPECT_TRUE(quiet.body.empty());
}

}  // namespace
}  // namespace qel::sensorapi
