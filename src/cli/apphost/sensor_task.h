// The sensor task of the app host: waits for the start, builds and runs the
// service, and tells the native side when it has started and finished.
//
//   waiting  --start-->  starting  --built-->  running  --stop or the
//   service's own end-->  stopping  --done-->  finished
//
// A stop requested before the start finishes with code 0 without building
// anything. A failed build finishes with 1, or with 0 when the store is held
// by another process (a sensor of the same user already runs) or a stop was
// requested meanwhile. The log file is flushed before every finished notice
// that follows a build.
#pragma once

#include <functional>
#include <memory>

#include "cli/apphost/native_side.h"
#include "foundation/errors/error.h"
#include "foundation/permissions/permissions.h"
#include "foundation/runtime/context.h"

namespace qel::apphost {

// The running service as the host sees it.
class Service {
 public:
  virtual ~Service() = default;
  // Done when the service ends by itself.
  virtual const runtime::Context& Context() const = 0;
  // Begins the service's stop; Done follows.
  virtual void Stop() = 0;
  virtual const runtime::Context& Done() const = 0;
};

// Builds the service under the stop context with the policy; fails with the
// assembly's error.
using ServiceBuilder = std::function<Expected<std::unique_ptr<Service>>(
    const runtime::Context& stop, std::shared_ptr<permissions::Policy> policy)>;

struct SensorTaskDeps {
  ServiceBuilder build;
  NativeSide* native = nullptr;
  std::function<void()> flush_log;  // may be empty
};

// The task's whole life, on the calling thread; returns after the finished
// notice has been sent.
void RunSensorTask(const runtime::Context& start, const runtime::Context& stop,
                   std::shared_ptr<permissions::Policy> policy, const SensorTaskDeps& deps);

// The real service: the assembly with the app option set.
ServiceBuilder AppServiceBuilder();

}  // namespace qel::apphost
