// GeoIP: the collector of the "geoip" recipe. On every trigger it asks the
// cloud for the provider and place of the sensor's public address and keeps
// the answer in the discrete value "geoip", from which the store takes the
// location and provider dimensions of every record.
//
// One lookup runs at a time: triggers that arrive meanwhile fold into one
// pending request, which is served as soon as the running lookup ends (so a
// burst of triggers costs at most one further lookup, and none is left
// waiting for the next trigger). A lookup makes up to 4 attempts, each
// failure logged ("error in async run/retry") and followed by 100 ms plus up
// to 25 ms; when all fail, "resolving Geoip: " is logged with the last error
// and "geoip" keeps what it had. The recipe's options are ignored.
//
// Threads: Collect runs on the monitor's task; lookups run on tasks of the
// collector's own group, which Collect stops (and waits for) before it
// returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "collectors/collector_base.h"
#include "foundation/container/container.h"
#include "foundation/debouncer/debouncer.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "foundation/value/value.h"
#include "cloud/osm/osm.h"
#include "store/qelstore/measure_intake.h"

namespace qel::qelcloud {
class Client;
}

namespace qel::collectors {

// Where the answers come from: the cloud client's GetGeoIP. Any thread.
class GeoIPProvider {
 public:
  virtual ~GeoIPProvider() = default;
  virtual Expected<osm::GeoWanPayload> GetGeoIP() = 0;
};

// The cloud client as a provider; `client` must not be null.
std::shared_ptr<GeoIPProvider> GeoIPProviderOf(std::shared_ptr<qelcloud::Client> client);

// The "geoip" discrete map of an answer: "isp_name", "country_code",
// "latitude", "longitude", then one entry per address component with a type
// (key the type, value its local name; a later component replaces an earlier
// one of the same type, and may replace the four above).
Value::Object GeoIPDiscrete(const osm::GeoWanPayload& payload);

class GeoIP final : public CollectorBase {
 public:
  // `provider` and `store` must not be null. Retry waits run on `clock`.
  GeoIP(std::shared_ptr<GeoIPProvider> provider, std::shared_ptr<qelstore::MeasureIntake> store,
        runtime::Clock clock = runtime::RealClock());

  // Until `ctx` ends: each trigger asks for a lookup (see above). Returns no
  // error, once the lookups it started have ended.
  Status Collect(const runtime::Context& ctx, runtime::Chan<events::Event> triggers,
                 std::shared_ptr<Output> output) override;

  // One lookup with its retries; stores "geoip" on success. Returns the last
  // failure. Any thread (Collect serialises its own calls).
  Status ResolveGeoIP();

 private:
  const std::shared_ptr<GeoIPProvider> provider_;
  const std::shared_ptr<qelstore::MeasureIntake> store_;
  const runtime::Clock clock_;
  debouncer::Debouncer<bool> debouncer_;
};

// The registry's factory of "geoip": a new collector on every call.
container::FactoryFunction GeoIPFactory(std::shared_ptr<GeoIPProvider> provider,
                                        std::shared_ptr<qelstore::MeasureIntake> store);

}  // namespace qel::collectors
