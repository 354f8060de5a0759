// The Wi-Fi records and enumerations of the hardware facade, named in this
// namespace for the backend's own code.
#pragma once

#include "platform/hardware/wifi_types.h"

namespace qel::wifi {

using hardware::AccessPoint;
using hardware::ChannelBand;
using hardware::ChannelWidth;
using hardware::PhyMode;
using hardware::SecurityType;
using hardware::WifiSignalMeasurements;

}  // namespace qel::wifi
