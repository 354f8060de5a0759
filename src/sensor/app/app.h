// The service assembly: builds the whole service from a front end's options
// and takes it down again.
//
// NewApp checks the options, prepares the directories, configuration,
// logging and device certificate, creates the cloud client and, as the
// options ask, the sensor core or the measurement server; it returns a
// running App or fails with everything it started ended. Every task of the
// service belongs to the App's own group, a child of the context given.
//
// With the sensor, the sensor API listens on the sensor port (the first free
// one from the configured port on, written to "sensor_port" in the data
// folder for the commands that talk to it) and the local API follows the
// datasets configuration.
//
// Stop ends the service; Done is done once the core and the measurement
// server have finished. With EnableSignalHandler, SIGINT and SIGTERM stop the
// service ("Received stop signal"; a second one does nothing), SIGTSTP and
// SIGCONT pause and resume the core. A stop that arrives while NewApp is
// still building or starting the core is kept: the core's start ends early
// and NewApp returns the App, already done or about to be (a normal stop,
// not a failure).
#pragma once

#include <memory>

#include "cloud/farlink/session_server.h"
#include "cloud/httpbridge/farlink_pool.h"
#include "cloud/httpbridge/trusted_client.h"
#include "cloud/qelcloud/client.h"
#include "foundation/async/task_group.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"
#include "probes/measureserver/server.h"
#include "sensor/app/options.h"
#include "sensor/qel/qel.h"
#include "sensor/sensorapi/server.h"
#include "shared/config/config.h"

namespace qel::app {

class SignalWatcher;

class App {
 public:
  // Stop, then joins every task of the service.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Stops the core when there is one, then ends the service context. Any
  // thread but one of the service's own tasks; a second call does nothing.
  void Stop();
  // Done once the core and the measurement server have finished (at once
  // when there is neither).
  const runtime::Context& Done() const { return done_; }
  // The service context: every task of the service runs under it.
  const runtime::Context& Context() const { return group_.Context(); }

  std::shared_ptr<config::Config> Config;
  std::shared_ptr<qelcloud::Client> QelCloud;
  std::shared_ptr<httpbridge::TrustedClient> TrustedClient;
  std::unique_ptr<sensor::Qel> Qel;                      // with EnableSensor
  std::unique_ptr<sensorapi::Server> SensorServer;       // with EnableSensor
  std::shared_ptr<httpbridge::FarlinkPool> FarlinkPool;  // with EnableSensor
  std::shared_ptr<farlink::Server> FarlinkServer;        // with EnableFarlinkServer
  std::unique_ptr<measureserver::Server> MeasureServer;  // in measurement-server mode
  uint16_t SensorPort = 0;

 private:
  friend Expected<std::unique_ptr<App>> NewApp(const runtime::Context&, Options);
  explicit App(const runtime::Context& parent);
  void WatchDone();
  // The core, read under the stop lock (the signal handler's thread reads
  // it while NewApp sets it).
  sensor::Qel* Core();
  // Sets the core; true when Stop came first (the caller then stops it).
  bool SetCore(std::unique_ptr<sensor::Qel> core);

  async::TaskGroup group_;
  runtime::Context done_;
  runtime::CancelFunc close_done_;
  std::unique_ptr<SignalWatcher> signals_;
  std::mutex stop_mu_;
  bool stopped_ = false;
};

Expected<std::unique_ptr<App>> NewApp(const runtime::Context& ctx, Options options);

}  // namespace qel::app
