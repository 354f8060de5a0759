// Container: a registry of named factories.
//
// The sensor core creates one; the collectors' start-up code registers one
// factory per collector name; each monitor checks that its recipe's collector
// is available and gets a new collector from the factory. The registry has no
// lock: it is filled at start-up, before anything reads it, and only read
// afterwards (reads may then run on any number of threads at once).
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "foundation/errors/error.h"

namespace qel::container {

class Container;

// Makes one product per call. It receives the container, so a product can
// get the products it depends on.
using FactoryFunction = std::function<std::any(const Container&)>;

class Container {
 public:
  // A container with an empty registry.
  Container() = default;

  // Enters `factory` under `name`. Fails with "factory already registered
  // for <name>" when the name is taken (the registry is left unchanged), and
  // with "factory for <name> is empty" for an empty function.
  Status Register(std::string_view name, FactoryFunction factory);

  // Whether a factory is registered under `name`.
  bool IsAvailable(std::string_view name) const;

  // Runs the factory under `name` and returns its product; an empty value
  // when no factory is registered under the name. Each call makes a new
  // product.
  std::any Get(std::string_view name) const;

 private:
  std::map<std::string, FactoryFunction, std::less<>> registry_;
};

// "no factory registered for <name>".
Error NotRegisteredError(std::string_view name);
// "factory for <name> made a <type>, not a <requested type>".
Error WrongProductError(std::string_view name, const std::type_info& made,
                        const std::type_info& requested);

// Get, with the product as a T: fails with NotRegisteredError for a name
// without a factory and with WrongProductError when the product is not a T.
template <class T>
Expected<T> GetTyped(const Container& container, std::string_view name) {
  if (!container.IsAvailable(name)) return Unexpected(NotRegisteredError(name));
  std::any product = container.Get(name);
  if (T* typed = std::any_cast<T>(&product)) return std::move(*typed);
  return Unexpected(WrongProductError(name, product.type(), typeid(T)));
}

}  // namespace qel::container
