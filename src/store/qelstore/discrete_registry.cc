/*
 * Builds a fixed set of value slots from one table and sends each write down one path: find the
 * slot, mask the value, store it, bump the generation count, then tell the dimension builder if
 * the value changed. A write from outside first passes through a scanner that finds where its
 * first JSON value ends, and a parser that judges that part. Lookups hold the registry's lock only
 * long enough to copy a slot pointer; the work on the slot comes after its release. Register has
 * to run first, since it alone adds slots.
 */
#include "store/qelstore/discrete_registry.h"

#include <array>
#include <exception>
#include <mutex>
#include <optional>

#include "foundation/json/parse.h"
#include "foundation/log/log.h"
#include "foundation/text/format.h"

namespace qel::qelstore {
namespace {

using collections::ComparablePtr;
using collections::MakeComparable;
using privacy::MaskRule;
using privacy::MaskTypeIP;
using privacy::MaskTypeLocation;
using privacy::MaskTypeString;
using types::DiscreteType;
using types::DiscreteTypeMap;
using types::DiscreteTypeString;

// One row of the table.
struct SlotSpec {
  // The key and the allowed texts are views of string literals, so rows can be returned and copied
  // freely. A row built from temporary strings would dangle.
  std::string_view key;
  DiscreteType type;
  std::vector<std::string_view> allowed;  // texts; empty allows every value
  bool persist;
  bool external;
  privacy::MaskingRules masking;  // empty: no anonymizer
};

// A text value is masked as a whole, so its one rule may carry any field name;
// the key keeps the table readable.
std::vector<SlotSpec> Table() {
  const MaskRule minimal_text{"minimal", MaskTypeString};
  const MaskRule full_text{"full", MaskTypeString};
  // A list that is not empty admits only its own members, so "" must be listed for a status to
  // accept the empty text. The list for runtime_power_state leaves it out.
  const std::vector<std::string_view> connection = {"connected", "unresponsive", "disconnected",
                                                    ""};
  const std::vector<std::string_view> lag = {"responsive", "laggy", "unresponsive", ""};
  const std::vector<std::string_view> loss = {"none", "minimal", "high", "measuring", ""};
  const std::vector<std::string_view> outcome = {"completed", "failed", ""};
  return {
      {kDiscreteQelInfo, DiscreteTypeMap, {}, true, false, {{"qel_name", minimal_text}}},
      {kDiscretePublicIP, DiscreteTypeString, {}, false, false,
       {{"public_ip", MaskRule{"minimal", MaskTypeIP}}}},
      {kDiscreteRuntimePowerState, DiscreteTypeString, {"sleep", "wake", "unknown"}, false, false,
       {}},
      {kDiscreteDeviceInfo, DiscreteTypeMap, {}, true, false,
       {{"name", minimal_text}, {"full_name", minimal_text}}},
      {kDiscreteDiskInfo, DiscreteTypeMap, {}, true, false, {}},
      {kDiscreteQelCloudStatus, DiscreteTypeString, {"online", "offline", ""}, false, false, {}},
      {kDiscreteInternetConnectionStatus, DiscreteTypeString, connection, false, false, {}},
      {kDiscreteInternetLagStatus, DiscreteTypeString, lag, false, false, {}},
      {kDiscreteInternetLossStatus, DiscreteTypeString, loss, false, false, {}},
      {kDiscreteDownloadStatus, DiscreteTypeString, outcome, false, false, {}},
      {kDiscreteUploadStatus, DiscreteTypeString, outcome, false, false, {}},
      {kDiscreteWiFiBSSID, DiscreteTypeString, {}, false, false, {{"wifi_bssid", full_text}}},
      {kDiscreteFirstHopConnectionStatus, DiscreteTypeString,
       {"connected", "unresponsive", "disconnected", "", "disabled"}, false, false, {}},
      {kDiscreteFirstHopLagStatus, DiscreteTypeString, lag, false, false, {}},
      {kDiscreteFirstHopLossStatus, DiscreteTypeString, loss, false, false, {}},
      {kDiscreteNetworkInterface, DiscreteTypeMap, {}, false, false,
       {{"name", minimal_text},
        {"local_ip", MaskRule{"full", MaskTypeIP}},
        {"mac_address", full_text}}},
      {kDiscreteGeoIP, DiscreteTypeMap, {}, false, false,
       {{"latitude", MaskRule{"full", MaskTypeLocation}},
        {"longitude", MaskRule{"full", MaskTypeLocation}}}},
      {kDiscreteInternetPinger, DiscreteTypeMap, {}, false, false, {}},
      {kDiscreteNetworkUtilizationState, DiscreteTypeMap, {}, false, false, {}},
      {kDiscreteBandwidthConfig, DiscreteTypeMap, {}, false, false, {}},
      {kDiscreteMeasureEndpoint, DiscreteTypeString, {}, true, false, {}},
      {kDiscreteMeasureEndpointName, DiscreteTypeString, {}, true, false, {}},
      {kDiscreteWebResponsivenessURL, DiscreteTypeString, {}, false, false, {}},
      {kDiscreteConfigSummary, DiscreteTypeMap, {}, true, false, {}},
      {kDiscreteSupplementalWiFi, DiscreteTypeMap, {}, false, true, {}},
  };
}

std::shared_ptr<types::Discrete> MakeSlot(const SlotSpec& spec) {
  std::vector<ComparablePtr> allowed;
  allowed.reserve(spec.allowed.size());
  for (std::string_view v : spec.allowed) allowed.push_back(MakeComparable(v));
  // The slot gets its own copy of the key and the allowed values, so nothing in it refers back to
  // the row. The flags below are only switched on: a false in the row makes no call and leaves the
  // slot as it was created.
  auto slot = types::NewDiscrete(std::string(spec.key), std::move(allowed));
  slot->WithType(spec.type);
  if (spec.persist) slot->WithPersist();
  if (spec.external) slot->WithAllowExternalSource();
  if (!spec.masking.empty()) slot->WithAnonymizer(privacy::NewAnonymizer(spec.masking));
  return slot;
}

// The four white space characters of JSON. std::isspace would depend on the locale and also accept
// vertical tab and form feed.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Opening marks count as well as closing ones, so a scalar ends even where no separator follows:
// `true{` ends after `true`.
bool IsDelimiter(char c) {
  return IsSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' ||
         c == '"';
}

// Finds where the first value of a growing text ends, by its structure only
// (strings, nesting): whether the value is valid JSON is the parser's
// business. Each byte is looked at once, however the text arrives.
class FirstValueScanner {
 public:
  // Scans what was appended to `buf` since the last call; true once the
  // first value is complete, with End() just past it. A scalar (number or
  // literal) ends at the first delimiter, or at the end of the input when
  // `at_eof`.
  bool Scan(std::string_view buf, bool at_eof) {
    // Example: in ` {"a":"}"} x` the brace at offset 1 raises the depth to 1, the one at offset 7
    // is inside a string and ignored, and the one at offset 9 brings the depth to 0, so End() is
    // 10.
    for (; pos_ < buf.size(); ++pos_) {
      const char c = buf[pos_];
      if (!started_) {
        // Skipped space still counts towards End(), which is an offset from the start of the
        // buffer.
        if (IsSpace(c)) continue;
        started_ = true;
        scalar_ = c != '{' && c != '[' && c != '"';
        // A scalar's first byte gets no delimiter test, so a stray `,` or `]` at the start is left
        // for the parser to refuse. For the other kinds control falls through, because this same
        // byte must open the string or the nesting below.
        if (scalar_) continue;
      } else if (scalar_) {
        if (IsDelimiter(c)) return Done(pos_);
        continue;
      }
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
          // Outside any nesting the string is the whole value; inside, its closing quote only ends
          // a key or an element.
          if (depth_ == 0) return Done(pos_ + 1);
        }
      } else if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ <= 0) {
        // Kinds of bracket are not matched: `[}` counts as complete here and fails in the parser.
        return Done(pos_ + 1);
      }
    }
    // Only a scalar may end without a closing mark. An open string, object or array stays
    // incomplete, which the caller reports as an error.
    if (at_eof && started_ && scalar_) return Done(buf.size());
    return false;
  }
  size_t End() const { return end_; }
  // False while only white space has been seen.
  bool Started() const { return started_; }

 private:
  // pos_ stays where the value ended, so Scan must not be called again once it has returned true.
  bool Done(size_t end) {
    end_ = end;
    return true;
  }

  // An offset rather than a pointer, so the buffer may move in memory as it grows. The bytes
  // already scanned must stay the same.
  size_t pos_ = 0;
  size_t end_ = 0;
  bool started_ = false;
  bool scalar_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
  int depth_ = 0;
};

// The decoder's error for input that ends inside its first value: "unexpected
// EOF" when the value was cut short, else the parser's error. The parser
// reports a value cut inside a literal, number or escape as a space found at
// the end (what it feeds after the input).
Error AtEndOfInput(std::string_view input, const Error& parse_error) {
  const std::string message = parse_error.Message();
  // Example: `{"a":tru` ends in a letter, so the space the parser complains of is its own and the
  // value was cut short. In `{"a":tru ` the space is real input and the parser's error stands.
  const bool cut_short =
      message == "unexpected end of JSON input" ||
      (message.starts_with("invalid character ' '") && !input.empty() && !IsSpace(input.back()));
  return cut_short ? Error("unexpected EOF") : parse_error;
}

// Go's name of a JSON value's kind in "cannot unmarshal" messages.
std::string_view KindName(const qel::Value& v) {
  // Objects and null never get here, as DecodeFirstMap deals with both first, so what is left at
  // the end is a number.
  if (v.IsArray()) return "array";
  if (v.IsString()) return "string";
  if (v.IsBool()) return "bool";
  return "number";
}

// Reads the first JSON value of `body` as a map (null: a nil map), with the
// messages Go's json.Decoder gives.
Expected<ComparablePtr> DecodeFirstMap(convert::ReadCloser& body, size_t limit) {
  std::string buf;
  std::array<char, 4096> chunk{};
  FirstValueScanner scanner;
  bool eof = false;
  // Scanning comes before reading, so no further chunk is asked for once the value is complete.
  // After the end of the body one more scan runs with `eof` set, which is what completes a bare
  // `null`.
  while (!scanner.Scan(buf, eof)) {
    if (eof) {
      if (!scanner.Started()) return Unexpected("EOF");
      // Cut short, or broken before its end: the parser names the fault.
      auto parsed = json::Parse(buf);
      return Unexpected(AtEndOfInput(buf, parsed ? Error("unexpected end of JSON input")
                                                 : parsed.error()));
    }
    auto n = body.Read(chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      eof = true;
    } else {
      buf.append(chunk.data(), *n);
    }
    // Checked after each chunk, so the buffer can pass the limit by at most one chunk of 4096
    // bytes. A body of exactly `limit` bytes is still accepted.
    if (buf.size() > limit) {
      return Unexpected(text::Sprintf("request body larger than %d bytes", limit));
    }
  }
  const size_t end = scanner.End();
  // Bytes that arrived after the value in the same chunk are ignored: `{} x` decodes as `{}`.
  const std::string_view value = std::string_view(buf).substr(0, end);
  auto parsed = json::Parse(value);
  if (!parsed) {
    // A scalar that ran to the end of the body may be cut short too.
    return Unexpected(eof && end == buf.size() ? AtEndOfInput(value, parsed.error())
                                               : parsed.error());
  }
  // Null becomes a comparable without a map, not a null pointer, so SetDiscrete masks and stores
  // it like other values.
  if (parsed->IsNull()) {
    return ComparablePtr(
        std::make_shared<collections::MapComparable<std::string, qel::Value>>(std::nullopt));
  }
  auto* object = parsed->GetIf<qel::Value::Object>();
  if (object == nullptr) {
    return Unexpected(text::Sprintf(
        "json: cannot unmarshal %s into Go value of type map[string]interface {}",
        KindName(*parsed)));
  }
  // Copied because `object` points into `parsed`, which is destroyed on return.
  return collections::MakeMapComparable(qel::Value::Object(*object));
}

}  // namespace

DiscreteRegistry::DiscreteRegistry(std::shared_ptr<datasets::DimensionBuilder> dimensions,
                                   PrivacyLevelSource level, runtime::Clock clock)
    : dimensions_(std::move(dimensions)), level_(std::move(level)), clock_(std::move(clock)) {}

Status DiscreteRegistry::Register() {
  // Held for the whole pass, so a lookup on another thread waits until the pass is over.
  std::unique_lock lock(mu_);
  try {
    for (const SlotSpec& spec : Table()) {
      auto [it, inserted] = slots_.try_emplace(std::string(spec.key));
      if (inserted) it->second = MakeSlot(spec);
    }
  } catch (const std::exception& e) {
    return Unexpected(text::Sprintf("register error: %v", e.what()));
  }
  return Ok();
}

std::shared_ptr<types::Discrete> DiscreteRegistry::Find(std::string_view key) const {
  // The lock covers the lookup alone. The shared pointer returned keeps the slot usable after the
  // lock is released.
  std::shared_lock lock(mu_);
  auto it = slots_.find(std::string(key));
  return it == slots_.end() ? nullptr : it->second;
}

Status DiscreteRegistry::SetDiscrete(std::string_view key, const ComparablePtr& value,
                                     qeltime::Time t) {
  auto slot = Find(key);
  if (slot == nullptr) return Unexpected("discrete key not found: " + std::string(key));
  // Masking comes before Set so that neither the slot nor the dimension builder receives the raw
  // value. A null pointer has nothing to mask and goes to Set as it is. Without a level function
  // the default level applies.
  if (value != nullptr) {
    const privacy::IdentifiableLevelType level = level_ ? level_() : privacy::IdentifiableLevelType();
    slot->AnonymizeAsNeeded(level, *value);
  }
  types::DiscreteValue dv{std::string(key), t, value};
  auto changed = slot->Set(dv);
  if (!changed) return std::unexpected(changed.error());
  // Bumped for each accepted set, even when Set reports no change. It must stay after Set: a
  // reader could otherwise see the new count and still read the old value.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  if (*changed && dimensions_ != nullptr) dimensions_->Update(&dv);
  return Ok();
}

Status DiscreteRegistry::SetDiscreteString(std::string_view key, std::string value) {
  return SetDiscrete(key, MakeComparable(std::move(value)),
                     qeltime::Time::FromSys(clock_.Now()));
}

Status DiscreteRegistry::SetDiscreteMap(std::string_view key, qel::Value::Object value) {
  return SetDiscrete(key, collections::MakeMapComparable(std::move(value)),
                     qeltime::Time::FromSys(clock_.Now()));
}

Status DiscreteRegistry::SetDiscreteFromExternal(std::string_view key, convert::ReadCloser& body) {
  auto slot = Find(key);
  if (slot == nullptr) return Unexpected("key not found: " + std::string(key));
  // Both key checks come before the body is touched, so a refused key costs no reading. In the
  // table only supplemental_wifi takes outside writes.
  if (!slot->IsAllowExternalSource()) return Unexpected("key not allowed: " + std::string(key));
  auto value = DecodeFirstMap(body, kMaxExternalBodyBytes);
  if (!value) return Unexpected("invalid JSON: " + value.error().Message());
  // The clock is read after decoding, so the value carries the time its body was complete, not the
  // time the request began.
  auto st = SetDiscrete(key, *value, qeltime::Time::FromSys(clock_.Now()));
  if (!st) return Unexpected(Error::Wrap("failed to set discrete value", st.error()));
  return Ok();
}

Expected<std::vector<types::DiscreteValue>> DiscreteRegistry::Discrete(
    std::span<const std::string> keys) const {
  std::vector<types::DiscreteValue> out;
  out.reserve(keys.size());
  for (const std::string& key : keys) {
    auto slot = Find(key);
    if (slot == nullptr) return Unexpected("key not found: " + key);
    // A key without a value adds no entry, so the result can be shorter than `keys`: match entries
    // by their key, not by position. Slots are read one after another, so a write may land between
    // two of them.
    if (auto latest = slot->Latest()) out.push_back(latest->Clone());
  }
  return out;
}

Expected<std::vector<types::DiscreteValue>> DiscreteRegistry::Discrete(
    std::initializer_list<std::string_view> keys) const {
  std::vector<std::string> owned(keys.begin(), keys.end());
  return Discrete(std::span<const std::string>(owned));
}

void DiscreteRegistry::ClearDiscrete() {
  std::unique_lock lock(mu_);
  for (auto& [key, slot] : slots_) {
    // Holding the registry's lock stops new lookups, but a writer that already has its slot can
    // still store a value after this clear.
    if (!slot->Persist()) slot->Clear();
  }
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

bool DiscreteRegistry::IsNetworkInterfaceConnected() const {
  auto values = Discrete({kDiscreteNetworkInterface});
  if (!values) {
    log::Error("Failed to get network interface", {{"error", values.error()}});
    return false;
  }
  // An empty result means the slot holds no value. The null test is needed as well, because
  // SetDiscrete passes null pointers on to the slot.
  if (values->empty() || values->front().Value == nullptr) return false;
  // Kept in a local because `type` and `text` below point into it.
  const qel::Value v = values->front().Value->Value();
  const qel::Value* type = v.IsObject() ? v.Find("type") : nullptr;
  const std::string* text = type != nullptr ? type->GetIf<std::string>() : nullptr;
  return text != nullptr && *text != "None";
}

}  // namespace qel::qelstore
