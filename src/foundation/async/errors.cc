/*
 * Gathers errors from concurrent tasks in an ordered map under one mutex, so readers get a
 * consistent count, copy or text.
 */
#include "foundation/async/errors.h"

#include <fmt/format.h>

namespace qel::async {

void Errors::Add(int index, const std::optional<Error>& err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  errs_.insert_or_assign(index, *err);
}

int Errors::Len() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(errs_.size());
}

std::map<int, Error> Errors::Entries() const {
  std::lock_guard lock(mu_);
  return errs_;
}

std::string Errors::Message() const {
  std::lock_guard lock(mu_);
  // Takes the count from errs_ directly: calling Len here would lock mu_ a second time, and
  // std::mutex is not recursive.
  std::string out = fmt::format("{} error(s) occurred:\n", errs_.size());
  for (const auto& [index, err] : errs_) {
    out += fmt::format("error[{}]:\n{}\n", index + 1, err.Message());
  }
  return out;
}

std::shared_ptr<Errors> NewErrors() { return std::make_shared<Errors>(); }

}  // namespace qel::async
