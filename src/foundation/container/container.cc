/*
 * Keeps factories by name and runs one on request, passing it the container so that it can fetch
 * what its own product needs. An unknown name yields an empty std::any rather than an error;
 * GetTyped in the header reports that case and a mismatched product with the two messages built
 * here.
 */
#include "foundation/container/container.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace qel::container {

namespace {

std::string Demangle(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

Status Container::Register(std::string_view name, FactoryFunction factory) {
  // Checked before the factory, so an empty function under a taken name reports the name.
  if (registry_.contains(name)) {
    return Unexpected("factory already registered for " + std::string(name));
  }
  if (!factory) return Unexpected("factory for " + std::string(name) + " is empty");
  registry_.emplace(std::string(name), std::move(factory));
  return Ok();
}

bool Container::IsAvailable(std::string_view name) const { return registry_.contains(name); }

std::any Container::Get(std::string_view name) const {
  auto it = registry_.find(name);
  if (it == registry_.end()) return {};
  return it->second(*this);
}

Error NotRegisteredError(std::string_view name) {
  return Error("no factory registered for " + std::string(name));
}

Error WrongProductError(std::string_view name, const std::type_info& made,
                        const std::type_info& requested) {
  return Error("factory for " + std::string(name) + " made a " + Demangle(made) + ", not a " +
               Demangle(requested));
}

}  // namespace qel::container
