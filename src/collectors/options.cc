/*
 * Unwraps the variant of recipe options into a Value: std::monostate becomes the null Value, and a
 * record goes through json::MakeAny with its concrete type.
 */
#include "collectors/options.h"

#include <type_traits>
#include <variant>

namespace qel::collectors {

Value OptionsValue(const config::CollectorOptions& options) {
  return std::visit(
      [](const auto& record) -> Value {
        if constexpr (std::is_same_v<std::decay_t<decltype(record)>, std::monostate>) {
          return Value();
        } else {
          return json::MakeAny(record);
        }
      },
      options);
}

}  // namespace qel::collectors
