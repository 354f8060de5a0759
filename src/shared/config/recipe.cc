/*
 * Converts collectors between JSON and records, compares them, and binds environment variables
 * into their options. The type of the options depends on the collector's name, and WithOptionsType
 * maps names to types for both reading and writing. Reading therefore takes two steps: the fields
 * with the options left raw, then the options once the name is known. Writing encodes the options
 * first, so that an error shows before the object is begun. The two equality checks compare
 * encoded JSON rather than fields.
 */
#include "shared/config/recipe.h"

#include <memory>
#include <optional>
#include <type_traits>

#include "foundation/json/decode.h"
#include "foundation/json/encode.h"
#include "foundation/json/errors.h"
#include "foundation/json/writer.h"
#include "foundation/value/value.h"

namespace qel::config {
namespace {

// The "options" member kept undecoded until the collector's name is known.
// Matched like any other field (exactly, else ignoring case), and told apart
// from a missing member even when it is null.
struct RawOptions {
  std::optional<Value> value;

  // Accepts any value, so badly shaped options pass the first step; DecodeOptions refuses them
  // later, and for a name without typed options they are never checked.
  Status ReadJson(const Value& raw) {
    value = raw;
    return {};
  }
};

// The collector section as it is read before its options are typed.
struct CollectorFields {
  std::string name;
  std::vector<Trigger> triggers;
  RawOptions options;

  static constexpr std::string_view kTypeName = "config.Collector";
  static constexpr auto kJsonFields = std::tuple{
      json::Field("name", &CollectorFields::name),
      json::Field("triggers", &CollectorFields::triggers),
      json::Field("options", &CollectorFields::options),
  };
};

// Decodes the raw options into a new record of type T.
template <class T>
Status DecodeOptions(const Value* raw, CollectorOptions& out) {
  if (raw == nullptr) {
    // A missing member is empty input to the options decoder.
    return Unexpected(
        Error(std::make_shared<json::SyntaxError>("unexpected end of JSON input", 0)));
  }
  // Decoding into a fresh record leaves out unchanged on failure, and keeps earlier values from
  // showing through where the JSON omits a member.
  T record;
  if (auto status = json::Decode(*raw, record); !status) return status;
  out = std::move(record);
  return {};
}

// The options record type of a collector name, called with a null pointer of
// that type; false for names without typed options.
template <class F>
bool WithOptionsType(std::string_view name, F&& f) {
  // The null pointer only carries the type for f to deduce and must not be dereferenced. The comma
  // drops f's result and returns true. Each type named here must be an alternative of
  // CollectorOptions, where the callers store it or look it up.
  if (name == kCollectorBandwidth) return f(static_cast<BandwidthCollectorConfig*>(nullptr)), true;
  if (name == kCollectorResponse) return f(static_cast<ResponseCollectorConfig*>(nullptr)), true;
  if (name == kCollectorQelring) return f(static_cast<QelringCollectorConfig*>(nullptr)), true;
  if (name == kCollectorNearbyAP) return f(static_cast<NearbyAPCollectorConfig*>(nullptr)), true;
  if (name == kCollectorNetworkLink) {
    return f(static_cast<NetworkLinkCollectorConfig*>(nullptr)), true;
  }
  return false;
}

// The encoding of one collector's options; an absent value is written as
// nothing (no key at all).
struct OptionsText {
  bool present = false;
  std::string json;
};

// Has three outcomes: text to write, nothing to write, or an error when the held record does not
// fit the name. Names without typed options write nothing, whatever Options holds.
Expected<OptionsText> EncodeOptions(const Collector& c) {
  OptionsText out;
  std::optional<Error> failure;
  const bool typed = WithOptionsType(c.Name, [&]<class T>(T*) {
    if (const T* record = std::get_if<T>(&c.Options)) {
      auto text = json::Marshal(*record);
      if (!text) {
        failure = text.error();
        return;
      }
      out.present = true;
      out.json = std::move(*text);
      return;
    }
    // Only this type may lack options; for the other typed names an empty Options is an error.
    if constexpr (std::is_same_v<T, QelringCollectorConfig>) {
      if (std::holds_alternative<std::monostate>(c.Options)) return;  // left out
    }
    const std::string_view kind = std::is_same_v<T, ResponseCollectorConfig>
                                      ? std::string_view("connectivity")
                                      : std::string_view(c.Name);
    failure = Error("invalid type for " + std::string(kind) + " collector options");
  });
  if (failure) return Unexpected(*failure);
  (void)typed;  // other collectors write no options
  return out;
}

// Binds the environment into a copy of `record`; on success the copy replaces it.
Status BindOptions(BandwidthCollectorConfig& record, const EnvOptions& options) {
  // The outcome is checked only at Finish, after all the bindings, so working on a copy keeps a
  // failure from leaving the record half changed.
  BandwidthCollectorConfig copy = record;
  EnvBinder binder(options);
  binder.Bool("QEL_BANDWIDTH_DISABLED", copy.FileSpeedDown.IsDisabled);
  binder.Bool("QEL_BANDWIDTH_DISABLED", copy.FileSpeedUp.IsDisabled);
  binder.Bool("DISABLED", copy.TopSpeedDown.IsDisabled);
  binder.Bool("DISABLED", copy.TopSpeedUp.IsDisabled);
  if (auto status = binder.Finish(); !status) return status;
  record = std::move(copy);
  return {};
}

Status BindOptions(ResponseCollectorConfig& record, const EnvOptions& options) {
  ResponseCollectorConfig copy = record;
  EnvBinder binder(options);
  binder.Bool("QEL_FIRSTHOP_DISABLED", copy.FirstHop.IsDisabled);
  binder.Bool("QEL_INTERNET_ENABLE_ICMP", copy.Internet.EnableICMP);
  if (auto status = binder.Finish(); !status) return status;
  record = std::move(copy);
  return {};
}

}  // namespace

void Collector::WriteJson(json::Writer& writer) const {
  auto options = EncodeOptions(*this);
  if (!options) {
    // Nothing has been written yet, so the null takes the place of the whole collector.
    writer.Fail(options.error());
    writer.Null();
    return;
  }
  writer.BeginObject();
  writer.PlainKey("name");
  writer.String(Name);
  if (!Triggers.empty()) {
    writer.PlainKey("triggers");
    json::Write(writer, Triggers);
  }
  if (options->present) {
    writer.PlainKey("options");
    writer.RawValue(options->json);
  }
  writer.EndObject();
}

Status Collector::ReadJson(const Value& value) {
  CollectorFields fields;
  if (auto status = json::Decode(value, fields); !status) return status;
  Name = std::move(fields.name);
  Triggers = std::move(fields.triggers);
  const Value* raw = fields.options.value ? &*fields.options.value : nullptr;
  Status status;
  const bool typed =
      WithOptionsType(Name, [&]<class T>(T*) { status = DecodeOptions<T>(raw, Options); });
  // Clears options left over from an earlier name; status is still the default one here, as the
  // lambda never ran.
  if (!typed) Options = std::monostate{};
  return status;
}

// Searches from the back, so the last of several triggers for one event wins. The pointer leads
// into Triggers and must not be kept across a change to it.
const Trigger* Collector::GetTrigger(std::string_view event) const {
  for (auto it = Triggers.rbegin(); it != Triggers.rend(); ++it) {
    if (it->Event == event) return &*it;
  }
  return nullptr;
}

Trigger* Collector::GetTrigger(std::string_view event) {
  return const_cast<Trigger*>(std::as_const(*this).GetTrigger(event));
}

// Order counts, as the encoded lists are compared. If either side cannot be encoded the answer is
// false, even for equal content.
bool Collector::TriggersEqual(const Collector& other) const {
  if (Triggers.size() != other.Triggers.size()) return false;
  auto mine = json::Marshal(Triggers);
  auto theirs = json::Marshal(other.Triggers);
  return mine && theirs && *mine == *theirs;
}

config::TriggerChangeType Collector::TriggerChangeType(const Collector& other) const {
  // Qualified because inside the class the plain name means this method.
  config::TriggerChangeType change;
  for (const Trigger& trigger : Triggers) {
    // An event without a counterpart is passed over, so an added or removed trigger sets no flag.
    const Trigger* counterpart = other.GetTrigger(trigger.Event);
    if (counterpart == nullptr) continue;
    if (trigger.AtLeastEvery != counterpart->AtLeastEvery) change.AtLeastEveryChanged = true;
    if (trigger.On != counterpart->On) change.OnChanged = true;
  }
  return change;
}

bool Collector::OptionsEqual(const Collector& other) const {
  const bool absent = std::holds_alternative<std::monostate>(Options);
  const bool other_absent = std::holds_alternative<std::monostate>(other.Options);
  if (absent || other_absent) return absent == other_absent;
  auto encode = [](const CollectorOptions& options) {
    return std::visit(
        [](const auto& record) -> Expected<std::string> {
          // Not reached after the check above, but std::visit needs a result for each alternative.
          if constexpr (std::is_same_v<std::decay_t<decltype(record)>, std::monostate>) {
            return std::string();
          } else {
            return json::Marshal(record);
          }
        },
        options);
  };
  auto mine = encode(Options);
  auto theirs = encode(other.Options);
  return mine && theirs && *mine == *theirs;
}

// Binds in place, and only when both the name and the held record type fit; otherwise nothing
// changes and the call still succeeds.
Status Collector::ParseEnvWithOptions(const EnvOptions& options) {
  if (Name == kCollectorBandwidth) {
    if (auto* record = std::get_if<BandwidthCollectorConfig>(&Options)) {
      return BindOptions(*record, options);
    }
  } else if (Name == kCollectorResponse) {
    if (auto* record = std::get_if<ResponseCollectorConfig>(&Options)) {
      return BindOptions(*record, options);
    }
  }
  // qelring, nearby_ap and network_link declare no environment names.
  return {};
}

}  // namespace qel::config
