/*
 * Passes candidates from Send through a queue to a callback that runs on a task of its own, one at
 * a time, until the shared context is cancelled.
 */
#include "cloud/farlink/candidate_relay.h"

#include "foundation/runtime/chan.h"

namespace qel::farlink {

struct CandidateRelay::State {
  Callback fn;
  runtime::Chan<LocalCandidate> ch{kQueueSize};
  runtime::Context done;
  runtime::CancelFunc stop;
};

std::shared_ptr<CandidateRelay> CandidateRelay::Start(const async::TaskLauncher& tasks,
                                                      Callback fn) {
  // Owned by both the relay and the task, so the queue and callback outlive a relay destroyed
  // during a callback.
  auto s = std::make_shared<State>();
  s->fn = std::move(fn);
  // The relay also ends with its group.
  std::tie(s->done, s->stop) = runtime::WithCancel(tasks.Context());
  tasks.Run("farlink-candidates", [s]() -> qel::Status {
    for (;;) {
      auto item = s->ch.Receive(s->done);
      if (!item || !*item) return Ok();  // stopped
      if (s->fn) s->fn(**item);
    }
  });
  return std::shared_ptr<CandidateRelay>(new CandidateRelay(s));
}

CandidateRelay::~CandidateRelay() { Stop(); }

void CandidateRelay::Send(LocalCandidate candidate) {
  (void)s_->ch.Send(s_->done, std::move(candidate));
}

// Cancels without joining the task here.
void CandidateRelay::Stop() { s_->stop(); }

}  // namespace qel::farlink
