// A store on a scratch folder driven by a manual clock, for the store facade
// and push configuration tests and the store benchmark.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/runtime/manual_clock.h"
#include "store/qelstore/qel_store.h"
#include "support/eventually.h"

namespace qel::qelstore::testing {

using namespace std::chrono_literals;

// Polls `cond` every millisecond for up to 20 s (real time).
inline bool WaitFor(const std::function<bool()>& cond) { return ::qel::testing::Eventually(cond, 20s); }

// The encoded lines of `records`, in order.
inline std::vector<std::string> Lines(const std::vector<datasets::RecordPtr>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r->Encode().value_or("<encode failed>"));
  return out;
}

// Drives a started store's clock: its tickers re-arm on their own threads
// after each tick, so each step waits until the timers pending at rest are
// pending again before the next one.
class ClockDriver {
 public:
  explicit ClockDriver(runtime::ManualClock& clock) : clock_(clock) {}

  // Notes how many timers a started store keeps pending at rest: the count
  // once it has held still for 50 ms (or whatever it is after 5 s, on a
  // machine too busy for 50 quiet milliseconds).
  void Settle() {
    std::size_t last = clock_.PendingTimers();
    int still = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (still < 50 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
      std::size_t now = clock_.PendingTimers();
      still = now == last ? still + 1 : 0;
      last = now;
    }
    at_rest_ = last;
  }
  std::size_t AtRest() const { return at_rest_; }

  // Advances by `d` and waits for the tickers to re-arm. A count noted while
  // a passing timer was pending (an archive spreading its work, a retry's
  // wait) is never reached again: when the count does not come back soon,
  // it is noted afresh rather than waited for at every step.
  void Step(std::chrono::nanoseconds d) {
    clock_.Advance(d);
    if (!clock_.BlockUntilWaiters(at_rest_, 500ms)) Settle();
  }

  // Steps a second at a time until `cond` holds (at most `max_steps`),
  // giving the work each step starts up to `real_wait` to show.
  bool StepUntil(const std::function<bool()>& cond, int max_steps = 10,
                 std::chrono::milliseconds real_wait = 20ms) {
    for (int i = 0; i < max_steps; ++i) {
      Step(1s);
      for (int j = 0; j < real_wait.count() && !cond(); ++j) std::this_thread::sleep_for(1ms);
      if (cond()) return true;
    }
    return false;
  }

 private:
  runtime::ManualClock& clock_;
  std::size_t at_rest_ = 0;
};

// The cloud client as the store sees it: keeps the (compressed) bytes it is
// given.
class RecordingCloud final : public QelCloudClient {
 public:
  Status SendDatasetRecords(const runtime::Context&, const datasets::Format&,
                            std::string_view body) override {
    std::lock_guard lock(mu_);
    payloads_.emplace_back(body);
    return Ok();
  }
  Status SubmitSummary(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    summaries_.emplace_back(bytes);
    return Ok();
  }
  std::vector<std::string> Payloads() const {
    std::lock_guard lock(mu_);
    return payloads_;
  }
  std::vector<std::string> Summaries() const {
    std::lock_guard lock(mu_);
    return summaries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> payloads_;
  std::vector<std::string> summaries_;
};

// Measures with a little of everything, so each dataset has something to
// publish.
inline datasets::ResponsivenessMeasures Responsiveness(uint32_t rtt_us) {
  datasets::ResponsivenessMeasures m;
  m.RTT = rtt_us;
  m.RTTCount = 5;
  m.InterpacketArrival = 900;
  m.PacketLossCount = 1;
  m.Lag = rtt_us / 2;
  m.LagCount = 5;
  return m;
}

inline datasets::BandwidthMeasures Bandwidth(uint32_t down_kbps, uint32_t up_kbps) {
  datasets::BandwidthMeasures m;
  m.TestUUID = "0190a0a0-0000-7000-8000-000000000001";
  m.DownloadKbps = down_kbps;
  m.UploadKbps = up_kbps;
  m.DownloadStatus = datasets::BandwidthStatusResult;
  m.UploadStatus = datasets::BandwidthStatusResult;
  m.SpeedTestServer = "speed.example.test";
  return m;
}

inline datasets::WiFiMeasures WiFi(int32_t rssi) {
  datasets::WiFiMeasures m;
  m.RSSI = rssi;
  m.TxMbps = 300;
  m.RxMbps = 400;
  m.FrequencyMHz = 5180;
  m.ChannelNumber = 36;
  return m;
}

inline datasets::SystemMeasures System(double cpu) {
  datasets::SystemMeasures m;
  m.CPUPercent = cpu;
  m.MemoryUsedBytes = 8ull << 30;
  m.QelMemoryBytes = 40ull << 20;
  return m;
}

inline types::WebContentMeasures Web(std::string resolver) {
  types::WebContentMeasures m;
  m.TTFB = 120000;
  m.DNS = 8000;
  m.URL = "https://www.example.test/";
  m.DNSResolver = std::move(resolver);
  m.DNSFailedResolvers = {"10.1.2.3"};
  m.ServerPoP = "ams";
  return m;
}

inline types::NearbyAPMeasure AccessPoint(std::string ssid, std::string bssid) {
  types::NearbyAPMeasure ap;
  ap.SSID = std::move(ssid);
  ap.BSSID = std::move(bssid);
  ap.FrequencyMhz = 2412;
  ap.ChannelNumber = 1;
  ap.RSSI = -60;
  return ap;
}

}  // namespace qel::qelstore::testing
