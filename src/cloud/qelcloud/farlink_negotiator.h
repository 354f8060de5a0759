// FarlinkNegotiator: the cloud client seen as the Negotiator an outgoing
// farlink connection drives. A plain value around the process's client;
// every operation forwards to it, and RequestSession reshapes the cloud's
// reply into a SessionRequest.
//
// Threads: as the client's (any thread, at once). The client must outlive
// the negotiator.
#pragma once

#include "cloud/qelcloud/client.h"
#include "cloud/qelcloud/signalling.h"

namespace qel::qelcloud {

class FarlinkNegotiator final : public Negotiator {
 public:
  explicit FarlinkNegotiator(Client& client) : client_(&client) {}

  // The client itself, for every operation of the link.
  Client& client() const { return *client_; }

  std::pair<std::function<void()>, bool> RegisterFarlinkCandidateHandler(
      std::string_view request_id, FarlinkCandidateHandler handler) override {
    return client_->RegisterFarlinkCandidateHandler(request_id, std::move(handler));
  }
  // FarlinkRequest of the client. Its error comes back unchanged (a refusal
  // is kErrFarlinkNotAuthorized); on success the reply's configuration,
  // request id and trickle flag.
  Expected<SessionRequest> RequestSession(const runtime::Context& ctx,
                                          std::string_view target_qel_id) override;
  qel::Status FarlinkCandidateSend(std::string_view request_id,
                                   const IceCandidate& candidate) override {
    return client_->FarlinkCandidateSend(request_id, candidate);
  }
  Expected<SessionDescription> FarlinkOffer(const runtime::Context& ctx,
                                            std::string_view request_id,
                                            const SessionDescription& offer,
                                            bool relay_only) override {
    return client_->FarlinkOffer(ctx, request_id, offer, relay_only);
  }

 private:
  Client* client_;
};

}  // namespace qel::qelcloud
