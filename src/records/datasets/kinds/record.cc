/*
 * Derives a series key so that records without Dims share the key of empty ones.
 */
#include "records/datasets/kinds/record.h"

namespace qel::datasets {

std::string BaseRecord::DimensionsKey() const {
  static const Dimensions kEmpty;
  return Dims ? Dims->Hash() : kEmpty.Hash();
}

}  // namespace qel::datasets
