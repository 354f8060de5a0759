/*
 * Collects cases in the order they are added; Wait then passes plain pointers to RunSelect and
 * translates the position it returns into the caller's numbering.
 */
#include "foundation/runtime/select.h"

namespace qel::runtime {

Select& Select::Add(std::unique_ptr<detail::Case> c) {
  cases_.push_back(std::move(c));
  // Default uses up a number without an entry here: after Receive, Default, Done, index_ is {0, 2}
  // and default_index_ is 1.
  index_.push_back(next_index_++);
  return *this;
}

Select& Select::Done(const Context& ctx, std::function<void()> fn) {
  return Add(std::make_unique<detail::DoneCase>(ctx, std::move(fn)));
}

Select& Select::Timeout(const Clock& clock, std::chrono::nanoseconds d, std::function<void()> fn) {
  timers_.push_back(clock.NewTimer(d));
  std::function<void(std::optional<WallTime>)> on_fire;
  if (fn) on_fire = [fn = std::move(fn)](std::optional<WallTime>) { fn(); };
  return Receive(timers_.back().C(), std::move(on_fire));
}

Select& Select::Default(std::function<void()> fn) {
  default_index_ = next_index_++;
  default_fn_ = std::move(fn);
  return *this;
}

int Select::Wait() {
  std::vector<detail::Case*> list;
  list.reserve(cases_.size());
  for (auto& c : cases_) list.push_back(c.get());
  const bool has_default = default_index_ >= 0;
  const int i = detail::RunSelect(list, !has_default);
  if (i >= 0) return index_[i];
  if (has_default) {
    if (default_fn_) default_fn_();
    return default_index_;
  }
  // Reached only with neither cases nor a default, since a blocking RunSelect otherwise returns a
  // position.
  return -1;
}

}  // namespace qel::runtime
