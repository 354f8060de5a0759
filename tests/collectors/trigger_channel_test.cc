/*
 * Drives TriggerChannel::Offer through its three outcomes: queued while there is room, dropped
 * once kCapacity events wait, and refused when the trigger's context has ended. The tests read
 * each result together with Dropped(), the channel's length and the log records caught by a
 * handler installed for the test's scope. Nothing takes events out except one TryReceive in the
 * first test, so the fill level is known exactly at every step.
 */
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collectors/trigger_channel.h"
#include "collectors/trigger_event.h"
#include "foundation/log/log.h"

namespace qel::collectors {
namespace {

TEST(TriggerChannelTest, The65thUndeliveredEventIsDroppedCountedAndWarnedOnce) {
  auto capture = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(capture);
  TriggerChannel channel("bandwidth");
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());

  // Fills the channel exactly, so the Offer after the loop is the first to find no room.
  for (size_t i = 0; i < TriggerChannel::kCapacity; ++i) {
    ASSERT_EQ(channel.Offer(ctx, ScheduleTriggerEvent("ttfb")), TriggerChannel::Delivery::kQueued);
  }
  EXPECT_TRUE(capture->Find("collector event overflow").empty());
  events::Event extra = ScheduleTriggerEvent("content");
  EXPECT_EQ(channel.Offer(ctx, extra), TriggerChannel::Delivery::kDropped);
  EXPECT_EQ(channel.Dropped(), 1u);
  EXPECT_EQ(channel.chan().Len(), TriggerChannel::kCapacity);

  auto warnings = capture->Find("collector event overflow");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::kWarn);
  EXPECT_EQ(warnings[0].AttrText("collector"), "bandwidth");
  EXPECT_EQ(warnings[0].AttrText("trigger"), "content");
  // Only the identifier must appear in the attribute; the rest of its text is left open.
  EXPECT_NE(warnings[0].AttrText("event").find(extra.ID.String()), std::string::npos)
      << warnings[0].AttrText("event");

  // Once one is read there is room again.
  ASSERT_TRUE(channel.chan().TryReceive().has_value());
  EXPECT_EQ(channel.Offer(ctx, ScheduleTriggerEvent("ttfb")), TriggerChannel::Delivery::kQueued);
  cancel();
}

TEST(TriggerChannelTest, AnEndedTriggerContextDeliversNothingAndStaysQuiet) {
  auto capture = std::make_shared<log::CaptureHandler>();
  log::ScopedHandler scoped(capture);
  TriggerChannel channel("response");
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  cancel();
  EXPECT_EQ(channel.Offer(ctx, ScheduleTriggerEvent("refresh")),
            TriggerChannel::Delivery::kContextEnded);
  EXPECT_EQ(channel.chan().Len(), 0u);
  // Full and ended: still no overflow report.
  auto [live, cancel_live] = runtime::WithCancel(runtime::Background());
  // Needs its own live context, since Offer on the cancelled one would queue nothing and the
  // channel would never fill.
  for (size_t i = 0; i < TriggerChannel::kCapacity; ++i) channel.Offer(live, ScheduleTriggerEvent("x"));
  cancel_live();
  // The channel is full and the context has ended, so both refusals apply. The ended context must
  // win, or the event would count as a drop and log a warning at shutdown.
  EXPECT_EQ(channel.Offer(live, ScheduleTriggerEvent("x")), TriggerChannel::Delivery::kContextEnded);
  EXPECT_EQ(channel.Dropped(), 0u);
  EXPECT_TRUE(capture->Find("collector event overflow").empty());
}

// Many trigger tasks flood a channel nobody reads: none of them ever waits,
// and every event is either queued or counted as dropped.
TEST(TriggerChannelTest, AFloodFromManyTasksNeverBlocksAndEveryDropIsCounted) {
  auto capture = std::make_shared<log::CaptureHandler>(log::Level::kError);  // keep the warnings out
  log::ScopedHandler scoped(capture);
  TriggerChannel channel("network");
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  constexpr int kTasks = 8, kEach = 500;
  std::atomic<int> queued{0}, dropped{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto d = channel.Offer(ctx, ScheduleTriggerEvent("cycle"));
        if (d == TriggerChannel::Delivery::kQueued) ++queued;
        if (d == TriggerChannel::Delivery::kDropped) ++dropped;
      }
    });
  }
  // The threads use the test's locals by reference, so they must end before the counters are read.
  for (auto& t : tasks) t.join();
  EXPECT_EQ(queued.load(), static_cast<int>(TriggerChannel::kCapacity));
  // 8 tasks of 500 make 4000 offers; with room for 64, 3936 must be dropped.
  EXPECT_EQ(dropped.load(), kTasks * kEach - static_cast<int>(TriggerChannel::kCapacity));
  EXPECT_EQ(channel.Dropped(), static_cast<uint64_t>(dropped.load()));
  cancel();
}

}  // namespace
}  // namespace qel::collectors
