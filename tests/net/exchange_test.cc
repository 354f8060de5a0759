// The meeting point of a connection and its handler, without any network.
#include "net/http/exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace qel::http::detail {
namespace {

// The exchange together with what its callbacks write to. Both lambdas capture `this`, so the
// fixture has to stay in place, at the same address, for as long as the exchange lives.
struct Fixture {
  explicit Fixture(size_t limit = 8)
      : ex(std::make_shared<Exchange>(limit, runtime::Background(), [this] { destroyed = true; })) {
    ex->SetWake([this] { ++wakes; });
  }
  std::atomic<int> wakes{0};
  bool destroyed = false;
  // Declared last, so it is built after `wakes` and `destroyed` have their initial values and is
  // destroyed before them. The destruction callback writes to `destroyed`, which must still exist
  // then.
  std::shared_ptr<Exchange> ex;
};

TEST(Exchange, RequestBodyFlowsWithRoomAccounting) {
  Fixture f(8);
  EXPECT_EQ(f.ex->BodyRoom(), 8u);
  f.ex->PushBody("abcdef");
  EXPECT_EQ(f.ex->BodyRoom(), 2u);
  char buf[4];
  EXPECT_EQ(*f.ex->Read(buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  // Reports the bytes read since the previous call and starts again from zero: the 4 bytes just
  // read are handed over once, so the second call gives 0.
  EXPECT_EQ(f.ex->TakeConsumed(), 4u);
  EXPECT_EQ(f.ex->TakeConsumed(), 0u);
  // Of the 6 bytes pushed, "ef" is still unread, so the room is 8 - 2 = 6.
  EXPECT_EQ(f.ex->BodyRoom(), 6u);
  f.ex->PushBody("gh");
  f.ex->EndBody();
  // ReadAll goes on where Read stopped: the unread "ef", then the "gh" pushed afterwards.
  auto all = f.ex->Request().ReadAll(100);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, "efgh");
  EXPECT_EQ(*f.ex->Read(buf), 0u) << "end of body, again";
}

TEST(Exchange, ReadAllEnforcesItsLimit) {
  Fixture f(64);
  f.ex->PushBody("0123456789");
  f.ex->EndBody();
  // The 10 bytes fit the exchange's own limit of 64, so it is the argument 5 that refuses them.
  auto r = f.ex->Request().ReadAll(5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "http: request body too large");
}

TEST(Exchange, SmallResponseWaitsForTheHandlerAndCarriesItsLength) {
  Fixture f(4096);
  // Five bytes stay far below the 4096 limit, so nothing forces the head out early. The handler
  // then adds 6 more, and since it has returned, the head can state the final length, 5 + 6 = 11.
  ASSERT_TRUE(f.ex->Writer().Write("hello").has_value());
  EXPECT_FALSE(f.ex->TakeHead().has_value()) << "held back until the handler returns";
  f.ex->RunHandler([](ServerRequest&, ResponseWriter& w) { (void)w.Write(" world"); });
  auto head = f.ex->TakeHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_TRUE(head->finished);
  EXPECT_EQ(head->buffered, 11u);
  std::string out;
  bool eof = false;
  f.ex->TakeOutput(out, 100, &eof);
  EXPECT_EQ(out, "hello world");
  EXPECT_TRUE(eof);
}

// The handler has a thread of its own because its Write has to block: 10 bytes against a limit of
// 4. The test's thread plays the network, taking at most 3 bytes at a time until the end is
// reported.
TEST(Exchange, WriteBlocksUntilTheNetworkTakesOutput) {
  Fixture f(4);
  std::atomic<bool> done{false};
  std::thread handler([&] {
    f.ex->RunHandler([&](ServerRequest&, ResponseWriter& w) {
      w.Flush();
      ASSERT_TRUE(w.Write("0123456789").has_value());
    });
    done = true;
  });
  std::optional<Exchange::Head> head;
  // Polls for roughly five seconds at least, so that a head that never comes fails the test
  // instead of hanging it.
  for (int i = 0; i < 5000 && !head; ++i) {
    head = f.ex->TakeHead();
    if (!head) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // An EXPECT, since leaving the test here would destroy a thread that is still joinable, which
  // terminates the process.
  EXPECT_TRUE(head.has_value()) << "Flush sends the head without waiting for the body";
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(done.load()) << "10 bytes cannot fit a 4-byte buffer";
  std::string out;
  bool eof = false;
  // The output must be drained to its end before the join, as the handler cannot return from Write
  // until its remaining bytes find room. Zero bytes taken means the handler has not refilled the
  // buffer yet.
  while (!eof) {
    if (f.ex->TakeOutput(out, 3, &eof) == 0) std::this_thread::yield();
  }
  handler.join();
  EXPECT_EQ(out, "0123456789");
  EXPECT_GT(f.wakes.load(), 0);
}

// Two threads block for different reasons: the reader because no body was pushed, the writer
// because 100 bytes do not fit 4. One Abort has to wake both; otherwise the calls to get() would
// never return.
TEST(Exchange, AbortReleasesABlockedHandlerAndEndsItsContext) {
  Fixture f(4);
  auto reader = std::async(std::launch::async, [&] {
    char buf[4];
    return f.ex->Read(buf);
  });
  auto writer = std::async(std::launch::async, [&] {
    return f.ex->Writer().Write(std::string(100, 'x'));
  });
  // Gives both threads time to reach their blocking calls, so that Abort meets waiters.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  f.ex->Abort();
  EXPECT_FALSE(reader.get().has_value());
  auto w = writer.get();
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(Is(w.error(), kErrExchangeAborted));
  EXPECT_TRUE(f.ex->Context().IsDone());
}

// The 7 bytes of "partial" are still below the limit when the exception arrives, so nothing is
// committed. The status, the handler's header and its buffered bytes can therefore all be
// replaced.
TEST(Exchange, ThrowingHandlerBecomes500BeforeAnythingWasSent) {
  Fixture f(4096);
  f.ex->RunHandler([](ServerRequest&, ResponseWriter& w) {
    w.header().Set("X-A", "1");
    (void)w.Write("partial");
    throw std::runtime_error("boom");
  });
  auto head = f.ex->TakeHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 500);
  EXPECT_FALSE(head->header.Has("X-A"));
  EXPECT_EQ(head->buffered, 0u);
}

// A handler run inline (on the network thread) must never wait: its writes
// pass the buffer's and the server's bounds, a read of body bytes not yet
// there fails, and the network side is not woken (it is the caller).
TEST(Exchange, InlineHandlerNeverWaits) {
  struct Case {
    const char* name;
    bool end_body;
    std::string want;
  };
  const Case cases[] = {
      {"whole body in", true, "read 3, wrote 100"},
      {"body still coming", false, "read failed: http: a handler that never blocks waited for "
                                   "the request body, wrote 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both bounds are set well below the 100 bytes written: 8 for the exchange and 16 for the
    // shared budget.
    auto budget = std::make_shared<OutputBudget>(16);
    auto ex = std::make_shared<Exchange>(8, runtime::Background(), nullptr, budget);
    std::atomic<int> wakes{0};
    ex->SetWake([&] { ++wakes; });
    ex->PushBody("abc");
    // Without the end mark ReadAll cannot know that "abc" is everything. It would have to wait for
    // more, which an inline handler turns into an error.
    if (c.end_body) ex->EndBody();
    std::string result;
    ex->RunInline([&](ServerRequest& r, ResponseWriter& w) {
      auto body = r.ReadAll(100);
      result = body ? "read " + std::to_string(body->size()) : "read failed: " + body.error().Message();
      w.Flush();
      std::string chunk(10, 'x');
      size_t wrote = 0;
      for (int i = 0; i < 10; ++i) {
        // Counts accepted writes only, so a total of 100 shows that none of the ten was refused.
        if (w.Write(chunk)) wrote += chunk.size();
      }
      result += ", wrote " + std::to_string(wrote);
    });
    EXPECT_EQ(result, c.want);
    EXPECT_EQ(wakes.load(), 0);
    EXPECT_EQ(budget->Used(), 100u) << "charged past the server's bound";
    auto head = ex->TakeHead();
    ASSERT_TRUE(head.has_value());
    EXPECT_TRUE(head->finished);
    EXPECT_EQ(head->buffered, 100u);
    std::string out;
    bool eof = false;
    // Asking for 1000 bytes drains all 100 in one call, which also reports the end and brings the
    // budget's use back to 0.
    ex->TakeOutput(out, 1000, &eof);
    EXPECT_EQ(out, std::string(100, 'x'));
    EXPECT_TRUE(eof);
    EXPECT_EQ(budget->Used(), 0u) << "given back as it is taken";
  }
}

// The reset drops the fixture's reference, and the callback must have run by the time it returns.
// The fixture itself is still alive to receive the write.
TEST(Exchange, DestroyedCallbackRunsOnce) {
  Fixture f;
  f.ex.reset();
  EXPECT_TRUE(f.destroyed);
}

}  // namespace
}  // namespace qel::http::detail
