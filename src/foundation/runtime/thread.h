// Starting threads: the one place the system creates OS threads.
//
// Every thread (tasks of a TaskGroup, executor workers, the clock's timer
// thread) starts here, so that a failure to start one is an error value, never
// an exception that unwinds through the caller, and so that a benchmark can
// count how many threads the process created.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>

#include "foundation/errors/error.h"

namespace qel::runtime {

// Starts a thread named `name` (cut to the 15 bytes Linux keeps) running `fn`.
// Fails, without throwing, when the system cannot start a thread; `fn` is then
// dropped unrun. Any thread.
Expected<std::thread> StartThread(std::string_view name, std::function<void()> fn);

// How many threads StartThread has started since the process began. Any thread.
uint64_t ThreadsStarted();

namespace testing {
// While set, StartThread fails as if the system had no thread to give: for
// tests of the paths that must survive it. Any thread.
void SetThreadStartsFail(bool fail);
}  // namespace testing

}  // namespace qel::runtime
