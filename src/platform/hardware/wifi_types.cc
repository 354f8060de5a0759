#include "platform/hardware/wifi_types.h"

namespace qel::hardware {

// Every enumerator must have its text; a table shorter than its enumeration
// would silently print "Unknown" for the last values.
static_assert(String(PhyMode80211be) == "802.11be");
static_assert(String(ChannelBand6GHz) == "6GHz");
static_assert(String(ChannelWidth320MHz) == "320");
static_assert(String(SecurityTypeWPA2WPA3) == "WPA2/WPA3");

}  // namespace qel::hardware
