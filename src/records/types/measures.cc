/*
 * Masks identifying fields in place according to the level's rank, so the struct no longer holds
 * the original text afterwards.
 */
#include "records/types/measures.h"

#include "records/privacy/mask.h"

namespace qel::types {

void WebContentMeasures::AnonymizeAsNeeded(const privacy::IdentifiableLevelType& level) {
  if (level.Rank() != 0) return;
  DNSResolver = privacy::AnonymizeIP(DNSResolver);
  for (auto& resolver : DNSFailedResolvers) resolver = privacy::AnonymizeIP(resolver);
}

void NearbyAPMeasure::AnonymizeAsNeeded(const privacy::IdentifiableLevelType& level) {
  const int rank = level.Rank();
  // Rank 1 masks the BSSID alone: "aa:bb:cc:dd:ee:ff" becomes "aa****ff".
  if (rank < 2) BSSID = privacy::AnonymizeString(BSSID);
  if (rank == 0) SSID = privacy::AnonymizeString(SSID);
}

}  // namespace qel::types
