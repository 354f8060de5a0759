// Recipe options as collectors receive them.
//
// The configuration types the options of five recipes (config::CollectorOptions);
// a collector gets them as a Value holding that record, both in Configure
// and in the data of an "options.changed" trigger's bus event, and reads
// them back with OptionsAs.
#pragma once

#include "foundation/json/any.h"
#include "foundation/value/value.h"
#include "shared/config/collector_options.h"

namespace qel::collectors {

// The typed record of `options` placed in a Value; null when there is none.
Value OptionsValue(const config::CollectorOptions& options);

// The record of type T held in `options`, or nullptr (no options, or options
// of another collector).
template <class T>
const T* OptionsAs(const Value& options) {
  return options.As<T>();
}

}  // namespace qel::collectors
