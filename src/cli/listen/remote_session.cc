/*
 * Keeps at most one current link and sends each GET over it. Get asks Current for the link,
 * redialling if the back-off allows, runs the exchange, and calls Drop when the failure shows that
 * the link is gone. The mutex guards the link and the back-off state but is released around
 * dialling, exchanges and link closing, so a slow network does not block StatusText or Close.
 * After each unlocked stretch the code checks closed_ or link_ again, because another thread may
 * have changed them.
 */
#include "cli/listen/remote_session.h"

#include <algorithm>

#include "foundation/log/log.h"
#include "foundation/text/duration.h"

namespace qel::listen {

const Error kErrSessionLost("farlink session lost");

// The time-out is recognised by identity, the other failure by how its message starts, so
// rewording that message would change the verdict.
bool MeansLinkGone(const Error& err) {
  if (Is(err, farlink::kErrChannelCreateTimeout)) return true;
  return err.Message().starts_with("failed to create data channel");
}

namespace {

// Whole seconds, rounded up, so "reconnecting in 0s" is never shown.
std::chrono::nanoseconds RoundUpSeconds(std::chrono::nanoseconds d) {
  // Rounds 1.2 s up to 2 s; a wait that has already passed shows as 1 s.
  auto s = std::chrono::ceil<std::chrono::seconds>(std::max(d, std::chrono::nanoseconds(0)));
  return std::max<std::chrono::nanoseconds>(s, std::chrono::seconds(1));
}

}  // namespace

RemoteSession::RemoteSession(std::string target, RemoteDialer dial, const runtime::Clock* clock)
    : target_(std::move(target)), dial_(std::move(dial)), clock_(clock ? *clock : runtime::RealClock()) {}

RemoteSession::~RemoteSession() { Close(); }

qel::Status RemoteSession::Open(const runtime::Context& ctx) {
  auto link = dial_(ctx);
  if (!link) return Unexpected(link.error());
  std::unique_lock lock(mu_);
  // Close may have run during the dial. The new link is then closed here, since no later call
  // would find it.
  if (closed_) {
    lock.unlock();
    if (link->close) link->close();
    return Unexpected(kErrSessionLost);
  }
  link_ = std::make_shared<RemoteLink>(std::move(*link));
  return Ok();
}

std::shared_ptr<RemoteLink> RemoteSession::Current(const runtime::Context& ctx, Error& why) {
  std::unique_lock lock(mu_);
  if (link_) return link_;
  if (closed_) {
    why = kErrSessionLost;
    return nullptr;
  }
  if (dialling_) {
    why = Error("reconnecting to " + target_);
    return nullptr;
  }
  const auto now = clock_.Now();
  if (now < next_dial_) {
    why = Error(kErrSessionLost.Message() + "; reconnecting in " +
                    text::FormatDuration(RoundUpSeconds(next_dial_ - now)),
                kErrSessionLost);
    return nullptr;
  }
  // Set before unlocking, so a concurrent GET sees the redial and returns at once instead of
  // starting a second one.
  dialling_ = true;
  lock.unlock();
  log::Info("reconnecting farlink session", {{"target", target_}});
  auto dialled = dial_(ctx);
  lock.lock();
  dialling_ = false;
  if (!dialled) {
    // The loss set the back-off to 1 s, so failed redials wait 2, 4, 8, 16 and then 30 s, counted
    // from the end of the attempt.
    backoff_ = std::min<std::chrono::nanoseconds>(backoff_ * 2, kMaxBackoff);
    next_dial_ = clock_.Now() + backoff_;
    last_failure_ = dialled.error().Message();
    why = Error::Wrap("reconnecting", dialled.error());
    log::Warn("error reconnecting farlink session", {{"target", target_}, {"error", dialled.error()}});
    return nullptr;
  }
  auto link = std::make_shared<RemoteLink>(std::move(*dialled));
  if (closed_) {
    lock.unlock();
    if (link->close) link->close();
    why = kErrSessionLost;
    return nullptr;
  }
  backoff_ = kFirstBackoff;
  lost_ = false;
  last_failure_.clear();
  link_ = link;
  log::Info("farlink session reconnected", {{"target", target_}});
  return link;
}

void RemoteSession::Drop(const std::shared_ptr<RemoteLink>& link) {
  {
    std::lock_guard lock(mu_);
    // Another GET may have dropped it (and a redial replaced it) already.
    if (link_ != link) return;
    // The caller must pass its own pointer, not link_ itself: the reset would empty the reference
    // that is still used below.
    link_.reset();
    unanswered_.clear();
    lost_ = true;
    backoff_ = kFirstBackoff;
    next_dial_ = clock_.Now() + backoff_;
  }
  // Only the thread that got past the check above arrives here, so several GETs failing on one
  // link close it once.
  if (link->close) link->close();
}

Expected<http::Response> RemoteSession::Get(const runtime::Context& ctx, const std::string& path) {
  Error why("");
  auto link = Current(ctx, why);
  if (!link) return Unexpected(why);
  http::Request request;
  request.url = "https://" + target_ + path;
  auto response = link->transport->RoundTrip(ctx, std::move(request));
  // A cancelled or expired context says nothing about the link, so the outcome is returned without
  // judging it.
  if (ctx.IsDone()) return response;
  if (response) {
    std::lock_guard lock(mu_);
    // Another GET may have replaced the link meanwhile; an old exchange must not alter the new
    // link's status.
    if (link_ == link) unanswered_.clear();
    return response;
  }
  const bool gone = MeansLinkGone(response.error()) || (link->alive && !link->alive());
  if (!gone) {
    std::lock_guard lock(mu_);
    if (link_ == link) unanswered_ = response.error().Message();
    return response;
  }
  log::Warn("farlink session lost", {{"target", target_}, {"error", response.error()}});
  Drop(link);
  // Identifiable as the loss; the cause's text follows.
  return Unexpected(Error(kErrSessionLost.Message() + ": " + response.error().Message(), kErrSessionLost));
}

std::string RemoteSession::StatusText() const {
  std::lock_guard lock(mu_);
  if (closed_) return "";
  if (link_) return unanswered_.empty() ? "" : "No answer from " + target_ + " (" + unanswered_ + ")";
  // Stays empty before the first successful Open, when there has been no connection to lose.
  if (!lost_) return "";
  if (dialling_) return "Connection lost; reconnecting to " + target_ + "...";
  const std::string wait = text::FormatDuration(RoundUpSeconds(next_dial_ - clock_.Now()));
  if (!last_failure_.empty()) return "Reconnect failed (" + last_failure_ + "); retrying in " + wait;
  return "Connection lost; reconnecting in " + wait;
}

void RemoteSession::Close() {
  std::shared_ptr<RemoteLink> link;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Moving leaves link_ null, so a later Drop of the same link finds no match and does not close
    // it again.
    link = std::move(link_);
  }
  if (link && link->close) link->close();
}

}  // namespace qel::listen
