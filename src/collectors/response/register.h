// Registers the response collector's factory in the sensor's registry.
#pragma once

#include "collectors/response/response.h"
#include "foundation/container/container.h"

namespace qel::collectors::response {

// Enters "response": each lookup makes a new Response over `store` and
// `hal` (a collectors::CollectorPtr). Without additional roots in
// `settings`, the internet pingers trust the process CA pool as well as the
// system roots. `store` must outlive the registry's products. Fails as
// Container::Register does.
Status RegisterResponse(container::Container& registry, qelstore::MeasureIntake* store,
                        hardware::Hardware hal, ResponseSettings settings = {});

}  // namespace qel::collectors::response
