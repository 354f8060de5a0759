/*
 * Answers location queries by translating the native status into Granted, Denied or Unknown, while
 * the local-network answers are constants and never reach the probes. Nothing is cached here: each
 * location query reads the status again, so a caller that has requested the permission has to
 * query once more to learn the outcome.
 */
#include "platform/hardware/permissions.h"

#include "foundation/log/log.h"
#include "platform/hardware/native_probes.h"

namespace qel::hardware {

namespace {

class NativePermissions final : public Permissions {
 public:
  explicit NativePermissions(std::shared_ptr<NativeProbes> probes) : probes_(std::move(probes)) {}

  Expected<PermissionType> Location() override {
    return LocationPermission(probes_->GetCurrentLocationAuthorizationStatus());
  }
  Expected<PermissionType> Network() override { return PermissionGranted; }
  Status RequestLocation() override {
    log::Debug("LocationManager Requesting location permission");
    probes_->RequestLocationPermission();
    return Ok();
  }
  Status RequestNetwork() override { return Ok(); }

 private:
  std::shared_ptr<NativeProbes> probes_;
};

}  // namespace

PermissionType LocationPermission(int native_status) {
  switch (native_status) {
    case kLocationAuthorizedAlways:
    case kLocationAuthorizedWhenInUse:
    case kLocationNotApplicable:
      return PermissionGranted;
    case kLocationRestricted:
    case kLocationDenied:
      return PermissionDenied;
    // Any status outside the five above ends here as Unknown, so Location() reports an unfamiliar
    // value without an error.
    default:
      return PermissionUnknown;
  }
}

std::shared_ptr<Permissions> NewPermissions(std::shared_ptr<NativeProbes> probes) {
  return std::make_shared<NativePermissions>(std::move(probes));
}

}  // namespace qel::hardware
