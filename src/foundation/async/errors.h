// Errors: the errors of a group of tasks, keyed by task index. It is itself
// an error value, shared by reference: wrap it with qel::Error(errs) and get
// it back with qel::As<Errors>(err).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/errors/error.h"

namespace qel::async {

class Errors final : public ErrorImpl {
 public:
  // Records `err` under `index`, replacing an earlier one; an absent error is
  // ignored. Safe from any thread.
  void Add(int index, const std::optional<Error>& err);
  // The number of recorded errors.
  int Len() const;
  // True when at least one error is recorded.
  bool Any() const { return Len() > 0; }
  // A copy of the recorded errors by index.
  std::map<int, Error> Entries() const;

  // "%d error(s) occurred:\n" with Len, then "error[%d]:\n%s\n" per entry
  // with its index plus one and its text, in ascending index order.
  std::string Message() const override;
  std::string TypeName() const override { return "*async.Errors"; }

 private:
  mutable std::mutex mu_;
  std::map<int, Error> errs_;
};

// An empty Errors.
std::shared_ptr<Errors> NewErrors();

}  // namespace qel::async
