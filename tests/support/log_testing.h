// Helpers for tests of the log handlers and sinks: a Writer that keeps every
// write, and a time zone set for a test's lifetime.
#pragma once

#include <time.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/log/handlers.h"

namespace qel::log::testing {

// Keeps each write as one entry; any thread may write.
class StringWriter final : public Writer {
 public:
  Expected<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(data);
    return data.size();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sets TZ (e.g. "XST-2", two hours ahead of UTC) until destroyed, then puts
// the old value back. TZ is process-wide.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedZone() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

}  // namespace qel::log::testing
