/*
 * Keeps a table of pingers under a lock and turns it into a ranked candidate list. The marks and
 * types set through the other methods only decide which list a pinger joins in Candidates, or
 * whether it sits out. Candidates copies the eligible pingers out under mu_, races them unlocked
 * in tasks_, then sorts the answers. Race tasks may outlive that call, but not the pool.
 */
#include "probes/anyping/selection/pinger_pool.h"

#include <algorithm>

#include "foundation/log/log.h"
#include "probes/anyping/pingers/pinger_factory.h"

namespace qel::anyping {

Expected<std::shared_ptr<PingerPool>> PingerPool::New(const std::vector<std::string>& urls,
                                                      std::vector<Option> options,
                                                      const runtime::Clock& clock) {
  std::vector<std::shared_ptr<Pinger>> pingers;
  for (const auto& url : urls) {
    Expected<std::shared_ptr<Pinger>> p = NewPingerFromURL(url, options);
    if (!p) return Unexpected(p.error());
    pingers.push_back(std::move(*p));
  }
  return FromPingers(pingers, clock);
}

std::shared_ptr<PingerPool> PingerPool::FromPingers(
    const std::vector<std::shared_ptr<Pinger>>& pingers, const runtime::Clock& clock) {
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<PingerPool> pool(new PingerPool(clock));
  for (const auto& p : pingers) {
    PooledPinger pooled;
    pooled.pinger = p;
    pool->pingers_[p->Protocol() + "://" + p->Address()] = std::move(pooled);
  }
  // Must follow the inserts: until it runs each Type is empty, which Candidates would treat as
  // primary.
  pool->SetInitialTypes();
  return pool;
}

// The caller holds mu_. Reset calls this instead of SetInitialTypes because std::mutex cannot be
// locked twice by one thread.
void PingerPool::SetInitialTypesLocked() {
  for (auto& [key, p] : pingers_) {
    p.Type = p.pinger->Protocol() == "https" ? SelectionType(kSecondary) : SelectionType(kPrimary);
  }
}

void PingerPool::SetInitialTypes() {
  std::lock_guard lock(mu_);
  SetInitialTypesLocked();
}

void PingerPool::SetSkipUntil(const std::string& key, runtime::WallTime t) {
  std::lock_guard lock(mu_);
  // Uses find because operator[] would insert an entry with a null pinger, which
  // SetInitialTypesLocked would then dereference.
  if (auto it = pingers_.find(key); it != pingers_.end()) it->second.SkipUntil = t;
}

void PingerPool::SetSkipNext(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = pingers_.find(key); it != pingers_.end()) it->second.SkipNextSelection = true;
}

void PingerPool::ResetSkipNext(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = pingers_.find(key); it != pingers_.end()) it->second.SkipNextSelection = false;
}

void PingerPool::Reset() {
  std::lock_guard lock(mu_);
  SetInitialTypesLocked();
  for (auto& [key, p] : pingers_) {
    p.SkipUntil = runtime::WallTime{};
    p.SkipNextSelection = false;
  }
}

std::shared_ptr<SelectionCandidates> PingerPool::Candidates(const runtime::Context& ctx) {
  log::Debug("getting pinger candidates");
  std::vector<std::shared_ptr<Pinger>> primaries, secondaries;
  {
    std::lock_guard lock(mu_);
    const runtime::WallTime now = clock_.Now();
    for (auto& [key, p] : pingers_) {
      // Tested before SkipUntil, so the mark is used up even when the time bound would have left
      // the pinger out anyway.
      if (p.SkipNextSelection) {
        p.SkipNextSelection = false;
        continue;
      }
      if (p.SkipUntil > now) continue;
      (p.Type == kSecondary ? secondaries : primaries).push_back(p.pinger);
    }
  }
  Expected<SelectionOutcome> outcome = PrioritizedPingerSelection(
      tasks_, ctx, PingerSelectionCutoff, PingerSelectionTimeout, primaries, secondaries, clock_);
  if (!outcome) {
    log::Error("error selecting pinger", {{"error", outcome.error()}});
    return nullptr;
  }
  // Reached without an error when the primaries gave no best result and there are no secondaries,
  // for instance when skip marks left out every pinger.
  if (!outcome->candidates) {
    log::Warn("PrioritizedPingerSelection candidates are nil");
    return nullptr;
  }
  // The race has closed the list by now, so no late task can add a result between this copy and
  // SetResults.
  std::vector<std::shared_ptr<SelectionResult>> results = outcome->candidates->Results();
  SortCandidates(results);
  outcome->candidates->SetResults(std::move(results));
  return outcome->candidates;
}

// The loop has no time limit. The secondary race's task holds a reference to tasks_, so the group
// must not be destroyed under it.
PingerPool::~PingerPool() {
  async::StopReport report = tasks_.Stop();
  if (!report.Ok()) {
    log::Warn("pinger selection tasks did not stop in time",
              {{"tasks", static_cast<int64_t>(report.unfinished.size())}});
    // They hold the pool's pingers and candidates: joined before the pool goes.
    while (!tasks_.Wait(std::chrono::seconds(1))) {
    }
  }
}

// Ignores skip marks and sends no pings, so the RTT fields stay zero.
std::shared_ptr<SelectionCandidates> PingerPool::DefaultCandidates() const {
  std::vector<std::shared_ptr<SelectionResult>> results;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, p] : pingers_) {
      auto r = std::make_shared<SelectionResult>();
      r->pinger = p.pinger;
      results.push_back(std::move(r));
    }
  }
  // Ties keep the map's key order.
  std::stable_sort(results.begin(), results.end(), [](const auto& a, const auto& b) {
    return ProtocolPriority(a->pinger->Protocol()) > ProtocolPriority(b->pinger->Protocol());
  });
  auto candidates = std::make_shared<SelectionCandidates>();
  candidates->SetResults(std::move(results));
  return candidates;
}

std::map<std::string, PooledPinger> PingerPool::Pingers() const {
  std::lock_guard lock(mu_);
  return pingers_;
}

}  // namespace qel::anyping
