// Groups of tasks: Parallel, WithConcurrency and First.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "foundation/async/errors.h"
#include "foundation/async/run.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/chan.h"

namespace qel::async {

// Runs every task on a thread of its own and waits for all of them. Fails
// with an Errors holding each failure under its task's index; an exception
// escaping task i is recorded under i as "async.Parallel panic recovered: %v
// stack: %v".
Status Parallel(std::vector<Task> tasks);

// Like Parallel, but at most `limit` tasks run at once; tasks start in list
// order as slots free up. Exception text "async.WithConcurrency panic
// recovered: %v stack: %v". A limit below 1 is taken as 1.
Status WithConcurrency(int limit, std::vector<Task> tasks);

// A task that returns a value of type T or an error.
template <class T>
using TaskWithResult = std::function<Expected<T>()>;

// What one task of First reports.
template <class T>
struct FirstResult {
  T Value{};
  std::optional<Error> Err;
};

// Runs all tasks at once (each through Run) and returns the value of the
// first that succeeds, without waiting for the others (their results are
// dropped). When all fail, fails with an Errors holding the failures under
// 0, 1, 2, ... in the order they arrived; an exception escaping a task counts
// as its failure ("async.Run panic recovered: ..."). With no tasks, fails with
// an empty Errors.
template <class T>
Expected<T> First(std::vector<TaskWithResult<T>> tasks) {
  const size_t n = tasks.size();
  // Room for every result, so that no task ever waits on the queue.
  runtime::Chan<FirstResult<T>> results(n);
  for (auto& task : tasks) {
    Run(
        [results, task = std::move(task)]() -> Status {
          Expected<T> r = task();
          results.TrySend(r ? FirstResult<T>{std::move(*r), std::nullopt}
                            : FirstResult<T>{T{}, r.error()});
          return Ok();
        },
        // Reached only when the task threw.
        [results](const Error& err) {
          results.TrySend(FirstResult<T>{T{}, err});
        });
  }
  auto errs = NewErrors();
  for (int failures = 0; static_cast<size_t>(failures) < n;) {
    std::optional<FirstResult<T>> r = results.Receive();
    if (!r) break;  // cannot happen: the queue is never closed
    if (!r->Err) return std::move(r->Value);
    errs->Add(failures++, r->Err);
  }
  return Unexpected(Error(errs));
}

}  // namespace qel::async
