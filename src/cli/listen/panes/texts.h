// The dashboard's pane texts, computed from what the polls retained: the
// Info pane (sections of discrete values), and the Metrics pane's scores
// strip, hop table and speed table; with the value formatting they share.
//
// Pure functions over plain data (the one exception: a value that cannot be
// decoded is logged at error level through the process log, which the
// dashboard points at the log file or nowhere). Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/listen/panes/canvas.h"
#include "foundation/value/value.h"

namespace qel::listen {

// Discrete key → the value's undecoded JSON.
using DiscreteResults = std::map<std::string, std::string>;

// One record of a dataset answer, decoded once when it arrives (a record
// that is not JSON becomes null and yields no fields).
struct DatasetRecord {
  Value Data;
};
// Dataset key → the records kept, oldest first.
using DatasetResults = std::map<std::string, std::vector<DatasetRecord>>;

struct Format {
  std::string DisplayName;  // empty: none
  std::string Unit;         // empty: none
  bool HideLabel = false;
};
struct Key {
  std::string Name;
  listen::Format Format;
};
struct Section {
  std::string Name;
  std::vector<Key> Keys;
};
struct Layout {
  std::vector<Section> Sections;
  // The key names of all sections, in order.
  std::vector<std::string> DiscreteKeys() const;
  // The Info pane text: per section its underlined name, then one line per
  // key with a value (indented two columns), then a blank line; every part
  // rendered in `base` (whose width wraps long lines).
  Block GenerateString(const DiscreteResults& results, const BoxStyle& base) const;
};
// The fixed layout of the Info pane.
const Layout& DashboardLayout();

struct ScoreItem {
  std::string_view label, key;
};
inline constexpr std::array<ScoreItem, 4> kScoreItems{{
    {"Qel Score", "scores_1m.qel_score"},
    {"Responsiveness", "scores_1m.responsiveness_score"},
    {"Reliability", "scores_1m.reliability_score"},
    {"Speed", "scores_1m.speed_score"},
}};
struct HopRow {
  std::string_view label, lag, latency, jitter, loss;
};
inline constexpr std::array<HopRow, 2> kHopRows{{
    {"Router", "responsiveness_1s.router_lag_avg_us", "responsiveness_1s.router_latency_avg_us",
     "responsiveness_1s.router_jitter_avg_us", "responsiveness_1s.router_packet_loss_pct"},
    {"Internet", "responsiveness_1s.lag_avg_us", "responsiveness_1s.latency_avg_us",
     "responsiveness_1s.jitter_avg_us", "responsiveness_1s.packet_loss_pct"},
}};
struct SpeedType {
  std::string_view label;
  int network_state;
};
inline constexpr std::array<SpeedType, 2> kSpeedTypes{{{"Content", 6}, {"Peak", 7}}};

// The dataset keys the panes read, each once: "scores_1m",
// "responsiveness_1s", "speed_results".
std::vector<std::string> DashboardDatasetNames();

// "dataset.field" split at "."; nullopt unless there are exactly two parts.
std::optional<std::pair<std::string, std::string>> SplitDatasetKey(std::string_view key);
// The field's value when the record is an object and the field a JSON number.
std::optional<double> DatasetFieldFloat(const DatasetRecord& record, std::string_view field);
std::vector<double> DatasetSeries(const std::vector<DatasetRecord>& records, std::string_view field);
std::vector<DatasetRecord> RecordsWithDimension(const std::vector<DatasetRecord>& records,
                                                std::string_view field, double value);
std::vector<double> SeriesForKey(const DatasetResults& results, std::string_view key);
// The record's "timestamp" as Unix milliseconds (fraction dropped).
std::optional<int64_t> RecordTimestamp(const DatasetRecord& record);
// Local date and time of Unix milliseconds: "2026-12-17 21:04:05".
std::string LocalDateTime(int64_t unix_ms);

// Latest, best, average, worst ("—" each for an empty series).
std::array<std::string, 4> StatsCells(const std::vector<double>& series, std::string_view unit,
                                      bool higher_is_better);
// The colour of a score: good from 80, fair from 50, poor below.
Color ScoreColor(double score);

Block ScoresLine(const DatasetResults& results, int right_width);
Block HopTable(const DatasetResults& results);
// "Loading..." until a dataset delivered a record; then the scores strip, a
// blank line and the hop table.
Block LiveHeaderText(const DatasetResults& results, int right_width);

struct TableParts {
  Block header;  // one line
  Block rows;    // one line per row
};
// Columns as wide as their widest cell; first left-aligned, others
// right-aligned; two blanks between; header cells accent and bold.
TableParts RenderTableParts(const std::vector<std::string>& headers,
                            const std::vector<std::vector<std::string>>& rows);
Block RenderTable(const std::vector<std::string>& headers,
                  const std::vector<std::vector<std::string>>& rows);
// The speed results of the shown kinds, newest first, those without time last.
TableParts SpeedTableParts(const DatasetResults& results);

// One discrete value's line(s) (see Layout::GenerateString).
std::string GetStringWithFormat(std::string_view key, std::string_view raw, const Format& format);
// "protocol://address" per entry, ordered by the entries' numeric keys.
std::string FormatPingers(std::string_view raw);
// "Label: value" lines in key order; nested objects indented two blanks.
std::string PrettyPrintMap(const Value::Object& map);
// mac_address → "Mac Address"; the part after the last "." only.
std::string PrettifyKey(std::string_view key);
std::string AnyToStringWithFormat(const Value& value, const Format& format);
std::string FormatValue(const Format& format, double value);
// A value in its default text form (numbers as floating point, "<nil>" for
// null, lists in brackets).
std::string DefaultText(const Value& value);

}  // namespace qel::listen
