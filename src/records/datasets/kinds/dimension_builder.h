// DimensionBuilder: folds discrete values (network interface, public address,
// geo-IP, ...) into the current Dimensions snapshot that datasets attach to
// the records they start. One builder is shared by every dataset of a store.
//
// Update may be called from any thread (collectors, the sensor core, the
// sensor API); updates of dimension keys are serialised by the builder's
// lock. Readers never wait on an update: Snapshot and the status getters copy
// one pointer under a lock held only for that copy, and Hardware takes the
// read lock.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "foundation/qeltime/time.h"
#include "records/datasets/kinds/dimensions.h"
#include "records/types/discrete.h"

namespace qel::datasets {

class DimensionBuilder {
 public:
  // A builder whose snapshot is an empty Dimensions (UtcOffset 0).
  DimensionBuilder();
  DimensionBuilder(const DimensionBuilder&) = delete;
  DimensionBuilder& operator=(const DimensionBuilder&) = delete;

  // Folds one discrete value (already masked for the privacy level) into the
  // builder; null does nothing. "internet_lag_status", "internet_loss_status"
  // and the two bandwidth status keys only set the status texts and the last
  // speed failure time; the dimension keys replace the snapshot when a
  // dimension (or, with it, the local UTC offset) changed. A map key given a
  // value that is not a map logs "unexpected type for dimension" and changes
  // nothing.
  void Update(const types::DiscreteValue* value);

  // The current snapshot; never null.
  DimensionsPtr Snapshot() const;
  // A copy of the hardware facts gathered so far.
  HardwareInfo Hardware() const;
  // The last status texts stored, or "" when none was.
  std::string InternetLagStatus() const;
  std::string InternetLossStatus() const;
  // The time of the last "failed" bandwidth status, or the zero time.
  qeltime::Time SpeedFailureTime() const;

 private:
  // Applies `value` to the working dimensions and the hardware facts; true
  // when a dimension field changed. Requires mu_ held for writing.
  bool populateField(Dimensions& dims, const types::DiscreteValue& value);
  // Publishes a copy of the working dimensions. Requires mu_ held.
  void snapshotLocked();

  mutable std::shared_mutex mu_;
  Dimensions dimensions_;  // the working copy, under mu_
  HardwareInfo hardware_;  // under mu_

  // Published values: replaced whole, copied out under a lock held only for
  // the pointer copy.
  mutable std::mutex published_mu_;
  DimensionsPtr cached_;
  std::shared_ptr<const std::string> internet_lag_status_;
  std::shared_ptr<const std::string> internet_loss_status_;
  std::shared_ptr<const qeltime::Time> last_speed_failure_time_;
};

// Go-style constructor spelling.
std::shared_ptr<DimensionBuilder> NewDimensionBuilder();

}  // namespace qel::datasets
