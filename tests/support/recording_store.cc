/*
 * Takes in what collectors report and keeps it for a test to look at. Measures are appended to one
 * list per kind under mu_, and the accessors hand out copies made under the same lock. Discrete
 * values go to the registry instead, and whether it took each write is noted afterwards. The
 * registry asks for the masking level through a callback that locks mu_, so no method may call the
 * registry while it holds that mutex.
 */
#include "support/recording_store.h"

namespace qel::qelstore::testing {

RecordingStore::RecordingStore(runtime::Clock clock)
    : dimensions_(std::make_shared<datasets::DimensionBuilder>()) {
  // The callback reads level_ anew each time, so SetIdentifiableLevel takes effect without a new
  // registry. It uses `this`, so mu_ and level_ have to outlive registry_, which their earlier
  // declaration ensures.
  registry_ = std::make_unique<DiscreteRegistry>(
      dimensions_,
      [this] {
        std::lock_guard lock(mu_);
        return privacy::IdentifiableLevelType(level_);
      },
      std::move(clock));
  (void)registry_->Register();
}

void RecordingStore::SetIdentifiableLevel(std::string level) {
  std::lock_guard lock(mu_);
  level_ = std::move(level);
}

Status RecordingStore::RecordInternetResponsiveness(const datasets::ResponsivenessMeasures& m) {
  std::lock_guard lock(mu_);
  internet_.push_back(m);
  return Ok();
}
Status RecordingStore::RecordFirstHopResponsiveness(const datasets::ResponsivenessMeasures& m) {
  std::lock_guard lock(mu_);
  first_hop_.push_back(m);
  return Ok();
}
Status RecordingStore::RecordQelringResponsiveness(std::string_view target,
                                                   const datasets::ResponsivenessMeasures& m) {
  // The observer is copied under the lock and called after it is released, so it may use the store
  // itself, and replacing it meanwhile does not disturb a running call.
  QelringObserver observer;
  {
    std::lock_guard lock(mu_);
    qelring_.emplace_back(std::string(target), m);
    observer = qelring_observer_;
  }
  if (observer) observer(std::string(target), m);
  return Ok();
}

void RecordingStore::SetQelringObserver(QelringObserver observer) {
  std::lock_guard lock(mu_);
  qelring_observer_ = std::move(observer);
}
Status RecordingStore::RecordContentBandwidth(const datasets::BandwidthMeasures& m) {
  std::lock_guard lock(mu_);
  content_.push_back(m);
  return Ok();
}
Status RecordingStore::RecordPeakBandwidth(const datasets::BandwidthMeasures& m) {
  std::lock_guard lock(mu_);
  peak_.push_back(m);
  return Ok();
}
Status RecordingStore::RecordWiFiMeasures(const datasets::WiFiMeasures& m) {
  std::lock_guard lock(mu_);
  wifi_.push_back(m);
  return Ok();
}
Status RecordingStore::RecordWebContent(types::WebContentMeasures& m) {
  std::lock_guard lock(mu_);
  web_.push_back(m);
  return Ok();
}
Status RecordingStore::RecordNearbyAPs(std::vector<types::NearbyAPMeasure>& aps) {
  std::lock_guard lock(mu_);
  nearby_.push_back(aps);
  return Ok();
}
void RecordingStore::RecordSystemMeasures(const datasets::SystemMeasures& m) {
  std::lock_guard lock(mu_);
  system_.push_back(m);
}
void RecordingStore::RecordBandwidthProgress(const datasets::SpeedProgressMeasure& m) {
  std::lock_guard lock(mu_);
  progress_.push_back(m);
}

// Locks mu_ itself, so callers must not hold it.
void RecordingStore::NoteWrite(std::string_view key, bool accepted) {
  std::lock_guard lock(mu_);
  writes_.emplace_back(std::string(key), accepted);
}

Status RecordingStore::SetDiscrete(std::string_view key, const collections::ComparablePtr& value,
                                   qeltime::Time t) {
  Status st = registry_->SetDiscrete(key, value, t);
  // Refused writes are noted too. With several threads writing, the order of notes can differ from
  // the order in which the registry took the values.
  NoteWrite(key, st.has_value());
  return st;
}
Status RecordingStore::SetDiscreteString(std::string_view key, std::string value) {
  Status st = registry_->SetDiscreteString(key, std::move(value));
  NoteWrite(key, st.has_value());
  return st;
}
Status RecordingStore::SetDiscreteMap(std::string_view key, qel::Value::Object value) {
  Status st = registry_->SetDiscreteMap(key, std::move(value));
  NoteWrite(key, st.has_value());
  return st;
}
Expected<std::vector<types::DiscreteValue>> RecordingStore::Discrete(
    std::span<const std::string> keys) const {
  return registry_->Discrete(keys);
}
// The log of writes stays; only the registry's values go.
void RecordingStore::ClearDiscrete() { registry_->ClearDiscrete(); }

bool RecordingStore::IsNetworkInterfaceConnected() const {
  return registry_->IsNetworkInterfaceConnected();
}

std::optional<Value> RecordingStore::DiscreteValue(std::string_view key) const {
  std::string k(key);
  auto values = registry_->Discrete(std::span<const std::string>(&k, 1));
  // A failed lookup, an empty result and an entry without a value all come back as nothing.
  if (!values || values->empty() || values->front().Value == nullptr) return std::nullopt;
  return values->front().Value->Value();
}

std::string RecordingStore::DiscreteText(std::string_view key) const {
  auto v = DiscreteValue(key);
  if (!v) return "";
  const std::string* text = v->GetIf<std::string>();
  // A value of another kind, such as a map, also gives ""; use DiscreteValue to tell it from a
  // missing one.
  return text ? *text : "";
}

}  // namespace qel::qelstore::testing
