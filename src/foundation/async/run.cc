/*
 * Hands background tasks to the process-wide group and logs errors that have no handler.
 */
#include "foundation/async/run.h"

#include "foundation/async/task_group.h"
#include "foundation/log/log.h"

namespace qel::async {

void Run(Task task, ErrorHandler handler) {
  // An empty handler passes through; the group substitutes DefaultErrorHandler.
  ProcessTasks().Run("task", std::move(task), std::move(handler));
}

void DefaultErrorHandler(const Error& err) {
  log::Error("error in async run/retry", {{"error", err}});
}

bool IsErrorInSlice(const Error& err, const std::vector<Error>& list) {
  for (const Error& target : list) {
    // Order matters: swapped, this would ask whether target wraps err.
    if (Is(err, target)) return true;
  }
  return false;
}

}  // namespace qel::async
