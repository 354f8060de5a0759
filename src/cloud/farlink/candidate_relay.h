// CandidateRelay: hands the local ICE candidates of one farlink peer
// connection, in gathering order, to a callback on a task of its own, so a
// slow callback (a REST call to the cloud) never holds up the WebRTC stack's
// gathering thread until 32 candidates are waiting.
//
// Threads: Send and Stop from any thread. The callback runs on the relay's
// task, one candidate at a time, in queue order. After Stop the task ends
// without draining the queue; Send then drops its candidate at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/farlink/peer_connection.h"
#include "foundation/async/task_group.h"

namespace qel::farlink {

// One relayed item: a local candidate, or none for the end of gathering.
using LocalCandidate = std::optional<IceCandidate>;

class CandidateRelay {
 public:
  static constexpr size_t kQueueSize = 32;
  using Callback = std::function<void(const LocalCandidate&)>;

  // Starts the relay's task in `tasks` (its errors go to the default
  // handler). When the task cannot start, candidates are dropped.
  static std::shared_ptr<CandidateRelay> Start(const async::TaskLauncher& tasks, Callback fn);
  ~CandidateRelay();

  // Queues `candidate`; blocks only while 32 are waiting, until one is taken
  // or the relay stops.
  void Send(LocalCandidate candidate);
  // Raises the stop signal the first time; later calls do nothing.
  void Stop();

  struct State;

 private:
  explicit CandidateRelay(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace qel::farlink
