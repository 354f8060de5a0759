// The cloud client's side of farlink signalling: the five REST calls that
// broker a session through the cloud, the two commands that bring a session
// request and remote candidates, and the table of candidate handlers.
#include <fmt/format.h>

#include "cloud/qelcloud/farlink_negotiator.h"
#include "cloud/qelcloud/qel_cloud.h"
#include "foundation/json/decode.h"
#include "foundation/json/encode.h"
#include "foundation/log/log.h"
#include "foundation/url/url_escape.h"

namespace qel::qelcloud {

// FarlinkAuthorize and FarlinkRequest return this for a 401 or 403 reply; the offer, answer and
// candidate calls report those codes as plain status failures.
const Error kErrFarlinkNotAuthorized("not authorized to farlink to this qel");

namespace {

// A candidate post is small and only useful while ICE still checks: it gives
// up after this long even when the client lives on.
constexpr std::chrono::seconds kCandidateSendLimit{2};

http::Header JsonHeaders(bool content_type = true) {
  http::Header h;
  h.Set("Accept", "application/json");
  if (content_type) h.Set("Content-Type", "application/json");
  return h;
}

// A request body as Go's JSON encoder writes it: "<", ">" and "&" escaped,
// ending with a line feed.
template <class T>
Expected<std::string> EncodeBody(const T& value, std::string_view failure) {
  auto text = json::Marshal(value);
  if (!text) return Unexpected(fmt::format("{}{}", failure, text.error().Message()));
  *text += '\n';
  return text;
}

Error StatusFailure(std::string_view prefix, const http::Response& r) {
  return Error(std::string(prefix) + r.status);
}

// The reply body of a failed read reads "error reading response body: <cause>".
Error ReadFailure(const Error& err) {
  // Only a failure while reading the body is reworded, with its cause also handed to the new
  // Error; other failures pass through unchanged.
  if (auto read = http::BodyReadError(err)) {
    return Error("error reading response body: " + read->Message(), *read);
  }
  return err;
}

// Only the id is escaped, since the parts around it hold slashes that must stay separators. With
// id r1, "api/v1/farlink/" and "/offer" give api/v1/farlink/r1/offer.
std::string Path(std::string_view format_before, std::string_view id,
                 std::string_view format_after = "") {
  return std::string(format_before) + url::PathEscape(id) + std::string(format_after);
}

}  // namespace

// The target goes into the path, the source into the body. The call runs under the client's ctx_,
// not a context of the caller's.
Status QelCloud::FarlinkAuthorize(std::string_view target_qel_id, std::string_view source_qel_id,
                                  std::string_view user_token) {
  auto body = EncodeBody(FarlinkAuthorizeRequest{std::string(source_qel_id)},
                         "failed to encode farlink authorize request: ");
  if (!body) return Unexpected(body.error());
  auto header = JsonHeaders();
  header.Set("Authorization", "Bearer " + std::string(user_token));
  auto r = Send(ctx_, "POST", Path("api/v2/farlink/authorize/", target_qel_id), std::move(header),
                std::move(*body));
  if (!r) return Unexpected(ReadFailure(r.error()));
  // This must come before the general check on 200, or a refusal would come back as an ordinary
  // status failure.
  if (r->status_code == 401 || r->status_code == 403) {
    return Unexpected(kErrFarlinkNotAuthorized);
  }
  if (r->status_code != 200) return Unexpected(StatusFailure("failed to authorize farlink: ", *r));
  return Ok();
}

// Runs under the caller's context. FarlinkNegotiator::RequestSession passes errors on unchanged,
// so the refusal made here reaches the link.
Expected<FarlinkRequestResponse> QelCloud::FarlinkRequest(const runtime::Context& ctx,
                                                          std::string_view target_qel_id) {
  auto r = Send(ctx, "POST", Path("api/v2/farlink/request/", target_qel_id),
                JsonHeaders(/*content_type=*/false), "");
  if (!r) return Unexpected(ReadFailure(r.error()));
  if (r->status_code == 401 || r->status_code == 403) {
    return Unexpected(kErrFarlinkNotAuthorized);
  }
  if (r->status_code != 200) return Unexpected(StatusFailure("failed to request farlink: ", *r));
  FarlinkRequestResponse out;
  if (auto st = json::Unmarshal(r->body, out); !st) return Unexpected(st.error());
  return out;
}

// One POST carries the whole exchange: the offer goes out and the remote answer is decoded from
// the same reply, so the caller waits for both.
Expected<SessionDescription> QelCloud::FarlinkOffer(const runtime::Context& ctx,
                                                    std::string_view request_id,
                                                    const SessionDescription& offer,
                                                    bool relay_only) {
  // relay_only travels beside type and sdp; FarlinkQel decodes the same payload type and turns the
  // flag into a relay policy.
  auto body = EncodeBody(FarlinkOfferPayload{offer.type, offer.sdp, relay_only},
                         "failed to encode session: ");
  if (!body) return Unexpected(body.error());
  log::Info("Sending offer to farlink", {{"requestID", request_id}, {"relayOnly", relay_only}});
  auto r = Send(ctx, "POST", Path("api/v1/farlink/", request_id, "/offer"), JsonHeaders(),
                std::move(*body));
  if (!r) return Unexpected(ReadFailure(r.error()));
  if (r->status_code != 200) return Unexpected(StatusFailure("failed to offer farlink: ", *r));
  SessionDescription answer;
  if (auto st = json::Unmarshal(r->body, answer); !st) return Unexpected(st.error());
  return answer;
}

Status QelCloud::FarlinkCandidateSend(std::string_view request_id, const IceCandidate& candidate) {
  auto body = EncodeBody(candidate, "failed to encode candidate: ");
  if (!body) return Unexpected(body.error());
  auto r = Send(ctx_, "POST", Path("api/v1/farlink/", request_id, "/candidate"), JsonHeaders(),
                std::move(*body), kCandidateSendLimit);
  if (!r) return Unexpected(ReadFailure(r.error()));
  if (r->status_code != 200) {
    return Unexpected(StatusFailure("failed to send farlink candidate: ", *r));
  }
  return Ok();
}

// The request id is the one FarlinkQel hands to the session callback. No time limit is given here,
// unlike for a candidate.
Status QelCloud::FarlinkAnswer(std::string_view request_id, const SessionDescription& answer) {
  auto body = EncodeBody(answer, "failed to encode session: ");
  if (!body) return Unexpected(body.error());
  auto r = Send(ctx_, "POST", Path("api/v1/farlink/", request_id, "/answer"),
                JsonHeaders(/*content_type=*/false), std::move(*body));
  if (!r) return Unexpected(ReadFailure(r.error()));
  if (r->status_code != 200) return Unexpected(StatusFailure("failed to request farlink: ", *r));
  return Ok();
}

// Replaces the earlier callback, but a FarlinkQel call that has already taken its copy still runs
// the old one.
void QelCloud::SetOnFarlinkSession(FarlinkSessionCallback callback) {
  std::lock_guard lock(mu_);
  on_farlink_session_ = std::move(callback);
}

std::pair<std::function<void()>, bool> QelCloud::RegisterFarlinkCandidateHandler(
    std::string_view request_id, FarlinkCandidateHandler handler) {
  std::lock_guard lock(farlink_candidates_->mu);
  // The first handler stays. The loser gets a removal that does nothing, so running it cannot
  // erase the other's entry.
  if (farlink_candidates_->handlers.contains(request_id)) return {[] {}, false};
  farlink_candidates_->handlers.emplace(std::string(request_id), std::move(handler));
  // Removes whatever handler the id has when it runs.
  return {
      [table = std::weak_ptr<CandidateTable>(farlink_candidates_), id = std::string(request_id)] {
        // The weak pointer lets the removal run after the table is gone, when it does nothing;
        // holding t keeps the table and its mutex alive through the erase.
        if (auto t = table.lock()) {
          std::lock_guard lock(t->mu);
          t->handlers.erase(id);
        }
      },
      true};
}

namespace {
// Returns a pointer into the command's own map, valid while the command lives unchanged. Null
// means the key is absent, not that its value is empty.
const std::string* Entry(const commands::Command& command, const std::string& key) {
  auto it = command.AdditionalData.find(key);
  return it == command.AdditionalData.end() ? nullptr : &it->second;
}
}  // namespace

// Turns a session command into a call of the session callback, on the calling thread. A missing
// offer, source or configuration, or undecodable text, is logged and drops the command.
void QelCloud::FarlinkQel(const commands::Command& command) {
  FarlinkSessionCallback callback;
  {
    // Copied under the lock and called after its release, so the callback may call
    // SetOnFarlinkSession without blocking on mu_.
    std::lock_guard lock(mu_);
    callback = on_farlink_session_;
  }
  if (!callback) return;
  // An absent id does not end the command, unlike the entries checked below.
  const std::string* id = Entry(command, "requestId");
  const std::string request_id = id ? *id : "";
  log::Debug("Farlink command received", {{"requestID", request_id}});

  // The checks run in this order, so one bad command gives one line.
  const std::string* offer_text = Entry(command, "offer");
  if (!offer_text) {
    log::Error("missing offer in farlink command");
    return;
  }
  FarlinkOfferPayload offer;
  // The command's data holds strings, so the offer is JSON text within the command and needs its
  // own decoding; the configuration below is the same.
  if (auto st = json::Unmarshal(*offer_text, offer); !st) {
    log::Error("error decoding offer", {{"error", st.error()}});
    return;
  }
  const std::string* source = Entry(command, "sourceQel");
  if (!source) {
    log::Error("missing source QelID in farlink command");
    return;
  }
  const std::string* config_text = Entry(command, "configuration");
  if (!config_text) {
    log::Error("missing configuration in farlink command");
    return;
  }
  WebRTCConfiguration config;
  if (auto st = json::Unmarshal(*config_text, config); !st) {
    log::Error("error decoding config", {{"error", st.error()}});
    return;
  }
  // A relay-only offer holds the answering side to relay candidates too.
  if (offer.relayOnly) config.iceTransportPolicy = "relay";
  // The relay flag is not passed on its own: the callback sees it only through config.
  callback(request_id, *source, SessionDescription{offer.type, offer.sdp}, config);
}

// Passes one remote candidate to the handler registered for its request id. Decoding precedes the
// look-up, so bad text is logged even without a handler.
void QelCloud::FarlinkCandidate(const commands::Command& command) {
  const std::string* request_id = Entry(command, "requestId");
  if (!request_id) {
    log::Error("missing requestId in farlink candidate command");
    return;
  }
  const std::string* text = Entry(command, "candidate");
  if (!text) {
    log::Error("missing candidate in farlink candidate command");
    return;
  }
  IceCandidate candidate;
  if (auto st = json::Unmarshal(*text, candidate); !st) {
    log::Error("error decoding farlink candidate", {{"error", st.error()}});
    return;
  }
  log::Debug("Farlink candidate received",
             {{"requestID", *request_id}, {"candidate", candidate.candidate}});
  FarlinkCandidateHandler handler;
  {
    // The handler is copied and runs without the lock, so it may register or remove handlers
    // itself. It can still run after a removal that falls between copy and call.
    std::lock_guard lock(farlink_candidates_->mu);
    if (auto it = farlink_candidates_->handlers.find(*request_id);
        it != farlink_candidates_->handlers.end()) {
      handler = it->second;
    }
  }
  // A candidate without a handler is dropped, not kept for a later registration, so a session has
  // to register before its candidates arrive.
  if (!handler) {
    log::Debug("received farlink candidate for unknown or closed session",
               {{"requestID", *request_id}});
    return;
  }
  handler(candidate);
}

Expected<SessionRequest> FarlinkNegotiator::RequestSession(const runtime::Context& ctx,
                                                           std::string_view target_qel_id) {
  auto reply = client_->FarlinkRequest(ctx, target_qel_id);
  if (!reply) return Unexpected(reply.error());
  return SessionRequest{.Configuration = std::move(reply->Configuration),
                        .RequestID = std::move(reply->RequestID),
                        .TargetSupportsTrickleICE = reply->TargetSupportsTrickleICE};
}

}  // namespace qel::qelcloud
