// The cost of a throw caught one frame up, with and without the panic
// report's throw hook (which records the throwing stack). Built twice:
// throw_bench links the hook, throw_nohook_bench does not.
#include <benchmark/benchmark.h>

#include <stdexcept>

#ifdef QEL_WITH_THROW_HOOK
#include "foundation/async/panic.h"
// Pulls the hook into the program.
[[maybe_unused]] auto* const kKeepHook = &qel::async::detail::RecoveredPanic;
#endif

namespace {

[[gnu::noinline]] int Thrower(int depth) {
  if (depth > 0) return Thrower(depth - 1) + 1;  // not a tail call: a real frame each
  throw std::runtime_error("x");
}

void BM_ThrowCatch(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(Thrower(depth));
    } catch (const std::exception& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
}
BENCHMARK(BM_ThrowCatch)->Arg(0)->Arg(10)->Arg(40);

}  // namespace
