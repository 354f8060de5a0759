// The pinger factory: builds the concrete pinger for a protocol. Kept apart
// from the pinger model (pinger.h) so that the model and whatever uses only
// the model depend on no concrete pinger.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "probes/anyping/pinger.h"

namespace qel::anyping {

// ParseURL, then NewPinger; a set skip flag appends WithSkipTLSVerification
// after the caller's options.
Expected<std::shared_ptr<Pinger>> NewPingerFromURL(std::string_view url,
                                                   std::vector<Option> options = {});

// A pinger for "icmp", "dns" or "https" (a RoundTripPinger over the matching
// round tripper, whose error is returned unchanged) or "h3" (an H3Pinger,
// h3_pinger.h). Any other protocol fails with "unsupported protocol".
Expected<std::shared_ptr<Pinger>> NewPinger(std::string_view protocol, std::string_view address,
                                            std::vector<Option> options = {});

}  // namespace qel::anyping
