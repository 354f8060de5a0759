#include "foundation/collections/comparable.h"

namespace qel::collections {

// The instances the discrete slots use, compiled once here.
template class CompareableWrapper<std::string>;
template class MapComparable<std::string, qel::Value>;

}  // namespace qel::collections
