// The qel program's way to the WebRTC stack: the module beside the program,
// opened on the first peer connection only. This program links the loader
// as qel does and has the module copied beside it.
#include <gtest/gtest.h>

#include <string>

#include "cloud/farlink/peer_connection.h"
#include "cloud/farlink/webrtc_loader.h"
#include "farlink_peers.h"
#include "support/eventually.h"
#include "support/process_maps.h"

namespace qel::farlink {
namespace {

using qel::testing::Mapped;

TEST(FarlinkModuleTest, OpenedOnTheFirstConnectionAndCarriesASession) {
  const std::string module = WebRTCModuleFileName();
  ASSERT_FALSE(Mapped(module));
  ASSERT_FALSE(Mapped("libgstreamer-1.0"));
  ASSERT_FALSE(Mapped("libnice"));
  EXPECT_FALSE(WebRTCStackLoaded());

  Peer a(Loopback());
  Peer b(Loopback());
  ASSERT_TRUE(a.pc && b.pc);
  EXPECT_TRUE(Mapped(module));
  EXPECT_TRUE(Mapped("libgstreamer-1.0"));
  EXPECT_TRUE(WebRTCStackLoaded());

  // A whole exchange through the module: the program's types, callbacks
  // and contexts cross it both ways.
  auto channel = a.pc->CreateDataChannel("setup");
  ASSERT_TRUE(channel.has_value()) << channel.error().Message();
  a.Listen(*channel);
  ASSERT_NO_FATAL_FAILURE(Negotiate(a, b));
  ASSERT_TRUE(testing::Eventually([&] { return (*channel)->ReadyState() == "open"; }));
  ASSERT_TRUE((*channel)->SendText("over the module").has_value());
  ASSERT_TRUE(b.WaitFor([&] { return !b.messages.empty(); }));
  EXPECT_EQ(b.messages[0], std::make_pair(std::string("setup"), std::string("over the module")));
  a.pc->Close();
  b.pc->Close();
}

}  // namespace
}  // namespace qel::farlink
