// Helpers shared by the override tests: captured log records, applying a
// flat layer to fresh defaults, and a temporary configuration directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log/log.h"
#include "shared/config/config_data.h"
#include "shared/config/environment.h"
#include "shared/config/override_values.h"
#include "support/temp_dir.h"

namespace qel::config::testing {

using qel::testing::TempDir;

// Captures every record logged while it lives.
class LogCapture {
 public:
  LogCapture() : handler_(std::make_shared<log::CaptureHandler>()), scoped_(handler_) {}

  // The messages at `min` level and above, in order.
  std::vector<std::string> Messages(log::Level min = log::Level::kWarn) const {
    std::vector<std::string> out;
    for (const auto& entry : handler_->Entries()) {
      if (entry.level >= min) out.push_back(entry.message);
    }
    return out;
  }
  // The only record with `message`; fails the test when there is not exactly one.
  log::CaptureHandler::Entry One(std::string_view message) const {
    auto found = handler_->Find(message);
    EXPECT_EQ(found.size(), 1u) << message;
    return found.empty() ? log::CaptureHandler::Entry{} : found.front();
  }
  size_t Count(std::string_view message) const { return handler_->Find(message).size(); }
  void Clear() { handler_->Clear(); }

 private:
  std::shared_ptr<log::CaptureHandler> handler_;
  log::ScopedHandler scoped_;
};

// A lookup over an explicit table, for "url=ENV.NAME".
inline EnvLookup TableLookup(EnvTable table) {
  return [table = std::move(table)](const std::string& name) -> std::optional<std::string> {
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

// The "cli" defaults with one flat layer applied.
inline ConfigData Applied(const FlatOverrides& flat, EnvTable env = {}) {
  ConfigData data = NewConfigForClient("cli");
  OverrideValues::NewOverrideValuesFromMap(flat).first.ApplyToConfig(data,
                                                                     TableLookup(std::move(env)));
  return data;
}

inline BandwidthCollectorConfig& Bandwidth(ConfigData& data) {
  return std::get<BandwidthCollectorConfig>(data.Recipes.at("bandwidth").Collector.Options);
}
inline ResponseCollectorConfig& Response(ConfigData& data) {
  return std::get<ResponseCollectorConfig>(data.Recipes.at("response").Collector.Options);
}
inline Trigger& TriggerOf(ConfigData& data, const std::string& recipe, std::string_view event) {
  Trigger* trigger = data.Recipes.at(recipe).Collector.GetTrigger(event);
  if (trigger == nullptr) throw std::runtime_error("no trigger " + std::string(event));
  return *trigger;
}

}  // namespace qel::config::testing
