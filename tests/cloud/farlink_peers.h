// Peers of ours for the farlink tests: a peer connection with what it saw
// (candidates, remote channels, messages, refusals, states), and the offer,
// answer and candidate exchange between two of them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/farlink/peer_connection.h"
#include "support/eventually.h"

namespace qel::farlink {

using namespace std::chrono_literals;

// A peer and what it saw.
struct Peer {
  std::shared_ptr<PeerConnection> pc;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<IceCandidate> candidates;
  std::vector<std::shared_ptr<DataChannel>> remote_channels;
  std::vector<std::pair<std::string, std::string>> messages;  // (label, payload)
  std::vector<std::string> rejected;
  std::vector<std::string> states;
  // Candidates go to `remote` as they are gathered once Negotiate has set
  // both descriptions; until then they wait in `pending`.
  Peer* remote = nullptr;
  std::vector<IceCandidate> pending;

  explicit Peer(PeerSettings settings) {
    auto made = NewPeerConnection(std::move(settings));
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    pc = *made;
    pc->OnIceCandidate([this](const IceCandidate& c) {
      Peer* to = nullptr;
      {
        std::lock_guard lock(mu);
        candidates.push_back(c);
        to = remote;
        if (!to) pending.push_back(c);
      }
      if (to) {
        EXPECT_TRUE(to->pc->AddIceCandidate(c).has_value()) << c.candidate;
      }
    });
    pc->OnDataChannel([this](std::shared_ptr<DataChannel> channel) {
      Listen(channel);
      std::lock_guard lock(mu);
      remote_channels.push_back(channel);
      cv.notify_all();
    });
    pc->OnRemoteCandidateRejected([this](const std::string& address) {
      std::lock_guard lock(mu);
      rejected.push_back(address);
    });
    pc->OnConnectionStateChange([this](const std::string& state) {
      std::lock_guard lock(mu);
      states.push_back(state);
      cv.notify_all();
    });
  }
  ~Peer() {
    if (pc) pc->Close();
  }

  void Listen(const std::shared_ptr<DataChannel>& channel) {
    std::string label = channel->Label();
    channel->OnMessage([this, label](std::string payload, bool) {
      std::lock_guard lock(mu);
      messages.emplace_back(label, std::move(payload));
      cv.notify_all();
    });
  }
  bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, done);
  }
  std::vector<IceCandidate> Candidates() {
    std::lock_guard lock(mu);
    return candidates;
  }
};

inline PeerSettings Loopback() {
  PeerSettings s;
  s.network.local_addresses = {"127.0.0.1"};
  return s;
}

// From now on candidates go to `to` as they come; those gathered so far go now.
inline void TrickleTo(Peer& from, Peer& to) {
  std::vector<IceCandidate> waiting;
  {
    std::lock_guard lock(from.mu);
    from.remote = &to;
    waiting.swap(from.pending);
  }
  for (const auto& c : waiting) EXPECT_TRUE(to.pc->AddIceCandidate(c).has_value()) << c.candidate;
}

// Offer and answer, then candidates trickled both ways as they are gathered.
inline void Negotiate(Peer& offerer, Peer& answerer) {
  auto offer = offerer.pc->CreateOffer(runtime::Background());
  ASSERT_TRUE(offer.has_value()) << offer.error().Message();
  EXPECT_EQ(offer->type, "offer");
  ASSERT_TRUE(offerer.pc->SetLocalDescription(*offer).has_value());
  ASSERT_TRUE(answerer.pc->SetRemoteDescription(*offer).has_value());
  auto answer = answerer.pc->CreateAnswer(runtime::Background());
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_EQ(answer->type, "answer");
  ASSERT_TRUE(answerer.pc->SetLocalDescription(*answer).has_value());
  ASSERT_TRUE(offerer.pc->SetRemoteDescription(*answer).has_value());
  TrickleTo(offerer, answerer);
  TrickleTo(answerer, offerer);
  // The end of candidates is taken and ignored.
  EXPECT_TRUE(offerer.pc->AddIceCandidate(IceCandidate{}).has_value());
}


}  // namespace qel::farlink
