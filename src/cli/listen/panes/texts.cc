/*
 * Turns kept poll results into the text blocks of the panes. Discrete values stay raw JSON until
 * they are drawn, then become labelled lines following a Layout. Dataset records are narrowed to
 * number series by "dataset.field" keys, reduced to statistics and laid out as a score strip and
 * tables. Both paths meet in FormatValue, which applies units. Absent data shows as a dash, a
 * skipped line or empty text, so callers have no error to handle.
 */
#include "cli/listen/panes/texts.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "cli/listen/panes/styles.h"
#include "foundation/json/parse.h"
#include "foundation/log/log.h"
#include "foundation/text/format.h"

namespace qel::listen {
namespace {

constexpr std::string_view kDash = "—";

// Knows two precisions only: 1 gives one decimal, any other argument gives two.
std::string Fixed(double v, int decimals) { return text::Sprintf(decimals == 1 ? "%.1f" : "%.2f", v); }

// Indents the lines after the first; the caller supplies the first line's blanks. Applied once per
// nesting level, so the blanks add up with depth.
std::string Indent(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

}  // namespace

std::vector<std::string> Layout::DiscreteKeys() const {
  std::vector<std::string> keys;
  for (const Section& s : Sections) {
    for (const Key& k : s.Keys) keys.push_back(k.Name);
  }
  return keys;
}

// Walks the layout, not the results: a section's heading appears even when none of its keys has a
// value, and a result whose key is not in the layout is not shown.
Block Layout::GenerateString(const DiscreteResults& results, const BoxStyle& base) const {
  std::vector<Block> parts;
  for (const Section& section : Sections) {
    BoxStyle heading = base;
    heading.base.underline = true;
    parts.push_back(Render(section.Name, heading));
    for (const Key& key : section.Keys) {
      auto it = results.find(key.Name);
      if (it == results.end()) continue;
      BoxStyle line = base;
      line.pad_left += 2;
      // Clamped because a base narrower than two columns would otherwise give a negative width.
      if (line.width) line.width = std::max(*line.width - 2, 0);  // the padding lies inside the width
      parts.push_back(Render(GetStringWithFormat(key.Name, it->second, key.Format), line));
    }
    parts.push_back(Block{{Line{}}});  // a blank line between sections
  }
  return JoinVertical(parts);
}

// Built on the first call and kept for the life of the program, so the reference stays valid; the
// language makes that first initialisation thread-safe.
const Layout& DashboardLayout() {
  static const Layout layout{{
      {"Network", {{"network_interface", {}}}},
      {"Router", {{"first_hop_connection_status", {.HideLabel = true}}}},
      {"Internet", {{"internet_connection_status", {.HideLabel = true}}}},
      {"Pingers", {{"internet_pinger", {}}}},
      {"GeoIP", {{"public_ip", {.DisplayName = "Public IP"}}, {"geoip", {}}}},
  }};
  return layout;
}

// Derived from the score and hop tables, so a row added there brings its dataset along. The four
// score keys all split to "scores_1m", which is added once, in first-seen order.
std::vector<std::string> DashboardDatasetNames() {
  std::vector<std::string> names;
  auto add = [&](std::string_view key) {
    auto split = SplitDatasetKey(key);
    if (!split) return;
    if (std::find(names.begin(), names.end(), split->first) == names.end()) names.push_back(split->first);
  };
  for (const ScoreItem& s : kScoreItems) add(s.key);
  for (const HopRow& h : kHopRows) {
    for (std::string_view k : {h.lag, h.latency, h.jitter, h.loss}) add(k);
  }
  // SpeedTableParts looks this dataset up by name, not through a dotted key, so the tables above
  // cannot supply it.
  if (std::find(names.begin(), names.end(), "speed_results") == names.end()) names.push_back("speed_results");
  return names;
}

// "scores_1m.speed_score" gives {"scores_1m", "speed_score"}; "a" and "a.b.c" give nullopt. A part
// may be empty, as in ".x".
std::optional<std::pair<std::string, std::string>> SplitDatasetKey(std::string_view key) {
  const size_t dot = key.find('.');
  if (dot == std::string_view::npos || key.find('.', dot + 1) != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(key.substr(0, dot)), std::string(key.substr(dot + 1))};
}

// Returning nullopt for a missing or non-numeric field keeps "no value" distinct from a real 0.
std::optional<double> DatasetFieldFloat(const DatasetRecord& record, std::string_view field) {
  if (!record.Data.IsObject()) return std::nullopt;
  const Value::Object& obj = record.Data.AsObject();
  auto it = obj.find(field);
  if (it == obj.end() || !it->second.IsNumber()) return std::nullopt;
  return it->second.NumberAsDouble();
}

// Records without the field are skipped, so the series can be shorter than the records and its
// indexes need not match theirs. Order is kept, which is why back() is the latest value.
std::vector<double> DatasetSeries(const std::vector<DatasetRecord>& records, std::string_view field) {
  std::vector<double> out;
  out.reserve(records.size());
  for (const DatasetRecord& r : records) {
    if (auto v = DatasetFieldFloat(r, field)) out.push_back(*v);
  }
  return out;
}

std::vector<DatasetRecord> RecordsWithDimension(const std::vector<DatasetRecord>& records,
                                                std::string_view field, double value) {
  std::vector<DatasetRecord> out;
  for (const DatasetRecord& r : records) {
    // Exact comparison suits the small whole-number codes passed here, which a double holds
    // exactly. A record without the field never matches.
    if (auto v = DatasetFieldFloat(r, field); v && *v == value) out.push_back(r);
  }
  return out;
}

// A malformed key, an unknown dataset and a dataset without numbers in the field all give an empty
// series, which callers show as a dash.
std::vector<double> SeriesForKey(const DatasetResults& results, std::string_view key) {
  auto split = SplitDatasetKey(key);
  if (!split) return {};
  auto it = results.find(split->first);
  if (it == results.end()) return {};
  return DatasetSeries(it->second, split->second);
}

std::optional<int64_t> RecordTimestamp(const DatasetRecord& record) {
  auto v = DatasetFieldFloat(record, "timestamp");
  // Casting a double outside int64_t's range is undefined, so the bound sits just under its
  // maximum of about 9.22e18. NaN and infinities are refused first.
  if (!v || !std::isfinite(*v) || std::fabs(*v) > 9.2e18) return std::nullopt;
  return static_cast<int64_t>(std::trunc(*v));
}

std::string LocalDateTime(int64_t unix_ms) {
  // Floor division, so instants before 1970 keep their second.
  int64_t secs = unix_ms / 1000;
  // Division truncates toward zero: -1500 / 1000 is -1 with remainder -500, so one more is taken
  // off to reach -2.
  if (unix_ms % 1000 < 0) --secs;
  const time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  // The reentrant form fills the caller's own struct, so threads do not share a buffer. It fails
  // when the year does not fit, and a dash stands in.
  if (localtime_r(&t, &tm) == nullptr) return std::string(kDash);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::array<std::string, 4> StatsCells(const std::vector<double>& series, std::string_view unit,
                                      bool higher_is_better) {
  // Guards back(), the two iterators and the division by the size below, none of which is valid
  // for an empty series.
  if (series.empty()) return {std::string(kDash), std::string(kDash), std::string(kDash), std::string(kDash)};
  const auto [lo, hi] = std::minmax_element(series.begin(), series.end());
  double sum = 0;
  for (double v : series) sum += v;
  const Format format{.Unit = std::string(unit)};
  const double best = higher_is_better ? *hi : *lo;
  const double worst = higher_is_better ? *lo : *hi;
  return {FormatValue(format, series.back()), FormatValue(format, best),
          FormatValue(format, sum / static_cast<double>(series.size())), FormatValue(format, worst)};
}

Color ScoreColor(double score) {
  if (score >= 80) return kGoodColor;
  if (score >= 50) return kFairColor;
  return kPoorColor;
}

Block ScoresLine(const DatasetResults& results, int right_width) {
  // The floor of one column per score keeps cell_width at 1 or more on a narrow pane. A right
  // width of 46 gives inner 42 and cells of 42 / 4 = 10, leaving two columns over.
  const int inner = std::max(right_width - 4, static_cast<int>(kScoreItems.size()));
  const int cell_width = inner / static_cast<int>(kScoreItems.size());
  std::vector<Block> cells;
  for (const ScoreItem& item : kScoreItems) {
    std::vector<double> series = SeriesForKey(results, item.key);
    Style value_style{.bold = true};
    std::string value(kDash);
    if (!series.empty()) {
      // The latest score is shown, with an empty format and so no unit; the colour is taken from
      // the same number.
      value = AnyToStringWithFormat(Value(series.back()), {});
      value_style.fg = ScoreColor(series.back());
    }
    Block cell = JoinVertical({Text(item.label, AccentStyle(true)), Text(value, value_style)});
    BoxStyle box;
    box.width = cell_width;
    cells.push_back(Render(std::move(cell), box));
  }
  // The accent border is fixed here and does not follow the pane focus.
  BoxStyle frame = PaneStyle(true);
  frame.width = inner;
  return Render(JoinHorizontal(cells), frame);
}

Block HopTable(const DatasetResults& results) {
  std::vector<std::vector<std::string>> rows;
  for (const HopRow& hop : kHopRows) {
    auto lag = StatsCells(SeriesForKey(results, hop.lag), "ms", false);
    auto latency = StatsCells(SeriesForKey(results, hop.latency), "ms", false);
    auto jitter = StatsCells(SeriesForKey(results, hop.jitter), "ms", false);
    auto loss = StatsCells(SeriesForKey(results, hop.loss), "percent", false);
    // Lag, latency and jitter show their latest value (index 0), but loss shows its average (index
    // 2). Best, Avg and Worst all describe lag.
    rows.push_back({std::string(hop.label), lag[0], latency[0], jitter[0], loss[2], lag[1], lag[2], lag[3]});
  }
  return RenderTable({"Hop", "Lag", "Latency", "Jitter", "Loss", "Best", "Avg", "Worst"}, rows);
}

Block LiveHeaderText(const DatasetResults& results, int right_width) {
  // An empty map means no records yet. Only the scores strip uses the width; the hop table takes
  // the width its cells need.
  if (results.empty()) return Text("Loading...");
  return JoinVertical({ScoresLine(results, right_width), Block{{Line{}}}, HopTable(results)});
}

// Header and rows are measured together but returned apart, so the rows can scroll on their own
// and still line up with the header.
TableParts RenderTableParts(const std::vector<std::string>& headers,
                            const std::vector<std::vector<std::string>>& rows) {
  std::vector<int> widths(headers.size(), 0);
  for (size_t c = 0; c < headers.size(); ++c) widths[c] = TextWidth(headers[c]);
  for (const auto& row : rows) {
    // Cells beyond the last header are ignored; a row that is too short is filled with blanks in
    // the line builder.
    for (size_t c = 0; c < row.size() && c < widths.size(); ++c) widths[c] = std::max(widths[c], TextWidth(row[c]));
  }
  auto line = [&](const std::vector<std::string>& cells, const Style& style) {
    Line out;
    for (size_t c = 0; c < widths.size(); ++c) {
      const std::string cell = c < cells.size() ? cells[c] : std::string();
      Block text = Text(cell, style);
      Line& t = text.lines.front();
      // The result is unsigned, so a cell must not hold more entries than its column width; the
      // measuring pass above provides for that. Only a cell's first line is used.
      const size_t pad = static_cast<size_t>(widths[c] - static_cast<int>(t.size()));
      if (c) out.insert(out.end(), 2, Cell{});
      if (c == 0) {
        out.insert(out.end(), t.begin(), t.end());
        out.insert(out.end(), pad, Cell{});
      } else {
        out.insert(out.end(), pad, Cell{});
        out.insert(out.end(), t.begin(), t.end());
      }
    }
    return out;
  };
  TableParts parts;
  parts.header.lines.push_back(line(headers, AccentStyle(true)));
  for (const auto& row : rows) parts.rows.lines.push_back(line(row, {}));
  return parts;
}

Block RenderTable(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  TableParts parts = RenderTableParts(headers, rows);
  return JoinVertical({parts.header, parts.rows});
}

TableParts SpeedTableParts(const DatasetResults& results) {
  struct Row {
    std::string type;
    std::optional<int64_t> time;
    std::optional<double> download, upload;
  };
  std::vector<Row> rows;
  if (auto it = results.find("speed_results"); it != results.end()) {
    for (const SpeedType& type : kSpeedTypes) {
      // Rows are gathered kind by kind, and records with a network_state outside kSpeedTypes are
      // left out. A record without a time or a speed still gets a row, with dashes in those
      // columns.
      for (const DatasetRecord& r : RecordsWithDimension(it->second, "network_state", type.network_state)) {
        rows.push_back({std::string(type.label), RecordTimestamp(r), DatasetFieldFloat(r, "download_kbps"),
                        DatasetFieldFloat(r, "upload_kbps")});
      }
    }
  }
  // Two rows without a time, or with the same time, compare equal, and the stable sort keeps them
  // in gathering order: Content before Peak, then as stored.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.time.has_value() != b.time.has_value()) return a.time.has_value();
    return a.time && *a.time > *b.time;
  });
  // The fields are in kbps and FormatValue divides by 1000 for this unit: 250000 becomes "250.0
  // Mbps".
  const Format mbps{.Unit = "mbps"};
  std::vector<std::vector<std::string>> cells;
  for (const Row& r : rows) {
    cells.push_back({r.time ? LocalDateTime(*r.time) : std::string(kDash),
                     r.download ? FormatValue(mbps, *r.download) : std::string(kDash),
                     r.upload ? FormatValue(mbps, *r.upload) : std::string(kDash), r.type});
  }
  // Keeps the table at one row or more, so the pane shows dashes instead of nothing.
  if (cells.empty()) cells.push_back({std::string(kDash), std::string(kDash), std::string(kDash), std::string(kDash)});
  return RenderTableParts({"Time", "Download", "Upload", "Type"}, cells);
}

std::string GetStringWithFormat(std::string_view key, std::string_view raw, const Format& format) {
  // Pingers have their own line format, without a label, and must branch off before the general
  // object case below.
  if (key == "internet_pinger") return FormatPingers(raw);
  const std::string label = format.DisplayName.empty() ? PrettifyKey(key) : format.DisplayName;
  const std::string prefix = format.HideLabel ? std::string() : label + ": ";
  auto value = json::Parse(raw);
  // Text that does not parse is logged and yields an empty string, without even the label.
  if (!value) {
    log::Error("error converting raw message to string", {{"error", value.error()}});
    return "";
  }
  // An object brings its own labels, so the prefix and the format's unit are dropped. A null does
  // keep the prefix, followed by nothing.
  if (value->IsObject()) return PrettyPrintMap(value->AsObject());
  return prefix + AnyToStringWithFormat(*value, format);
}

std::string FormatPingers(std::string_view raw) {
  auto value = json::Parse(raw);
  // Valid JSON of the wrong type is turned into an error here so that it shares the logging path
  // below. Null passes and yields no lines.
  if (value && !value->IsObject() && !value->IsNull()) {
    value = Unexpected(Error("json: cannot unmarshal " + DefaultText(*value) + " into Go value of type map"));
  }
  if (!value) {
    log::Error("error unmarshaling pingers", {{"error", value.error()}});
    return "";
  }
  if (value->IsNull()) return "";
  std::vector<std::pair<int64_t, std::string>> lines;
  for (const auto& [k, entry] : value->AsObject()) {
    char* end = nullptr;
    long long n = std::strtoll(k.c_str(), &end, 10);
    // The whole key must be digits that strtoll consumed: "12a" stops early and sorts as 0. The
    // empty check is needed because an empty key also leaves end at the terminator.
    const bool numeric = !k.empty() && end && *end == '\0';
    auto member = [&](std::string_view name) -> std::string {
      // A missing or non-string member becomes empty text, so a malformed entry still takes up a
      // line.
      if (!entry.IsObject()) return "";
      auto it = entry.AsObject().find(name);
      return it != entry.AsObject().end() && it->second.IsString() ? it->second.AsString() : "";
    };
    lines.emplace_back(numeric ? n : 0, member("protocol") + "://" + member("address"));
  }
  // The map iterates in byte order, which puts "10" before "2"; sorting by number corrects that.
  // Equal numbers, including the keys counted as 0, stay in byte order.
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i].second;
  }
  return out;
}

// Recurses into nested objects: {"wan": {"isp": "x"}} gives "Wan:" and, on the next line, "  Isp:
// x". Other values, arrays included, go through DefaultText without any unit.
std::string PrettyPrintMap(const Value::Object& map) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : map) {  // Value::Object is in byte order
    if (!first) out += '\n';
    first = false;
    if (value.IsObject()) {
      out += PrettifyKey(name) + ":\n  " + Indent(PrettyPrintMap(value.AsObject()));
    } else {
      out += PrettifyKey(name) + ": " + DefaultText(value);
    }
  }
  return out;
}

std::string PrettifyKey(std::string_view key) {
  if (size_t dot = key.rfind('.'); dot != std::string_view::npos) key = key.substr(dot + 1);
  std::string out;
  size_t start = 0;
  bool first = true;
  // The bound is inclusive so that a trailing underscore yields a final empty part: "a_" becomes
  // "A ". It also lets an empty key pass once and return empty text.
  while (start <= key.size()) {
    size_t end = key.find('_', start);
    if (end == std::string_view::npos) end = key.size();
    std::string part(key.substr(start, end - start));
    // Only an ASCII lower-case first letter changes, whatever the locale; the rest of the word
    // keeps its case.
    if (!part.empty() && part[0] >= 'a' && part[0] <= 'z') part[0] = static_cast<char>(part[0] - 'a' + 'A');
    if (!first) out += ' ';
    out += part;
    first = false;
    start = end + 1;
  }
  return out;
}

// The unit affects numbers only, and whole numbers get decimals too: 5 without a unit reads
// "5.00". Null is empty here, unlike in DefaultText.
std::string AnyToStringWithFormat(const Value& value, const Format& format) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return "";
    case Value::Kind::kBool:
      return value.AsBool() ? "true" : "false";
    case Value::Kind::kString:
      return value.AsString();
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kDouble:
      // Decoded JSON numbers are floating point.
      return FormatValue(format, value.NumberAsDouble());
    default:
      return DefaultText(value);
  }
}

// The unit names the output, not the input: "ms" takes microseconds (12500 gives "12.50 ms") and
// "mbps" takes kbps, while "kbps" and "percent" are not scaled. An unknown or empty unit gives the
// bare number with two decimals.
std::string FormatValue(const Format& format, double value) {
  if (format.Unit == "ms") return Fixed(value / 1000, 2) + " ms";
  if (format.Unit == "kbps") return Fixed(value, 2) + " kbps";
  if (format.Unit == "mbps") return Fixed(value / 1000, 1) + " Mbps";
  if (format.Unit == "percent") return Fixed(value, 2) + "%";
  return Fixed(value, 2);
}

// Recurses through containers and separates elements with blanks: ["a", "b"] gives "[a b]" and
// {"a": "x"} gives "map[a:x]". Strings are not quoted, so the result is for display and cannot be
// parsed back reliably.
std::string DefaultText(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return "<nil>";
    case Value::Kind::kBool:
      return value.AsBool() ? "true" : "false";
    case Value::Kind::kString:
      return value.AsString();
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kDouble:
      return text::Sprintf("%v", value.NumberAsDouble());
    case Value::Kind::kArray: {
      std::string out = "[";
      bool first = true;
      for (const Value& v : value.AsArray()) {
        if (!first) out += ' ';
        first = false;
        out += DefaultText(v);
      }
      return out + "]";
    }
    case Value::Kind::kObject: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : value.AsObject()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + DefaultText(v);
      }
      return out + "]";
    }
    default:
      return text::Sprintf("%v", value);
  }
}

}  // namespace qel::listen
