// HTTP over farlink data channels between two peers of ours on loopback:
// reply throughput (large bodies through the flow-controlled writer) and the
// latency of small requests (a channel opened per request).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "cloud/farlink/channel_client.h"
#include "cloud/farlink/channel_server.h"
#include "cloud/farlink/peer_connection.h"
#include "foundation/async/task_group.h"

namespace {

using namespace qel;
using namespace qel::farlink;

// Two connected peers; the target serves every channel.
struct Pair {
  // Both peers live in this process, so a benchmark's CPU load covers the calling and the serving
  // side together.
  std::shared_ptr<PeerConnection> caller, target;
  async::TaskGroup tasks{"bench"};
  std::string big;

  // The callbacks set below capture this, so a Pair must stay at one address while its peers can
  // call back. The large body is 8 << 20 = 8,388,608 bytes.
  Pair() : big(8 << 20, 'x') {
    PeerSettings s;
    s.network.local_addresses = {"127.0.0.1"};
    caller = *NewPeerConnection(s);
    target = *NewPeerConnection(s);
    caller->OnIceCandidate([this](const IceCandidate& c) { Pending(target, c); });
    target->OnIceCandidate([this](const IceCandidate& c) { Pending(caller, c); });
    target->OnDataChannel([this](std::shared_ptr<DataChannel> ch) {
      ServeDataChannel(ch, [this](ChannelRequest& r, const runtime::Context&) {
        ChannelResponse out;
        // Any target but "/big" gets 100 bytes. The large body is copied for each reply, and that
        // copy is part of the measured time.
        out.body = r.target == "/big" ? big : std::string(100, 's');
        return out;
      }, "bench", tasks.Launcher());
    });
    // Created before the offer so that the offer already describes a data channel; its state later
    // tells when the link is up.
    auto setup = *caller->CreateDataChannel("data");
    auto offer = *caller->CreateOffer(runtime::Background());
    (void)caller->SetLocalDescription(offer);
    (void)target->SetRemoteDescription(offer);
    auto answer = *target->CreateAnswer(runtime::Background());
    (void)target->SetLocalDescription(answer);
    (void)caller->SetRemoteDescription(answer);
    {
      // Setting ready and draining the queue under one lock means a candidate arriving meanwhile
      // is either queued before the drain or added directly after it, never lost.
      std::lock_guard lock(mu);
      ready = true;
      for (auto& [to, c] : waiting) (void)to->AddIceCandidate(c);
      waiting.clear();
    }
    // Polls for at most 2000 x 10 ms = 20 s, then returns whether or not the channel opened.
    for (int i = 0; i < 2000 && setup->ReadyState() != "open"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Pair() {
    tasks.StopAndWait(std::chrono::seconds(20));
    caller->Close();
    target->Close();
  }
  // Holds back candidates found before both descriptions are set, since a peer can't use one
  // without its remote description.
  void Pending(const std::shared_ptr<PeerConnection>& to, const IceCandidate& c) {
    std::lock_guard lock(mu);
    if (!ready) {
      waiting.emplace_back(to, c);
      return;
    }
    (void)to->AddIceCandidate(c);
  }
  // Guards ready and waiting, which the candidate callbacks share with the constructor.
  std::mutex mu;
  bool ready = false;
  std::vector<std::pair<std::shared_ptr<PeerConnection>, IceCandidate>> waiting;
};

// The first call connects the peers, and both benchmarks call this ahead of their loops, so set-up
// stays out of the timings.
Pair& Peers() {
  static Pair* p = new Pair();  // lives to the end of the process
  return *p;
}

void BM_ReplyThroughput(benchmark::State& state) {
  Pair& p = Peers();
  http::Request r;
  r.url = "/big";
  for (auto _ : state) {
    auto response = RoundTrip(*p.caller, runtime::Background(), r);
    // The size check keeps a truncated body from counting as throughput.
    if (!response || response->body.size() != p.big.size()) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
  // Counts reply bodies only: 10 iterations give 80 MiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.big.size()));
}
BENCHMARK(BM_ReplyThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_SmallRequestLatency(benchmark::State& state) {
  Pair& p = Peers();
  http::Request r;
  r.url = "/small";
  for (auto _ : state) {
    auto response = RoundTrip(*p.caller, runtime::Background(), r);
    if (!response) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
}
BENCHMARK(BM_SmallRequestLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
