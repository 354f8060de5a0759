/*
 * Keeps the newest entries in a ring of fixed size under one mutex; start_ is the oldest slot and
 * count_ the number in use.
 */
#include "foundation/logging/rolling_buffer.h"

namespace qel::logging {

// At least one slot, because Add takes remainders by the size.
RollingBuffer::RollingBuffer(size_t size) : values_(size == 0 ? 1 : size) {}

void RollingBuffer::Add(std::string text) {
  std::lock_guard lock(mu_);
  const size_t size = values_.size();
  if (count_ == size) {
    start_ = (start_ + 1) % size;
  } else {
    ++count_;
  }
  // With size 3 and a full ring at start_ 0, start_ has just become 1 and the new text lands in
  // slot (1 + 3 - 1) % 3 = 0, over the oldest entry.
  values_[(start_ + count_ - 1) % size] = std::move(text);
}

Expected<size_t> RollingBuffer::Write(std::string_view data) {
  Add(std::string(data));
  return data.size();
}

std::vector<std::string> RollingBuffer::Get() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) out.push_back(values_[(start_ + i) % values_.size()]);
  return out;
}

std::shared_ptr<RollingBuffer> NewRollingBuffer(size_t size) {
  return std::make_shared<RollingBuffer>(size);
}

}  // namespace qel::logging
