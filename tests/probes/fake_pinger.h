// Scripted pingers and round trippers for the measurement logic's tests:
// each answers from a script, optionally after a delay on a (manual) clock.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>

#include "foundation/runtime/clock.h"
#include "probes/anyping/pinger.h"

namespace qel::anyping::testing {

using namespace std::chrono_literals;

// One scripted answer: an RTT or an error, given after `delay`.
struct Step {
  // A default Step succeeds at once with an RTT of zero, which is also what Ping returns when the
  // script is empty.
  Expected<std::chrono::nanoseconds> result = std::chrono::nanoseconds(0);
  std::chrono::nanoseconds delay{0};
};

// Ping takes the front step and drops it unless it is the last, so a script of A, B answers A, B,
// B and so on. The timeout argument is ignored: only the context can end a delayed ping early.
class FakeRoundTripper : public RoundTripper {
 public:
  FakeRoundTripper(std::string protocol, std::string address, std::deque<Step> script,
                   const runtime::Clock& clock = runtime::RealClock())
      : protocol_(std::move(protocol)), address_(std::move(address)), script_(std::move(script)),
        clock_(clock) {}

  std::string Address() const override { return address_; }
  int IPVersion() const override { return ipVersion(address_); }
  Expected<std::chrono::nanoseconds> Ping(const runtime::Context& ctx,
                                          std::chrono::nanoseconds) override {
    Step step;
    {
      // The lock covers only the choice of step. Holding it through the delay would make
      // concurrent pings wait for each other.
      std::lock_guard lock(mu_);
      if (!script_.empty()) {
        step = script_.front();
        if (script_.size() > 1) script_.pop_front();
      }
    }
    // Counting before the delay lets a test see a ping in flight, as pings() above ended().
    pings_.fetch_add(1);
    // The destructor counts the ping on both ways out, including the early return when the sleep
    // fails.
    struct Ended {
      std::atomic<int>& n;
      ~Ended() { n.fetch_add(1); }
    } ended{ended_};
    if (step.delay > 0ns) {
      if (Status s = clock_.Sleep(ctx, step.delay); !s) return Unexpected(s.error());
    }
    return step.result;
  }
  PingProtocol Protocol() const override { return protocol_; }
  Status ResolveHostname(std::chrono::nanoseconds) override {
    if (resolve_error_) return Unexpected(*resolve_error_);
    return Ok();
  }

  void FailResolve(Error e) { resolve_error_ = std::move(e); }
  int pings() const { return pings_.load(); }
  // Pings that have returned.
  int ended() const { return ended_.load(); }

 private:
  std::string protocol_;
  std::string address_;
  std::mutex mu_;
  std::deque<Step> script_;
  runtime::Clock clock_;
  std::optional<Error> resolve_error_;
  std::atomic<int> pings_{0};
  std::atomic<int> ended_{0};
};

// A RoundTripPinger over a FakeRoundTripper.
inline std::pair<std::shared_ptr<Pinger>, std::shared_ptr<FakeRoundTripper>> FakePinger(
    std::string protocol, std::string address, std::deque<Step> script,
    const runtime::Clock& clock = runtime::RealClock(), PingerOptions options = {}) {
  // The pinger and the caller share this object, so a test can read its counters while the pinger
  // uses it.
  auto rt = std::make_shared<FakeRoundTripper>(std::move(protocol), std::move(address),
                                               std::move(script), clock);
  return {std::make_shared<RoundTripPinger>(rt, std::move(options)), rt};
}

}  // namespace qel::anyping::testing
