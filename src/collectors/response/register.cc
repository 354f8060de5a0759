/*
 * Puts a factory under the response key; the factory owns copies of the hardware handle and
 * settings and borrows the store.
 */
#include "collectors/response/register.h"

#include "platform/certificates/ca_pool.h"
#include "shared/config/collector_options.h"

namespace qel::collectors::response {

Status RegisterResponse(container::Container& registry, qelstore::MeasureIntake* store,
                        hardware::Hardware hal, ResponseSettings settings) {
  if (!settings.additional_roots) settings.additional_roots = &certificates::GetCACertPool;
  return registry.Register(config::kCollectorResponse,
                           [store, hal = std::move(hal), settings = std::move(settings)](
                               const container::Container&) -> std::any {
                             // The cast fixes the type held by the std::any, as any_cast to
                             // CollectorPtr would not match a shared_ptr to Response.
                             return CollectorPtr(std::make_shared<Response>(store, hal, settings));
                           });
}

}  // namespace qel::collectors::response
