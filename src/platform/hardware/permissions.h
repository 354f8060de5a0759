// The permissions facet: location authorisation, which Wi-Fi names may need.
#pragma once

#include <memory>

#include "foundation/errors/error.h"
#include "platform/hardware/device.h"

namespace qel::hardware {

class NativeProbes;

// Every operation may be called from any thread.
class Permissions {
 public:
  virtual ~Permissions() = default;
  // The location authorisation. Where the platform has none, nothing is
  // withheld and the answer is Granted.
  virtual Expected<PermissionType> Location() = 0;
  // Local-network access; no platform here gates it: Granted.
  virtual Expected<PermissionType> Network() = 0;
  // Asks for the location permission without waiting for the answer; never
  // fails.
  virtual Status RequestLocation() = 0;
  virtual Status RequestNetwork() = 0;
};

std::shared_ptr<Permissions> NewPermissions(std::shared_ptr<NativeProbes> probes);

// The permission a native location status stands for.
PermissionType LocationPermission(int native_status);

}  // namespace qel::hardware
