// HTTP header fields: names compared without regard to case, values kept in
// the order they arrived, repeated names allowed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::http {

// True when the two names are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`; empty when absent.
  std::string Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value of `name`.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  size_t Size() const { return fields_.size(); }
  void Clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace qel::http
