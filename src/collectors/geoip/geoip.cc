/*
 * Each trigger leaves a request in the debouncer and starts a task in the lookup group. The task
 * drains the debouncer, asks the provider with retries, flattens the answer into a map and writes
 * it to the store. Collect itself only waits for triggers, so a slow lookup does not hold up
 * receiving the next one.
 */
#include "collectors/geoip/geoip.h"

#include <utility>

#include "cloud/qelcloud/client.h"
#include "foundation/async/task_group.h"
#include "foundation/log/log.h"
#include "foundation/retry/retry.h"

namespace qel::collectors {
namespace {

using namespace std::chrono_literals;

// Four attempts have three gaps between them, so those waits add at most 3 x 125 = 375 ms to the
// calls themselves.
constexpr int kAttempts = 4;
constexpr auto kRetryDelay = 100ms;
constexpr auto kRetryJitter = 25ms;

class CloudGeoIP final : public GeoIPProvider {
 public:
  explicit CloudGeoIP(std::shared_ptr<qelcloud::Client> client) : client_(std::move(client)) {}
  Expected<osm::GeoWanPayload> GetGeoIP() override { return client_->GetGeoIP(); }

 private:
  const std::shared_ptr<qelcloud::Client> client_;
};

}  // namespace

std::shared_ptr<GeoIPProvider> GeoIPProviderOf(std::shared_ptr<qelcloud::Client> client) {
  return std::make_shared<CloudGeoIP>(std::move(client));
}

Value::Object GeoIPDiscrete(const osm::GeoWanPayload& payload) {
  Value::Object out;
  out["isp_name"] = Value(payload.GeoIP2ISP.ISP);
  out["country_code"] = Value(payload.CountryCode);
  out["latitude"] = Value(payload.Latitude);
  out["longitude"] = Value(payload.Longitude);
  for (const auto& component : payload.GeoResults) {
    // A component without a type has no usable key; storing it would create an entry under the
    // empty text.
    if (component.NominatimType.empty()) continue;
    out[component.NominatimType] = Value(component.LocalName);
  }
  return out;
}

GeoIP::GeoIP(std::shared_ptr<GeoIPProvider> provider,
             std::shared_ptr<qelstore::MeasureIntake> store, runtime::Clock clock)
    : provider_(std::move(provider)), store_(std::move(store)), clock_(std::move(clock)) {}

Status GeoIP::Collect(const runtime::Context& ctx, runtime::Chan<events::Event> triggers,
                      std::shared_ptr<Output> /*output*/) {
  async::TaskGroup lookups("geoip", ctx);
  for (;;) {
    auto event = triggers.Receive(ctx);
    if (!event || !event->has_value()) break;
    // Pushed before the task starts: in the other order the task could find nothing pending and
    // end, leaving this request for the next trigger.
    debouncer_.Push(true);
    lookups.Run("lookup", [this] {
      // Drains the pending request, and any that arrives during the lookup.
      debouncer_.RunPending([this](const bool&) {
        if (auto st = ResolveGeoIP(); !st) {
          log::Error("resolving Geoip: ", {log::Attr("error", st.error().Message())});
        }
      });
      return Ok();
    });
  }
  // The tasks use this object, so they must have ended before Collect returns and its owner may
  // drop it.
  lookups.StopAndWait();
  return Ok();
}

Status GeoIP::ResolveGeoIP() {
  log::Debug("resolving GeoIP");
  auto payload = retry::Retry<osm::GeoWanPayload>(
      kAttempts, kRetryDelay, kRetryJitter, [this] { return provider_->GetGeoIP(); }, nullptr,
      clock_);
  if (!payload) return Unexpected(payload.error());
  // The store's answer is not looked at: "geoip" is a registered map key.
  (void)store_->SetDiscreteMap("geoip", GeoIPDiscrete(*payload));
  return Ok();
}

container::FactoryFunction GeoIPFactory(std::shared_ptr<GeoIPProvider> provider,
                                        std::shared_ptr<qelstore::MeasureIntake> store) {
  // The factory keeps its own share of both parts and hands a further share to each collector it
  // builds.
  return [provider = std::move(provider), store = std::move(store)](const container::Container&) {
    return std::any(CollectorPtr(std::make_shared<GeoIP>(provider, store)));
  };
}

}  // namespace qel::collectors
