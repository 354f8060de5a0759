// RollingBuffer: a ring of the most recent log lines (the sensor core keeps
// the last 50 and the sensor API serves them).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/log/handlers.h"

namespace qel::logging {

// All members are safe to call from any thread.
class RollingBuffer final : public log::Writer {
 public:
  // An empty ring holding up to `size` entries (a size of 0 is taken as 1).
  explicit RollingBuffer(size_t size);

  // Adds one entry; when the ring is full the oldest entry is dropped.
  void Add(std::string text);
  // Adds `data` as one entry; never fails.
  Expected<size_t> Write(std::string_view data) override;
  // The entries, oldest first (an empty list when none).
  std::vector<std::string> Get() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> values_;
  size_t start_ = 0;
  size_t count_ = 0;
};

std::shared_ptr<RollingBuffer> NewRollingBuffer(size_t size);

}  // namespace qel::logging
