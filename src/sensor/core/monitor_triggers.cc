/*
 * Waits on the channels of many trigger sources from a single task. Add and Remove change the map
 * under its mutex and poke a wake channel, so a wait already under way is rebuilt with the new
 * set. The task selects over a snapshot and looks the fired id up again before handling it.
 */
#include "sensor/core/monitor_triggers.h"

#include <utility>
#include <vector>

namespace qel::sensor {

MonitorTriggers::MonitorTriggers(std::string name) : group_(std::move(name)) {
  group_.Run("wait", [this] {
    Run();
    return Ok();
  });
}

MonitorTriggers::~MonitorTriggers() { group_.StopAndWait(); }

uint64_t MonitorTriggers::Add(std::shared_ptr<TriggerSource> source) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    sources_.emplace(id, std::move(source));
  }
  wake_.TrySend(true);  // a wake already pending does as well
  return id;
}

void MonitorTriggers::Remove(uint64_t id) {
  {
    std::lock_guard lock(mu_);
    if (sources_.erase(id) == 0) return;
  }
  wake_.TrySend(true);
  // A Handle under way may be this source's: wait for it to end.
  std::lock_guard wait(handle_mu_);
}

void MonitorTriggers::Run() {
  const runtime::Context& done = group_.Context();
  while (!done.IsDone()) {
    std::vector<std::pair<uint64_t, std::shared_ptr<TriggerSource>>> sources;
    {
      std::lock_guard lock(mu_);
      sources.assign(sources_.begin(), sources_.end());
    }
    runtime::Select select;
    // Ids start at 1, so 0 means that only the wake channel or the end of the context completed
    // the wait.
    uint64_t fired = 0;
    for (const auto& [id, source] : sources) {
      if (source->Active()) source->AddCases(select, [&fired, id = id] { fired = id; });
    }
    select.Receive(wake_);
    select.Done(done);
    select.Wait();
    if (fired == 0 || done.IsDone()) continue;
    // Taken before the lookup: a Remove that erased the id first makes the lookup miss, and a
    // later one waits here until Handle returns.
    std::lock_guard handling(handle_mu_);
    std::shared_ptr<TriggerSource> source;
    {
      std::lock_guard lock(mu_);
      auto it = sources_.find(fired);
      if (it != sources_.end()) source = it->second;
    }
    // A source removed meanwhile is never handled again.
    if (source) source->Handle();
  }
}

}  // namespace qel::sensor
