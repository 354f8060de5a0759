#include "foundation/async/panic.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

namespace qel::async::detail {
namespace {

constexpr int kMaxFrames = 64;

// Where the last exception of this thread was thrown: its object, its type
// and the raw return addresses (symbolised only when a report is made).
struct ThrowSite {
  void* object = nullptr;
  const std::type_info* type = nullptr;
  int depth = 0;
  void* frames[kMaxFrames];
};

thread_local ThrowSite tls_throw_site;

using CxaThrowFn = void (*)(void*, std::type_info*, void (*)(void*));

// The next definition of __cxa_throw after ours: the sanitizer's interceptor
// when one is loaded, else the C++ runtime's own.
CxaThrowFn NextCxaThrow() {
  static const CxaThrowFn next = reinterpret_cast<CxaThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return next;
}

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

// The object of the exception being handled. libstdc++'s exception_ptr is
// exactly the pointer to the thrown object (its ABI), the same pointer
// __cxa_throw received.
void* CurrentExceptionObject() {
  std::exception_ptr current = std::current_exception();
  static_assert(sizeof(current) == sizeof(void*));
  void* object = nullptr;
  std::memcpy(&object, static_cast<void*>(&current), sizeof object);
  return object;
}

// Where the throw hook's code starts (defined at the end of this file).
uintptr_t HookAddress() { return reinterpret_cast<uintptr_t>(&::__cxa_throw); }

std::string FramesText(void* const* frames, int n) {
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += symbols ? symbols.get()[i] : fmt::format("{}", frames[i]);
  }
  return out;
}

// The stack of the exception being handled where it was thrown, when this
// thread recorded that throw; otherwise the current stack, which shows only
// where it was caught, and says so.
std::string StackText() {
  const ThrowSite& site = tls_throw_site;
  if (site.depth > 0 && site.object != nullptr && site.object == CurrentExceptionObject()) {
    // Leave out the hook's own frames (and a sanitizer's in front of them).
    int first = 0;
    for (int i = 0; i < site.depth && i < 4; ++i) {
      const auto pc = reinterpret_cast<uintptr_t>(site.frames[i]);
      if (pc > HookAddress() && pc <= HookAddress() + 4096) first = i + 1;
    }
    return FramesText(site.frames + first, site.depth - first);
  }
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  // Skip StackText and RecoveredPanic.
  return "(where it was caught)\n" + FramesText(frames + 2, n > 2 ? n - 2 : 0);
}

}  // namespace

Error RecoveredPanic(std::string_view where) {
  return Error(
      fmt::format("{} panic recovered: {} stack: {}", where, ExceptionValue(), StackText()));
}

}  // namespace qel::async::detail

// Every throw in a program that reports panics passes here first: it keeps
// the raw return addresses of the throwing thread (one backtrace(3), no
// symbols, no allocation after the first call), so a task's panic report can
// show where the exception came from instead of where the task caught it.
// Rethrows (throw;) keep the first record; std::rethrow_exception on another
// thread finds no matching record and reports where it was caught.
// (The compiler's own declaration takes the type as void*.)
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using qel::async::detail::tls_throw_site;
  tls_throw_site.object = object;
  tls_throw_site.type = static_cast<const std::type_info*>(type);
  tls_throw_site.depth = backtrace(tls_throw_site.frames, qel::async::detail::kMaxFrames);
  qel::async::detail::NextCxaThrow()(object, static_cast<std::type_info*>(type), destroy);
  std::abort();  // not reached: the runtime's __cxa_throw does not return
}
