// Groups of tasks: Parallel, WithConcurrency and First.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "foundation/async/errors.h"
#include "foundation/async/run.h"
#include "foundation/async/task_group.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/chan.h"
#include "foundation/runtime/context.h"

namespace qel::async {

// Runs every task on a thread of its own and waits for all of them (their
// threads are joined before it returns). Fails with an Errors holding each
// failure under its task's index; an exception escaping task i is recorded
// under i as "async.Parallel panic recovered: %v stack: %v".
Status Parallel(std::vector<Task> tasks);

// Like Parallel, but at most `limit` tasks run at once; tasks start in list
// order as slots free up. Exception text "async.WithConcurrency panic
// recovered: %v stack: %v". A limit below 1 is taken as 1.
Status WithConcurrency(int limit, std::vector<Task> tasks);

// A task that returns a value of type T or an error.
template <class T>
using TaskWithResult = std::function<Expected<T>()>;
// The same, watching a context that First cancels once it has its answer.
template <class T>
using ContextTaskWithResult = std::function<Expected<T>(const runtime::Context&)>;

// What one task of First reports.
template <class T>
struct FirstResult {
  T Value{};
  std::optional<Error> Err;
};

// Runs all tasks at once, each as a task of `group`, and returns the value of
// the first that succeeds. The tasks' context (a child of `parent`) is
// cancelled as First returns, so the losers stop early; First does not wait
// for them, and their results are dropped (the group joins their threads).
// When all fail, fails with an Errors holding the failures under 0, 1, 2, ...
// in the order they arrived; an exception escaping a task counts as its
// failure ("async.Run panic recovered: ..."). With no tasks, fails with an
// empty Errors.
template <class T>
Expected<T> First(const runtime::Context& parent, std::vector<ContextTaskWithResult<T>> tasks,
                  TaskGroup& group) {
  const size_t n = tasks.size();
  auto [ctx, cancel] = runtime::WithCancel(parent);
  struct CancelOnReturn {
    runtime::CancelFunc& fn;
    ~CancelOnReturn() { fn(); }
  } cancel_on_return{cancel};
  // Room for every result, so that no task ever waits on the queue.
  runtime::Chan<FirstResult<T>> results(n);
  for (auto& task : tasks) {
    group.Run(
        "first",
        [results, ctx, task = std::move(task)]() -> Status {
          Expected<T> r = task(ctx);
          results.TrySend(r ? FirstResult<T>{std::move(*r), std::nullopt}
                            : FirstResult<T>{T{}, r.error()});
          return Ok();
        },
        // Reached only when the task threw or could not start.
        [results](const Error& err) { results.TrySend(FirstResult<T>{T{}, err}); });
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

// First over tasks that take no context: they cannot be told to stop, and
// run to their end after First returns (in `group`, which joins them).
template <class T>
Expected<T> First(std::vector<TaskWithResult<T>> tasks, TaskGroup& group) {
  std::vector<ContextTaskWithResult<T>> with_ctx;
  with_ctx.reserve(tasks.size());
  for (auto& task : tasks) {
    with_ctx.push_back([task = std::move(task)](const runtime::Context&) { return task(); });
  }
  return First<T>(runtime::Background(), std::move(with_ctx), group);
}

}  // namespace qel::async
