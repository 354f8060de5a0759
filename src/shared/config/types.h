// The small text types of the configuration: client kinds, privacy levels,
// override apply modes, override sources and selection methods.
//
// Plain values; copy freely between threads.
#pragma once

#include <string>
#include <string_view>

#include "foundation/errors/error.h"

namespace qel {
class Value;
namespace json {
class Writer;
}
}  // namespace qel

namespace qel::config {

// The client kind whose defaults a configuration uses. Compared exactly: any
// text other than these three selects the plain defaults.
using ClientType = std::string;
inline constexpr std::string_view kClientTypeCLI = "cli";
inline constexpr std::string_view kClientTypeSDK = "sdk";
inline constexpr std::string_view kClientTypeDesktop = "desktop";

// How the local override layer combines with the cloud's ("merge" unless the
// cloud layer says otherwise).
using LocalOverrideApplyMode = std::string;
inline constexpr std::string_view kApplyModeMerge = "merge";
inline constexpr std::string_view kApplyModeReplace = "replace";
inline constexpr std::string_view kApplyModeBlock = "block";

// Where an override layer came from: the device's local layer, a converted
// legacy file, or whatever text the cloud sends.
using ConfigSource = std::string;
inline constexpr std::string_view kConfigSourceDeviceLocal = "device_local";
inline constexpr std::string_view kConfigSourceDeviceRemote = "device_remote";

// How a collector picks among its servers or targets; the collectors
// interpret it.
using SelectionMethodType = std::string;
inline constexpr std::string_view kSelectionBest = "best";
inline constexpr std::string_view kSelectionFirst = "first";
inline constexpr std::string_view kSelectionRandom = "random";
inline constexpr std::string_view kSelectionRoundRobin = "round_robin";

inline constexpr std::string_view kIdentifiableLevelFull = "full";
inline constexpr std::string_view kIdentifiableLevelMinimal = "minimal";
inline constexpr std::string_view kIdentifiableLevelNone = "none";

// A privacy level as configured ("identifiable_level"): a plain text, so any
// text is a level; the empty text and unknown texts rank as "minimal". Its
// JSON form is the text.
class IdentifiableLevelType {
 public:
  IdentifiableLevelType() = default;
  IdentifiableLevelType(std::string level) : level_(std::move(level)) {}  // NOLINT: a text type
  IdentifiableLevelType(std::string_view level) : level_(level) {}        // NOLINT
  IdentifiableLevelType(const char* level) : level_(level) {}             // NOLINT

  // The text as stored (empty when unset).
  const std::string& value() const { return level_; }
  // "minimal" for the empty text, the text itself otherwise.
  std::string String() const;
  // 0 for "none", 2 for "full", 1 for any other text (also the empty one).
  int Rank() const;

  void WriteJson(json::Writer& writer) const;
  // A JSON text sets the level; null leaves it; other kinds fail.
  Status ReadJson(const Value& value);
  bool IsJsonEmpty() const { return level_.empty(); }

  friend bool operator==(const IdentifiableLevelType&, const IdentifiableLevelType&) = default;

 private:
  std::string level_;
};

}  // namespace qel::config
