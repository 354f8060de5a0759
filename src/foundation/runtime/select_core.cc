#include "foundation/runtime/select_core.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "foundation/runtime/chan.h"

namespace qel::runtime {

const Error kSendOnClosed("send on closed channel");

namespace detail {
namespace {

// A cheap per-thread random source for choosing among ready cases.
uint64_t NextRandom() {
  thread_local uint64_t state =
      (static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
       std::hash<std::thread::id>()(std::this_thread::get_id())) |
      1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// The distinct channel mutexes of a select, locked in address order so that
// two selects over the same channels cannot deadlock.
class MultiLock {
 public:
  explicit MultiLock(std::span<Case* const> cases) {
    for (Case* c : cases) {
      if (std::mutex* m = c->Mutex()) mutexes_.push_back(m);
    }
    std::sort(mutexes_.begin(), mutexes_.end());
    mutexes_.erase(std::unique(mutexes_.begin(), mutexes_.end()), mutexes_.end());
  }
  void Lock() {
    for (std::mutex* m : mutexes_) m->lock();
  }
  void Unlock() {
    for (auto it = mutexes_.rbegin(); it != mutexes_.rend(); ++it) (*it)->unlock();
  }

 private:
  std::vector<std::mutex*> mutexes_;
};

}  // namespace

void DoneCase::EnqueueLocked(const std::shared_ptr<Waiter>& w, int index) {
  // Runs at once when the context ended since TryLocked; the waiter then
  // simply finds itself claimed.
  reg_ = ctx_.OnDone([w, index] {
    if (w->Claim(index)) w->Wake();
  });
}

int RunSelect(std::span<Case* const> cases, bool block) {
  const size_t n = cases.size();
  if (n == 0) return -1;
  MultiLock locks(cases);
  locks.Lock();
  // Try every case once, starting at a random one: fair enough, and cheaper
  // than a full shuffle.
  const size_t start = n == 1 ? 0 : NextRandom() % n;
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (start + k) % n;
    if (cases[i]->TryLocked()) {
      locks.Unlock();
      cases[i]->Finish();
      return static_cast<int>(i);
    }
  }
  if (!block) {
    locks.Unlock();
    return -1;
  }
  auto waiter = std::make_shared<Waiter>();
  for (size_t i = 0; i < n; ++i) cases[i]->EnqueueLocked(waiter, static_cast<int>(i));
  locks.Unlock();
  const int fired = waiter->Wait();
  locks.Lock();
  for (Case* c : cases) c->DequeueLocked();
  locks.Unlock();
  cases[fired]->Finish();
  return fired;
}

}  // namespace detail
}  // namespace qel::runtime
