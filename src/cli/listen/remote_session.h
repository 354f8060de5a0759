// RemoteSession: the dashboard's requests to a sensor over a link that can
// drop (a farlink connection), with a reconnect after a back-off.
//
// A link is dialled by the injected dialer; every GET goes through its
// transport as "https://<target><path>" with no time-out of its own (the
// link bounds each exchange). When an exchange fails and the link no longer
// stands (its `alive` says no, or the failure is one that only a dead link
// gives), the link is closed and forgotten: that GET fails with
// kErrSessionLost ("farlink session lost: <cause>"). Later GETs redial once
// the back-off has passed (1 s after the loss, doubling after each failed
// redial up to 30 s, back to 1 s after a success); before that they fail at
// once with "farlink session lost; reconnecting in <d>", and while another
// GET redials, with "reconnecting to <target>". A failed redial gives
// "reconnecting: <cause>". StatusText tells the same for the screen: empty
// while a link stands and its last exchange went through, "No answer from
// <target> (<error>)" after an exchange failed on a link that still stands
// (a target that went away is noticed by the connection only after a while).
//
// Threads: Get from many threads at once (one redial at a time; the others
// do not wait for it); Close from any thread, once the GETs are done or not:
// a redial that ends after Close closes its new link at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/farlink/channel_client.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "net/http/client.h"

namespace qel::listen {

// "farlink session lost".
extern const Error kErrSessionLost;

struct RemoteLink {
  std::shared_ptr<farlink::HttpTransport> transport;
  // Whether the connection still stands; none: judged by failures only.
  std::function<bool()> alive;
  // Closes the connection, then unregisters it. Runs once.
  std::function<void()> close;
};

using RemoteDialer = std::function<Expected<RemoteLink>(const runtime::Context& ctx)>;

class RemoteSession {
 public:
  static constexpr std::chrono::seconds kFirstBackoff{1};
  static constexpr std::chrono::seconds kMaxBackoff{30};

  // `clock` (the real clock when null) must outlive the session.
  RemoteSession(std::string target, RemoteDialer dial, const runtime::Clock* clock = nullptr);
  ~RemoteSession();  // closes
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  // The first link; its failure is returned unchanged and nothing is retried.
  qel::Status Open(const runtime::Context& ctx);
  Expected<http::Response> Get(const runtime::Context& ctx, const std::string& path);
  // Empty while a link stands (or before Open); else what is happening.
  std::string StatusText() const;
  // Closes the link (if any); later GETs fail with kErrSessionLost.
  void Close();

 private:
  std::shared_ptr<RemoteLink> Current(const runtime::Context& ctx, Error& why);
  void Drop(const std::shared_ptr<RemoteLink>& link);

  const std::string target_;
  const RemoteDialer dial_;
  const runtime::Clock& clock_;

  mutable std::mutex mu_;
  std::shared_ptr<RemoteLink> link_;
  bool dialling_ = false;
  bool closed_ = false;
  bool lost_ = false;
  std::chrono::nanoseconds backoff_ = kFirstBackoff;
  runtime::WallTime next_dial_{};
  std::string last_failure_;
  // The last exchange over the current link failed (its error) while the
  // link still stood.
  std::string unanswered_;
};

// Whether an exchange's failure means the link under it is gone: its data
// channels can no longer be opened.
bool MeansLinkGone(const Error& err);

}  // namespace qel::listen
