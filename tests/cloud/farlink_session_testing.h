// Farlink sessions in a network namespace of the test's own: two
// documentation addresses stand for a caller and a target sensor (loopback
// candidates are refused by the network policy), and a caller peer of ours
// drives an incoming session of the farlink Server directly.
#pragma once

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own calls (their header is not installed with g++).
extern "C" void __sanitizer_purge_allocator();
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <atomic>
#include <fstream>
#include <thread>
#include <sstream>
#include <string>

#include "cloud/farlink/session_server.h"
#include "cloud/farlink/trickle_option.h"
#include "foundation/runtime/manual_clock.h"
#include "farlink_peers.h"
#include "probes/netns_testing.h"

namespace qel::farlink {

inline constexpr const char* kCallerAddress = "198.51.100.2";
inline constexpr const char* kTargetAddress = "198.51.100.3";
inline constexpr const char* kRelayAddress = "203.0.113.1";

// The calling thread (and what it starts) in a namespace with the three
// addresses on one link.
class SessionNetns {
 public:
  SessionNetns() {
    ok_ = ns_.ok() &&
          anyping::testing::Sh(
              "ip link add qs0 type veth peer name qs1 && ip link set qs0 up && ip link set qs1 up"
              " && ip addr add 198.51.100.2/24 dev qs0 && ip addr add 198.51.100.3/24 dev qs0"
              " && ip addr add 203.0.113.1/24 dev qs0") == 0;
  }
  bool ok() const { return ok_; }
  // Refuses every packet between the caller's and the target's addresses
  // (policy routing ahead of the local table), so only a relay connects
  // them.
  bool BlockDirect() {
    return anyping::testing::Sh(
               "ip rule add pref 10 from 198.51.100.2 to 198.51.100.3 prohibit && "
               "ip rule add pref 11 from 198.51.100.3 to 198.51.100.2 prohibit && "
               "ip rule add pref 100 table local && ip rule del pref 0") == 0;
  }

 private:
  anyping::testing::ScopedNetns ns_;
  bool ok_ = false;
};

inline PeerSettings CallerSettings() {
  PeerSettings s;
  s.network.local_addresses = {kCallerAddress};
  return s;
}

// A caller of ours for one incoming session: its own "data" channel, its
// offer (trickle advertised unless told otherwise), the answer applied and
// candidates traded with the server as they come.
struct Caller {
  Peer peer{CallerSettings()};
  std::shared_ptr<DataChannel> data;
  std::string id;

  Expected<SessionDescription> Open(Server& server, const std::string& request_id,
                                    bool trickle = true, const std::string& source = "sensor-a") {
    id = request_id;
    auto made = peer.pc->CreateDataChannel("data");
    if (!made) return Unexpected(made.error());
    data = *made;
    peer.pc->OnIceCandidate([&server, request_id](const IceCandidate& c) {
      (void)server.AddRemoteCandidate(request_id, c);
    });
    auto offer = peer.pc->CreateOffer(runtime::Background());
    if (!offer) return Unexpected(offer.error());
    offer->sdp = WithTrickleOption(offer->sdp, trickle);
    if (auto st = peer.pc->SetLocalDescription(*offer); !st) return Unexpected(st.error());
    if (!trickle) {
      // Without trickling every candidate travels in the offer.
      if (!qel::testing::Eventually([&] { return peer.pc->GatheringState() == "complete"; })) {
        return Unexpected("caller gathering did not complete");
      }
      auto whole = peer.pc->LocalDescription();
      if (!whole) return Unexpected("no local description");
      offer = *whole;
    }
    SessionConfig config;
    auto pc = peer.pc;
    config.OnLocalCandidate = [pc](const LocalCandidate& c) {
      if (c) (void)pc->AddIceCandidate(*c);
    };
    auto answer = server.NewFarlinkSession(runtime::Background(), request_id, source, *offer,
                                           true, std::move(config));
    if (!answer) return answer;
    if (auto st = peer.pc->SetRemoteDescription(*answer); !st) return Unexpected(st.error());
    return answer;
  }
  // Leaves as a client of ours does: the "data" channel closed first, once
  // the target has acknowledged its open, then the connection.
  void Leave() {
    // Just connected: the channel opens right after the connection does.
    if (data) {
      auto acknowledged = std::make_shared<std::atomic<bool>>(false);
      data->OnAcknowledged([acknowledged] { *acknowledged = true; });
      (void)qel::testing::Eventually([&] { return acknowledged->load() && data->ReadyState() == "open"; },
                                     std::chrono::seconds(5));
    }
    if (data && data->ReadyState() == "open") {
      auto closed = std::make_shared<std::atomic<bool>>(false);
      data->OnClose([closed] { *closed = true; });
      data->Close();
      // As long as a client of ours waits for the target's answer to it.
      (void)qel::testing::Eventually([&] { return closed->load(); }, std::chrono::seconds(2));
    }
    peer.pc->Close();
  }
  bool WaitConnected() {
    return peer.WaitFor([&] {
      return std::find(peer.states.begin(), peer.states.end(), "connected") != peer.states.end();
    });
  }
};

// Runs `fn` while another thread moves `clock` by `advance` once `waiters`
// timers are pending (the waits `fn` is about to start); no move when `fn`
// returns first (its wait ended by itself).
template <class F>
auto WhileAdvancing(runtime::ManualClock& clock, size_t waiters, std::chrono::nanoseconds advance,
                    F&& fn) {
  std::atomic<bool> done{false};
  std::thread driver([&] {
    while (!done) {
      if (clock.BlockUntilWaiters(waiters, std::chrono::milliseconds(10))) {
        clock.Advance(advance);
        return;
      }
    }
  });
  auto result = fn();
  done = true;
  driver.join();
  return result;
}

// This process's resident memory in KiB and its thread count, after the
// allocator has handed back what it holds of freed memory (the address
// sanitizer keeps freed blocks in quarantine, which would read as growth).
inline std::pair<long, long> ProcessFigures() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#else
  malloc_trim(0);
#endif
  std::ifstream in("/proc/self/status");
  long rss = 0, threads = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "VmRSS:") fields >> rss;
    if (key == "Threads:") fields >> threads;
  }
  return {rss, threads};
}

// Bytes allocated and not yet freed in this process.
inline size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

}  // namespace qel::farlink
