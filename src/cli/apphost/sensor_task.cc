/*
 * Takes one sensor from waiting to finished on the calling thread, and adapts the real app to the
 * Service interface used for that. Each path through the task sends one Finished notice, and
 * Started precedes it only when the build succeeded.
 */
#include "cli/apphost/sensor_task.h"

#include "foundation/log/log.h"
#include "foundation/runtime/select.h"
#include "sensor/app/app.h"
#include "store/qelstore/file_store.h"

namespace qel::apphost {
namespace {

class AppService final : public Service {
 public:
  explicit AppService(std::unique_ptr<app::App> app) : app_(std::move(app)) {}
  const runtime::Context& Context() const override { return app_->Context(); }
  void Stop() override { app_->Stop(); }
  const runtime::Context& Done() const override { return app_->Done(); }

 private:
  std::unique_ptr<app::App> app_;
};

}  // namespace

void RunSensorTask(const runtime::Context& start, const runtime::Context& stop,
                   std::shared_ptr<permissions::Policy> policy, const SensorTaskDeps& deps) {
  auto flush = [&] {
    if (deps.flush_log) deps.flush_log();
  };
  runtime::Select().Done(start).Done(stop).Wait();
  // The stop is tested first, so it wins when both signals have ended by the time the wait
  // returns.
  if (stop.IsDone()) {
    deps.native->Finished(0);
    return;
  }
  auto built = deps.build(stop, std::move(policy));
  if (!built) {
    const bool locked = Is(built.error(), qelstore::ErrStoreLocked);
    if (locked) {
      log::Info("Qel storage is already in use; leaving the existing sensor running");
    } else {
      log::Error("Cannot start Qel", {{"error", built.error()}});
    }
    flush();
    deps.native->Finished(locked || stop.IsDone() ? 0 : 1);
    return;
  }
  std::unique_ptr<Service> service = std::move(*built);
  deps.native->Started();
  // A service that ended by itself takes the same path as a requested stop: Stop, then the wait
  // for Done.
  runtime::Select().Done(stop).Done(service->Context()).Wait();
  service->Stop();
  service->Done().Wait();
  service.reset();  // every task of the service joined before the notice
  // Comes after the reset so that lines logged during the service's teardown are flushed too.
  flush();
  deps.native->Finished(0);
}

ServiceBuilder AppServiceBuilder() {
  return [](const runtime::Context& stop,
            std::shared_ptr<permissions::Policy> policy) -> Expected<std::unique_ptr<Service>> {
    app::Options options = app::AppOptions();
    options.Permissions = std::move(policy);
    auto app = app::NewApp(stop, std::move(options));
    // The error is passed on as it is, because RunSensorTask looks for ErrStoreLocked in it.
    if (!app) return Unexpected(app.error());
    return std::make_unique<AppService>(std::move(*app));
  };
}

}  // namespace qel::apphost
