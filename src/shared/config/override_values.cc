/*
 * Sorts a flat map of dotted override keys into sections, merges and compares such layers, and
 * writes a layer into a configuration record. NewOverrideValuesFromMap and AsMap lead in and out
 * of the flat form; in between, MergeOverrides can stack one layer on another, an empty list
 * asking for a key's removal. ApplyToConfig hands each present section to its own function in a
 * fixed order. Equals tells an absent section from an empty one, but the flat form cannot.
 */
#include "shared/config/override_values.h"

namespace qel::config {
namespace {

constexpr std::string_view kSectionQel = "qel";
constexpr std::string_view kSectionDatasets = "datasets";
constexpr std::string_view kSectionCollectors = "collectors";
constexpr std::string_view kSectionSensorAPI = "sensor_api";

// Always returns at least one part, so callers may read the first unchecked. Empty parts are kept:
// "a..b" gives "a", "" and "b". The parts are views into key and must not outlive it.
std::vector<std::string_view> SplitDots(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

void MergeSection(OverrideSection& into, const OverrideSection& from) {
  for (const auto& [key, list] : from) {
    if (list.empty()) {
      into.erase(key);
    } else {
      into[key] = list;
    }
  }
}

// Fills an absent section by copying the other whole, so its empty lists are stored as keys; they
// act as removals only when a section is already there to merge into.
template <class T>
void MergeOptional(std::optional<T>& into, const std::optional<T>& from) {
  if (!from) return;
  if (!into) {
    into = from;
    return;
  }
  MergeSection(*into, *from);
}

void AddSection(FlatOverrides& flat, std::string_view prefix,
                const std::optional<OverrideSection>& section) {
  if (!section) return;
  for (const auto& [key, list] : *section) flat[std::string(prefix) + key] = list;
}

}  // namespace

std::pair<OverrideValues, std::vector<std::string>> OverrideValues::NewOverrideValuesFromMap(
    const FlatOverrides& flat) {
  OverrideValues values;
  values.Qel.emplace();
  values.Datasets.emplace();
  values.Collectors.emplace();
  values.SensorAPI.emplace();
  std::vector<std::string> unknown;
  // Empty lists are stored like any others, because a later merge reads them as removals.
  for (const auto& [key, list] : flat) {
    const std::vector<std::string_view> parts = SplitDots(key);
    const std::string_view section = parts[0];
    if (section == kSectionCollectors) {
      if (parts.size() == 3)
        (*values.Collectors)[std::string(parts[1])][std::string(parts[2])] = list;
      continue;
    }
    OverrideSection* target = nullptr;
    if (section == kSectionQel) {
      target = &*values.Qel;
    } else if (section == kSectionDatasets) {
      target = &*values.Datasets;
    } else if (section == kSectionSensorAPI) {
      target = &*values.SensorAPI;
    } else {
      unknown.push_back(key);
      continue;
    }
    if (parts.size() == 2) (*target)[std::string(parts[1])] = list;
  }
  return {std::move(values), std::move(unknown)};
}

FlatOverrides OverrideValues::AsMap() const {
  FlatOverrides flat;
  AddSection(flat, "qel.", Qel);
  AddSection(flat, "datasets.", Datasets);
  if (Collectors) {
    for (const auto& [name, keys] : *Collectors) {
      for (const auto& [key, list] : keys) flat["collectors." + name + "." + key] = list;
    }
  }
  AddSection(flat, "sensor_api.", SensorAPI);
  return flat;
}

// Filling in sections means that the clone of a default-constructed value does not equal its
// source.
OverrideValues OverrideValues::Clone() const {
  OverrideValues copy = *this;
  if (!copy.Qel) copy.Qel.emplace();
  if (!copy.Datasets) copy.Datasets.emplace();
  if (!copy.Collectors) copy.Collectors.emplace();
  if (!copy.SensorAPI) copy.SensorAPI.emplace();
  return copy;
}

void OverrideValues::MergeOverrides(const OverrideValues& other) {
  MergeOptional(Qel, other.Qel);
  MergeOptional(Datasets, other.Datasets);
  MergeOptional(SensorAPI, other.SensorAPI);
  if (other.Collectors) {
    if (!Collectors) {
      Collectors = other.Collectors;
    } else {
      for (const auto& [name, keys] : *other.Collectors) {
        // Creating the entry first lets new and known collectors take the same path. If keys held
        // only empty lists, a new entry is still empty and is erased again.
        OverrideSection& mine = (*Collectors)[name];
        MergeSection(mine, keys);
        if (mine.empty()) Collectors->erase(name);
      }
    }
  }
}

void OverrideValues::ReplaceOverrides(const OverrideValues& other) { *this = other; }

bool OverrideValues::Equals(const OverrideValues& other) const {
  return Qel == other.Qel && Datasets == other.Datasets && Collectors == other.Collectors &&
         SensorAPI == other.SensorAPI;
}

// Tells only that the key exists; its list may be empty.
bool OverrideValues::HasCollectorKey(std::string_view collector, std::string_view key) const {
  if (!Collectors) return false;
  auto it = Collectors->find(std::string(collector));
  return it != Collectors->end() && it->second.contains(std::string(key));
}

void OverrideValues::ApplyToConfig(ConfigData& data, const EnvLookup& getenv) const {
  if (Qel) ApplyQelConfig(data, *Qel);
  if (Datasets) ApplyDatasetsConfig(data, *Datasets, getenv);
  if (Collectors) ApplyCollectorsConfig(data, *Collectors);
  if (SensorAPI) ApplySensorAPIConfig(data, *SensorAPI);
}

void OverrideValues::ApplyToConfig(ConfigData& data) const {
  ApplyToConfig(data, ProcessEnvLookup());
}

// Host "::1" with port 7443 gives "[::1]:7443", since otherwise the port could not be told from
// the address; "localhost" stays without brackets.
std::string EndpointAddress(const QelEndpoint& endpoint) {
  const std::string host =
      endpoint.Host.find(':') != std::string::npos ? "[" + endpoint.Host + "]" : endpoint.Host;
  return host + ":" + std::to_string(endpoint.Port);
}

}  // namespace qel::config
