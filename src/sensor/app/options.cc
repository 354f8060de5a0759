/*
 * Builds the commands' fixed option sets and checks that a set is consistent. Each builder starts
 * from a default Options, where every switch is off, and turns on only what it names.
 * ValidateOptions changes nothing, so it can run on a builder's result after the caller has filled
 * in further fields.
 */
#include "sensor/app/options.h"

namespace qel::app {

Options SensorOptions() {
  Options o;
  o.CertManagerOptions.PeriodicCheck = true;
  o.EnableSensor = true;
  o.EnableQelCloud = true;
  o.EnableFarlinkServer = true;
  o.EnableSignalHandler = true;
  return o;
}

Options MeasureServerOptions() {
  Options o;
  o.CertManagerOptions.PeriodicCheck = true;
  o.CertManagerOptions.ErrOnInitialFailure = true;
  o.ForceSimpleMeasurementServer = true;
  o.EnableSignalHandler = true;
  return o;
}

Options LinkOptions() {
  Options o;
  o.CertManagerOptions.ErrOnInitialFailure = true;
  o.EnableQelCloud = true;
  return o;
}

Options ClientOptions() {
  Options o;
  o.CertManagerOptions.ErrOnInitialFailure = true;
  return o;
}

// As the sensor set, without a signal handler of its own: the app host
// subscribes SIGINT and SIGTERM for its stop context.
Options AppOptions() {
  Options o;
  o.CertManagerOptions.PeriodicCheck = true;
  o.EnableSensor = true;
  o.EnableQelCloud = true;
  o.EnableFarlinkServer = true;
  return o;
}

Status ValidateOptions(const Options& o) {
  // Rules are tested in order and the first broken one is returned: EnableHttpBridge alone reports
  // the missing EnableSensor, and EnableQelCloud is mentioned only once EnableSensor is on.
  if ((o.EnableHttpBridge || o.EnableBridgeServer) && !o.EnableSensor) {
    return Unexpected("EnableHttpBridge and EnableBridgeServer options require EnableSensor");
  }
  if (o.EnableSensor && !o.EnableQelCloud) {
    return Unexpected("EnableSensor option requires EnableQelCloud");
  }
  if (o.EnableFarlinkServer && !o.EnableSensor) {
    return Unexpected("EnableFarlinkServer option requires EnableSensor");
  }
  return {};
}

}  // namespace qel::app
