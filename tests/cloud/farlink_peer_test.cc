// Two peer connections of ours in one process, over loopback, through the
// wrapper only: offer and answer, trickled candidates, data channels both
// ways, status from the selected pair, the keep test on remote candidates,
// and the stack's log output with secrets kept out.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "cloud/farlink/ice_logging.h"
#include "cloud/farlink/network_policy.h"
#include "cloud/farlink/peer_connection.h"
#include "cloud/farlink/status.h"
#include "foundation/log/log.h"
#include "support/eventually.h"
#include "farlink_peers.h"

namespace qel::farlink {
namespace {

using namespace std::chrono_literals;

TEST(FarlinkPeerTest, TwoPeersExchangeMessagesOverLoopback) {
  Peer a(Loopback());
  Peer b(Loopback());
  EXPECT_TRUE(WebRTCStackLoaded());
  EXPECT_EQ(a.pc->ConnectionState(), "new");
  EXPECT_EQ(GetStatus(*a.pc), (Status{"new", "", "", 0, 0}));
  auto setup = a.pc->CreateDataChannel("setup");
  ASSERT_TRUE(setup.has_value()) << setup.error().Message();
  a.Listen(*setup);
  std::atomic<bool> opened{false};
  (*setup)->OnOpen([&] { opened = true; });
  ASSERT_NO_FATAL_FAILURE(Negotiate(a, b));

  ASSERT_TRUE(b.WaitFor([&] { return !b.remote_channels.empty(); }));
  ASSERT_TRUE(testing::Eventually([&] { return opened.load(); }));
  // Every candidate carries its media line and id; only loopback was used.
  auto gathered = a.Candidates();
  ASSERT_FALSE(gathered.empty());
  for (const auto& c : gathered) {
    EXPECT_EQ(c.sdpMLineIndex, uint16_t{0});
    EXPECT_TRUE(c.sdpMid.has_value());
    EXPECT_NE(c.candidate.find("127.0.0.1"), std::string::npos) << c.candidate;
  }

  std::shared_ptr<DataChannel> at_b;
  {
    std::lock_guard lock(b.mu);
    at_b = b.remote_channels[0];
  }
  EXPECT_EQ(at_b->Label(), "setup");
  ASSERT_TRUE((*setup)->SendText("ping from a").has_value());
  ASSERT_TRUE(b.WaitFor([&] { return !b.messages.empty(); }));
  ASSERT_TRUE(testing::Eventually([&] { return at_b->ReadyState() == "open"; }));
  const std::string bytes = std::string("pong\0from b", 11);
  ASSERT_TRUE(at_b->SendBinary({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()})
                  .has_value());
  ASSERT_TRUE(a.WaitFor([&] { return !a.messages.empty(); }));
  EXPECT_EQ(b.messages[0], std::make_pair(std::string("setup"), std::string("ping from a")));
  EXPECT_EQ(a.messages[0], std::make_pair(std::string("setup"), bytes));

  // A channel per request once connected, as sessions open them.
  auto request = a.pc->CreateDataChannel("request-1");
  ASSERT_TRUE(request.has_value());
  ASSERT_TRUE(testing::Eventually([&] { return (*request)->ReadyState() == "open"; }));
  ASSERT_TRUE((*request)->SendText("GET /").has_value());
  ASSERT_TRUE(b.WaitFor([&] { return b.messages.size() == 2; }));
  EXPECT_EQ(b.messages[1], std::make_pair(std::string("request-1"), std::string("GET /")));

  // The status: connected over a host pair, bytes summed over both channels.
  ASSERT_TRUE(a.WaitFor([&] {
    return std::find(a.states.begin(), a.states.end(), "connected") != a.states.end();
  }));
  Status status = GetStatus(*a.pc);
  EXPECT_EQ(status.ConnectionState, "connected");
  EXPECT_EQ(status.LocalIceCandidateType, "host");
  EXPECT_EQ(status.RemoteIceCandidateType, "host");
  EXPECT_EQ(status.BytesSent, 11u + 5u);
  EXPECT_EQ(status.BytesReceived, bytes.size());
  {
    // One line per pair with debug logging on; none, and no statistics
    // taken, with it off.
    auto logs = std::make_shared<log::CaptureHandler>();
    log::ScopedHandler scoped(logs);
    LogAllCandidatePairs("client", *a.pc);
    auto pairs = logs->Find("ICE candidate pair");
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].AttrText("local").rfind("host 127.0.0.1:", 0), 0u) << pairs[0].AttrText("local");
    EXPECT_NE(pairs[0].AttrText("remote").find("/udp"), std::string::npos);
    EXPECT_EQ(pairs[0].AttrText("state"), "succeeded");
    EXPECT_EQ(pairs[0].AttrText("nominated"), "true");
    EXPECT_EQ(pairs[0].AttrText("role"), "client");
    auto quiet = std::make_shared<log::CaptureHandler>(log::Level::kInfo);
    log::ScopedHandler scoped_quiet(quiet);
    LogAllCandidatePairs("client", *a.pc);
    EXPECT_TRUE(quiet->Entries().empty());
    EXPECT_EQ(GetStatus(*a.pc).LocalIceCandidateType, "host");
  }
  Status at_b_status = GetStatus(*b.pc);
  EXPECT_EQ(at_b_status.BytesReceived, 16u);
  EXPECT_EQ(at_b_status.BytesSent, bytes.size());

  a.pc->Close();
  a.pc->Close();  // idempotent
  EXPECT_FALSE((*setup)->SendText("after close").has_value());
  EXPECT_FALSE(a.pc->CreateDataChannel("late").has_value());
}

// A channel the peer opens can carry messages before we set a listener (we
// hear of the channel only after the stack has taken it): they are kept and
// handed to the listener first, in order.
TEST(FarlinkPeerTest, MessagesBeforeTheListenerAreDeliveredToIt) {
  Peer a(Loopback());
  Peer b(Loopback());
  auto setup = a.pc->CreateDataChannel("setup");
  ASSERT_TRUE(setup.has_value()) << setup.error().Message();
  ASSERT_NO_FATAL_FAILURE(Negotiate(a, b));
  ASSERT_TRUE(b.WaitFor([&] { return !b.remote_channels.empty(); }));
  // From here b takes channels without listening to them.
  std::mutex mu;
  std::shared_ptr<DataChannel> unheard;
  b.pc->OnDataChannel([&](std::shared_ptr<DataChannel> channel) {
    std::lock_guard lock(mu);
    unheard = std::move(channel);
  });
  const uint64_t before = GetStatus(*b.pc).BytesReceived;
  auto late = a.pc->CreateDataChannel("late");
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(testing::Eventually([&] { return (*late)->ReadyState() == "open"; }));
  ASSERT_TRUE((*late)->SendText("first").has_value());
  ASSERT_TRUE((*late)->SendText("second").has_value());
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(mu);
    return unheard && GetStatus(*b.pc).BytesReceived >= before + 11;
  }));
  std::shared_ptr<DataChannel> channel;
  {
    std::lock_guard lock(mu);
    channel = unheard;
  }
  b.Listen(channel);
  ASSERT_TRUE((*late)->SendText("third").has_value());
  ASSERT_TRUE(b.WaitFor([&] { return b.messages.size() == 3; }));
  EXPECT_EQ(b.messages, (std::vector<std::pair<std::string, std::string>>{
                            {"late", "first"}, {"late", "second"}, {"late", "third"}}));
}

// The keep test sees every remote candidate, from the description and
// trickled; a refused one never reaches the stack.
TEST(FarlinkPeerTest, RefusedRemoteCandidatesAreDroppedAndReported) {
  Peer a(Loopback());
  PeerSettings strict = Loopback();
  ASSERT_TRUE(ConfigureNetworkPolicy(strict.network, /*relay_only=*/false,
                                     /*local_network_allowed=*/true, {})
                  .has_value());
  strict.network.local_addresses = {"127.0.0.1"};
  Peer b(std::move(strict));
  ASSERT_TRUE(a.pc->CreateDataChannel("setup").has_value());
  ASSERT_NO_FATAL_FAILURE(Negotiate(a, b));
  size_t refused = 0;
  {
    std::lock_guard lock(b.mu);
    ASSERT_FALSE(b.rejected.empty());
    for (const auto& address : b.rejected) EXPECT_EQ(address, "127.0.0.1");
    EXPECT_TRUE(a.rejected.empty());
    refused = b.rejected.size();
  }
  // A public address passes the keep test.
  auto added = b.pc->AddIceCandidate({"candidate:1 1 udp 1 192.0.2.10 5000 typ host", "application0"});
  EXPECT_TRUE(added.has_value()) << added.error().Message() << "\n" << b.pc->RemoteDescription()->sdp;
  std::lock_guard lock(b.mu);
  EXPECT_EQ(b.rejected.size(), refused);
}

// Channels opened on a live connection, in turn and several at once, in
// connections side by side: each reaches the peer, is acknowledged and
// carries a message. The first is opened as soon as the connection is
// "connected", while its SCTP association may still be coming up (the stack
// could lose a channel it was making in the moment the association came up;
// under load about one in seventy).
std::vector<std::string> OpenChannelsOnOneConnection(int connection, int in_turn, int at_once) {
  std::vector<std::string> failures;
  Peer a(Loopback());
  Peer b(Loopback());
  if (!a.pc->CreateDataChannel("data").has_value()) return {"no data channel"};
  Negotiate(a, b);
  if (!a.WaitFor([&] {
        return std::find(a.states.begin(), a.states.end(), "connected") != a.states.end();
      })) {
    return {"never connected"};
  }
  struct Opened {
    std::string label;
    std::shared_ptr<DataChannel> channel;
    std::shared_ptr<std::atomic<bool>> acknowledged = std::make_shared<std::atomic<bool>>(false);
  };
  auto open = [&](const std::string& label) {
    Opened out{label, nullptr};
    auto made = a.pc->CreateDataChannel(label);
    if (!made) {
      failures.push_back(label + ": " + made.error().Message());
      return out;
    }
    out.channel = *made;
    out.channel->OnAcknowledged([flag = out.acknowledged] { *flag = true; });
    return out;
  };
  // Acknowledged, open, known to the peer by its label and carrying a
  // message there.
  auto check = [&](const Opened& o) {
    if (!o.channel) return;
    const std::string text = "hello on " + o.label;
    const bool opened = testing::Eventually([&] {
      return o.acknowledged->load() && o.channel->ReadyState() == "open";
    });
    const bool sent = opened && o.channel->SendText(text).has_value();
    const bool heard = sent && b.WaitFor([&] {
      return std::find(b.messages.begin(), b.messages.end(), std::make_pair(o.label, text)) !=
             b.messages.end();
    });
    if (!heard) {
      failures.push_back("connection " + std::to_string(connection) + " " + o.label +
                         ": acknowledged=" + std::to_string(o.acknowledged->load()) +
                         " state=" + o.channel->ReadyState() + " sent=" + std::to_string(sent));
    }
  };
  check(open("request-0"));
  for (int i = 1; i <= in_turn; ++i) {
    Opened o = open("request-" + std::to_string(i));
    check(o);
    if (o.channel) o.channel->Close();
  }
  std::vector<Opened> together;
  for (int i = 1; i <= at_once; ++i) together.push_back(open("together-" + std::to_string(i)));
  for (const auto& o : together) check(o);
  for (const auto& o : together) {
    if (o.channel) o.channel->OnAcknowledged(nullptr);
  }
  return failures;
}

TEST(FarlinkPeerTest, EveryChannelOnALiveConnectionReachesThePeer) {
  constexpr int kConnections = 8;
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      auto mine = OpenChannelsOnOneConnection(c, /*in_turn=*/4, /*at_once=*/4);
      std::lock_guard lock(mu);
      failures.insert(failures.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
}

// A description is made under a context that can end at any time after
// it: an attempt's or a session's, while other connections of the process
// wait for theirs. That end must reach no wait of the stack but its own:
// the descriptions made meanwhile all come, and the connection goes on.
TEST(FarlinkPeerTest, AContextEndingAfterItsDescriptionReachesNoOtherWait) {
  auto errors = std::make_shared<log::CaptureHandler>(log::Level::kError);
  log::ScopedHandler scoped(errors);
  Peer a(Loopback());
  Peer b(Loopback());
  ASSERT_TRUE(a.pc->CreateDataChannel("setup").has_value());
  // Each offer's context ends on another thread while the next offer (the
  // other connection's too) is being made.
  constexpr int kRounds = 40;
  std::vector<std::string> failures;
  for (int i = 0; i < kRounds; ++i) {
    auto [ctx, end] = runtime::WithCancel(runtime::Background());
    auto offer = a.pc->CreateOffer(ctx);
    if (!offer) failures.push_back("a, round " + std::to_string(i) + ": " + offer.error().Message());
    std::thread ender([end = end] { end(); });
    for (auto* pc : {a.pc.get(), b.pc.get()}) {
      auto next = pc->CreateOffer(runtime::Background());
      if (!next) failures.push_back("round " + std::to_string(i) + ": " + next.error().Message());
    }
    ender.join();
  }
  EXPECT_EQ(failures, std::vector<std::string>{});
  // The connection made with the descriptions that follow still works.
  ASSERT_NO_FATAL_FAILURE(Negotiate(a, b));
  ASSERT_TRUE(b.WaitFor([&] { return !b.remote_channels.empty(); }));
  for (const auto& e : errors->Entries()) ADD_FAILURE() << "logged: " << e.message;
}

// Close while a channel is in the middle of a large send: the stack's SCTP
// encoder retries what the association does not take until it is sent, and
// the pipeline's teardown waits for it. A peer that has gone takes nothing
// more, and must not hold the close until the association gives up.
TEST(FarlinkPeerTest, CloseEndsASendInProgress) {
  struct Case {
    const char* name;
    bool peer_gone;
  };
  for (const Case& c : {Case{"the peer has gone", true}, Case{"the peer still reads", false}}) {
    SCOPED_TRACE(c.name);
    Peer a(Loopback());
    Peer b(Loopback());
    auto bulk = a.pc->CreateDataChannel("bulk");
    ASSERT_TRUE(bulk.has_value());
    ASSERT_NO_FATAL_FAILURE(Negotiate(a, b));
    ASSERT_TRUE(testing::Eventually([&] { return (*bulk)->ReadyState() == "open"; }));
    ASSERT_TRUE(b.WaitFor([&] { return !b.remote_channels.empty(); }));
    if (c.peer_gone) b.pc->Close();  // its close reaches nobody
    // Far more than the association holds unacknowledged.
    const std::string chunk(32 * 1024, 'x');
    for (int i = 0; i < 128; ++i) {
      ASSERT_TRUE((*bulk)->SendBinary({reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()})
                      .has_value());
    }
    auto errors = std::make_shared<log::CaptureHandler>(log::Level::kError);
    log::ScopedHandler scoped(errors);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    std::thread closer([pc = a.pc, closed] {
      pc->Close();
      *closed = true;
    });
    if (!testing::Eventually([&] { return closed->load(); }, 60s)) {
      ADD_FAILURE() << "Close still waits for a send to end";
      closer.detach();
      return;
    }
    closer.join();
    for (const auto& e : errors->Entries()) ADD_FAILURE() << "logged: " << e.message;
    EXPECT_FALSE((*bulk)->SendText("after close").has_value());
  }
}

TEST(FarlinkPeerTest, BadInputIsAnErrorNotACrash) {
  Peer a(Loopback());
  EXPECT_FALSE(a.pc->SetRemoteDescription({"rollback", "v=0"}).has_value());
  EXPECT_FALSE(a.pc->SetRemoteDescription({"offer", "not sdp at all"}).has_value());
  EXPECT_FALSE(a.pc->AddIceCandidate({"not a candidate"}).has_value());
  EXPECT_FALSE(a.pc->AddIceCandidate({"candidate:1 1 udp 1 192.0.2.1 5000 typ host", "nope"})
                   .has_value());
  PeerSettings bad = Loopback();
  bad.network.local_addresses = {"not-an-address"};
  EXPECT_FALSE(NewPeerConnection(std::move(bad)).has_value());
}

}  // namespace
}  // namespace qel::farlink
