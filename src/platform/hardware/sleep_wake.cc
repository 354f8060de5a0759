#include "platform/hardware/sleep_wake.h"

#include <mutex>

#include "foundation/log/log.h"
#include "platform/hardware/native_probes.h"

namespace qel::hardware {

SleepWakeRegistration::SleepWakeRegistration(std::shared_ptr<NativeProbes> probes)
    : probes_(std::move(probes)) {
  group_.Run("sleep-wake", [this]() -> Status {
    // -1 means the system offers no notices here: power state stays unknown.
    probes_->RegisterSleepWakeCallback(&notices_, group_.Context());
    return Ok();
  });
}

SleepWakeRegistration::~SleepWakeRegistration() {
  async::StopReport report = group_.Stop();
  if (!report.Ok()) {
    log::Warn("sleep and wake watch did not stop in time",
              {{"tasks", static_cast<int64_t>(report.unfinished.size())}});
    // The watch writes into this registration's flag: wait for it.
    while (!group_.Wait(std::chrono::seconds(1))) {
    }
  }
}

std::shared_ptr<SleepWakeRegistration> SleepWakeRegistration::Shared(
    std::shared_ptr<NativeProbes> probes) {
  // Never destroyed: a holder may let go during static destruction.
  static auto* mu = new std::mutex;
  static auto* live = new std::weak_ptr<SleepWakeRegistration>;
  std::lock_guard lock(*mu);
  if (auto reg = live->lock()) return reg;
  auto reg = std::make_shared<SleepWakeRegistration>(std::move(probes));
  *live = reg;
  return reg;
}

}  // namespace qel::hardware
