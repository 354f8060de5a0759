#include "foundation/async/panic.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

namespace qel::async::detail {
namespace {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string ExceptionValue() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* s) {
    return s ? s : "<nil>";
  } catch (const std::string& s) {
    return s;
  } catch (long long v) {
    return std::to_string(v);
  } catch (long v) {
    return std::to_string(v);
  } catch (int v) {
    return std::to_string(v);
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? Demangle(type->name()) : "unknown exception";
  }
}

std::string StackText() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 2; i < n; ++i) {  // skip StackText and RecoveredPanic
    if (!out.empty()) out += '\n';
    out += symbols ? symbols.get()[i] : fmt::format("{}", frames[i]);
  }
  return out;
}

}  // namespace

Error RecoveredPanic(std::string_view where) {
  return Error(
      fmt::format("{} panic recovered: {} stack: {}", where, ExceptionValue(), StackText()));
}

}  // namespace qel::async::detail
