// The dashboard's pane texts and value formatting, from retained poll data.
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "cli/listen/polls.h"
#include "cli/listen/panes/styles.h"
#include "cli/listen/panes/texts.h"
#include "foundation/json/parse.h"

namespace qel::listen {
namespace {

// The text must be valid JSON, because the parse result is dereferenced without a check.
DatasetRecord Rec(std::string_view json) { return {*json::Parse(json)}; }

// Keeps the order given. The pane code under test reads the last record as the newest, so order
// matters in every series below.
std::vector<DatasetRecord> Recs(std::initializer_list<std::string_view> jsons) {
  std::vector<DatasetRecord> out;
  for (auto j : jsons) out.push_back(Rec(j));
  return out;
}

// The style of the first cell of the first occurrence of `text` in a block.
std::optional<Style> StyleOf(const Block& block, std::string_view text) {
  const std::string plain = block.Plain();
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i <= plain.size(); ++i) {
    // The extra pass at i == plain.size() stores the last line, which has no newline after it.
    if (i == plain.size() || plain[i] == '\n') {
      lines.push_back(plain.substr(start, i - start));
      start = i + 1;
    }
  }
  for (size_t y = 0; y < lines.size(); ++y) {
    size_t at = lines[y].find(text);
    if (at == std::string::npos) continue;
    // find counts bytes while block.lines is indexed by screen cell, so the prefix is measured as
    // width. A "╭" before the text is three bytes but one cell; using the byte offset would read
    // the wrong cell's style.
    int col = TextWidth(std::string_view(lines[y]).substr(0, at));
    return block.lines[y][static_cast<size_t>(col)].style;
  }
  // No match gives an empty optional, so callers that are unsure assert on it before they
  // dereference.
  return std::nullopt;
}

class ListenTextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SpeedRowsNewestFirstUntimedLast expects wall-clock strings in UTC. Without the fixed zone
    // they would shift with the machine's own; tzset makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(ListenTextsTest, FormatsValuesByUnit) {
  struct Case {
    std::string unit;
    double value;
    std::string want;
  } cases[] = {
      {"ms", 12345, "12.35 ms"},      {"ms", 1500, "1.50 ms"},        {"kbps", 12345, "12345.00 kbps"},
      {"mbps", 12345, "12.3 Mbps"},   {"mbps", 250000, "250.0 Mbps"}, {"percent", 12345, "12345.00%"},
      {"", 12345, "12345.00"},        {"MS", 12345, "12345.00"},      {"", 87.5, "87.50"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatValue({.Unit = c.unit}, c.value), c.want) << c.unit << " " << c.value;
}

// A null on its own becomes empty text, but inside a list it prints as <nil>. A number with no
// unit gets two decimals only outside a list: 3 gives "3.00", while the 1 in the list stays "1".
TEST_F(ListenTextsTest, DecodedValuesBecomeText) {
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {"null", ""}, {"true", "true"}, {"\"eth0\"", "eth0"}, {"3", "3.00"}, {"[1,\"a\",null]", "[1 a <nil>]"},
  };
  for (const Case& c : cases) EXPECT_EQ(AnyToStringWithFormat(*json::Parse(c.json), {}), c.want) << c.json;
}

// The part before the dot is dropped, and each underscore becomes one blank, so "a__b" keeps two.
TEST_F(ListenTextsTest, PrettifiesKeys) {
  EXPECT_EQ(PrettifyKey("mac_address"), "Mac Address");
  EXPECT_EQ(PrettifyKey("public_ip"), "Public Ip");
  EXPECT_EQ(PrettifyKey("geo.country_code"), "Country Code");
  EXPECT_EQ(PrettifyKey("a__b"), "A  B");
  EXPECT_EQ(PrettifyKey(""), "");
}

// Keys sort at every level and each level indents by two blanks. Numbers take their shortest form
// here rather than two decimals, with an exponent for very large or small ones: 123456 stays
// whole, 1234567 becomes 1.234567e+06.
TEST_F(ListenTextsTest, ListsObjectsSortedWithNestedIndent) {
  auto v = json::Parse(
      R"({"zeta":null,"city":"Oslo","loc":{"lon":10.75,"lat":59.9,"deep":{"x":true}},"big":1234567,"tiny":0.00001,"n":123456,"list":[1,2]})");
  EXPECT_EQ(PrettyPrintMap(v->AsObject()),
            "Big: 1.234567e+06\nCity: Oslo\nList: [1 2]\nLoc:\n  Deep:\n    X: true\n  Lat: 59.9\n  Lon: 10.75\n"
            "N: 123456\nTiny: 1e-05\nZeta: <nil>");
}

// Keys compare as numbers, giving 1, 2, 10, where text order would put 10 before 2. A key that is
// no number, such as "x", sorts ahead of 1. JSON that is malformed or not an object gives empty
// text.
TEST_F(ListenTextsTest, PingersInNumericKeyOrder) {
  EXPECT_EQ(FormatPingers(R"({"10":{"address":"c","protocol":"https"},"2":{"address":"b","protocol":"dns"},)"
                          R"("1":{"address":"a","protocol":"icmp","extra":1}})"),
            "icmp://a\ndns://b\nhttps://c");
  EXPECT_EQ(FormatPingers(R"({"x":{"address":"z","protocol":"icmp"},"1":{"address":"a","protocol":"dns"}})"),
            "icmp://z\ndns://a");
  EXPECT_EQ(FormatPingers("[1,2]"), "");
  EXPECT_EQ(FormatPingers("{"), "");
}

TEST_F(ListenTextsTest, OneDiscreteValuePerFormat) {
  const Layout& layout = DashboardLayout();
  EXPECT_EQ(GetStringWithFormat("public_ip", "\"203.0.113.9\"", {.DisplayName = "Public IP"}), "Public IP: 203.0.113.9");
  EXPECT_EQ(GetStringWithFormat("internet_connection_status", "\"connected\"", {.HideLabel = true}), "connected");
  EXPECT_EQ(GetStringWithFormat("network_interface", R"({"name":"eth0","mac_address":"aa"})", {}),
            "Mac Address: aa\nName: eth0");
  // A value that doesn't parse yields empty text instead of an error.
  EXPECT_EQ(GetStringWithFormat("public_ip", "{broken", {}), "");
  // This order also fixes the order of the key parameters in the path that RequestPaths checks.
  EXPECT_EQ(layout.DiscreteKeys(),
            (std::vector<std::string>{"network_interface", "first_hop_connection_status", "internet_connection_status",
                                      "internet_pinger", "public_ip", "geoip"}));
}

TEST_F(ListenTextsTest, InfoPaneSectionsSkipMissingKeys) {
  DiscreteResults results{{"internet_connection_status", "\"connected\""}, {"public_ip", "\"203.0.113.9\""}};
  BoxStyle base;
  base.width = 30;
  Block info = DashboardLayout().GenerateString(results, base);
  std::string plain = info.Plain();
  // Trailing blanks pad each line to the width; compare without them.
  std::string squeezed;
  for (const Line& l : info.lines) {
    std::string line = Block{{l}}.Plain();
    // On an all-blank line find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole
    // line is erased as intended.
    line.erase(line.find_last_not_of(' ') + 1);
    squeezed += line + "\n";
  }
  // A section keeps its title when none of its keys has a value, as Router and Pingers show; only
  // the value lines are left out.
  EXPECT_EQ(squeezed, "Network\n\nRouter\n\nInternet\n  connected\n\nPingers\n\nGeoIP\n  Public IP: 203.0.113.9\n\n");
  EXPECT_TRUE(StyleOf(info, "Network")->underline);
  // Text lines fill the width; the blank lines between sections are empty.
  for (const Line& l : info.lines) EXPECT_TRUE(l.empty() || l.size() == 30u) << l.size();
}

// Of five records only the first and last hold a numeric lag_avg_us; a missing field, a string and
// a non-object record are passed over, not counted as zero. The key must be exactly dataset.field,
// so no dot, two dots or an absent dataset gives an empty series.
TEST_F(ListenTextsTest, SeriesSkipMissingAndNonNumericFields) {
  DatasetResults results{{"responsiveness_1s", Recs({R"({"lag_avg_us":1500})", R"({"latency_avg_us":3})",
                                                    R"({"lag_avg_us":"x"})", "[1]", R"({"lag_avg_us":2500.5})"})}};
  EXPECT_EQ(SeriesForKey(results, "responsiveness_1s.lag_avg_us"), (std::vector<double>{1500, 2500.5}));
  EXPECT_TRUE(SeriesForKey(results, "responsiveness_1s").empty());
  EXPECT_TRUE(SeriesForKey(results, "a.b.c").empty());
  EXPECT_TRUE(SeriesForKey(results, "scores_1m.qel_score").empty());
  EXPECT_EQ(DashboardDatasetNames(), (std::vector<std::string>{"scores_1m", "responsiveness_1s", "speed_results"}));
}

// Cells run latest, best, average, worst. For 2000, 1000, 6000 the latest is 6000 and the average
// 9000 / 3 = 3000. The flag says that higher is better, which swaps best and worst.
TEST_F(ListenTextsTest, StatsCellsOfEmptyAndFilledSeries) {
  EXPECT_EQ(StatsCells({}, "ms", false), (std::array<std::string, 4>{"—", "—", "—", "—"}));
  EXPECT_EQ(StatsCells({2000, 1000, 6000}, "ms", false),
            (std::array<std::string, 4>{"6.00 ms", "1.00 ms", "3.00 ms", "6.00 ms"}));
  EXPECT_EQ(StatsCells({2000, 1000, 6000}, "ms", true),
            (std::array<std::string, 4>{"6.00 ms", "6.00 ms", "3.00 ms", "1.00 ms"}));
}

// 79.996 prints as "80.00" yet gets the fair colour, since the 80 threshold is tested before
// rounding. Both thresholds, 80 and 50, belong to the better band.
TEST_F(ListenTextsTest, ScoresColouredOnUnroundedValue) {
  struct Case {
    double score;
    std::string text;
    Color color;
  } cases[] = {{80, "80.00", kGoodColor}, {79.996, "80.00", kFairColor}, {49.99, "49.99", kPoorColor}, {50, "50.00", kFairColor}};
  for (const Case& c : cases) {
    // An older score of 1 comes first, so the expected text appears only if the newest record is
    // the one shown.
    DatasetResults results{{"scores_1m", Recs({R"({"qel_score":1})"})}};
    results["scores_1m"].push_back({Value::Object{{"qel_score", Value(c.score)}}});
    Block strip = ScoresLine(results, 73);
    auto style = StyleOf(strip, c.text);
    ASSERT_TRUE(style) << strip.Plain();
    EXPECT_EQ(style->fg, c.color) << c.score;
    EXPECT_TRUE(style->bold);
    EXPECT_EQ(strip.Width(), 73);
  }
  // No scores yet: a bold, uncoloured dash in every cell.
  DatasetResults none{{"responsiveness_1s", Recs({"{}"})}};
  Block strip = ScoresLine(none, 73);
  auto style = StyleOf(strip, "—");
  ASSERT_TRUE(style);
  EXPECT_FALSE(style->fg.IsSet());
  EXPECT_TRUE(style->bold);
  std::string plain = strip.Plain();
  size_t dashes = 0;
  // Stepping one byte lands inside the three-byte dash, where no match can start, so each dash
  // counts once.
  for (size_t at = plain.find("—"); at != std::string::npos; at = plain.find("—", at + 1)) ++dashes;
  EXPECT_EQ(dashes, 4u);
  EXPECT_NE(plain.find("Qel Score"), std::string::npos);
  EXPECT_NE(plain.find("╭"), std::string::npos);
}

// The second record has no lag, so the lag average is (1500 + 500) / 2 = 1000, or 1.00 ms, over
// two values instead of three. Loss averages all three records: (0 + 10 + 5) / 3 = 5%. Latency is
// the last value, 30000, not the mean of 20000.
TEST_F(ListenTextsTest, HopTableShowsLatestLagAndAverageLoss) {
  DatasetResults results{{"responsiveness_1s",
                          Recs({R"({"lag_avg_us":1500,"latency_avg_us":10000,"jitter_avg_us":100,"packet_loss_pct":0})",
                                R"({"latency_avg_us":20000,"jitter_avg_us":300,"packet_loss_pct":10})",
                                R"({"lag_avg_us":500,"latency_avg_us":30000,"jitter_avg_us":200,"packet_loss_pct":5})"})}};
  std::string plain = HopTable(results).Plain();
  EXPECT_EQ(plain,
            "Hop           Lag   Latency   Jitter   Loss     Best      Avg    Worst\n"
            "Router          —         —        —      —        —        —        —\n"
            "Internet  0.50 ms  30.00 ms  0.20 ms  5.00%  0.50 ms  1.00 ms  1.50 ms")
      << plain;
}

// A column is as wide as its widest cell, header included, with two blanks between columns. Here
// that is 3 + 2 + 11 cells, and the empty first cell is still padded so that "22" stays
// right-aligned.
TEST_F(ListenTextsTest, TablesAlignFirstColumnLeftOthersRight) {
  Block t = RenderTable({"A", "Long header"}, {{"xyz", "1"}, {"", "22"}});
  EXPECT_EQ(t.Plain(), "A    Long header\nxyz            1\n              22");
  EXPECT_TRUE(StyleOf(t, "Long")->bold);
  EXPECT_EQ(StyleOf(t, "Long")->fg, kAccentColor);
  EXPECT_FALSE(StyleOf(t, "xyz")->bold);
}

TEST_F(ListenTextsTest, SpeedRowsNewestFirstUntimedLast) {
  DatasetResults results{
      {"speed_results",
       Recs({R"({"network_state":6,"timestamp":1700000000000,"download_kbps":250000,"upload_kbps":1000})",
             R"({"network_state":5,"timestamp":1700000500000,"download_kbps":1})",
             R"({"network_state":7,"timestamp":1700000100000.9,"download_kbps":90000})",
             R"({"network_state":6,"download_kbps":1,"upload_kbps":2})",
             R"({"network_state":6,"timestamp":1700000200000,"upload_kbps":5000})"})}};
  TableParts parts = SpeedTableParts(results);
  // Header and rows come as separate blocks but share column widths, so the header's gaps depend
  // on the widest row cells, such as "250.0 Mbps".
  EXPECT_EQ(parts.header.Plain(), "Time                   Download    Upload     Type");
  EXPECT_EQ(parts.rows.Plain(),
            "2023-11-14 22:16:40           —  5.0 Mbps  Content\n"
            "2023-11-14 22:15:00   90.0 Mbps         —     Peak\n"
            "2023-11-14 22:13:20  250.0 Mbps  1.0 Mbps  Content\n"
            "—                      0.0 Mbps  0.0 Mbps  Content");
  TableParts empty = SpeedTableParts({});
  // With no results there is still one row of dashes, spaced to the header's widths.
  EXPECT_EQ(empty.rows.Plain(), "—            —       —     —");
}

// One dataset with a record is enough to leave "Loading..."; the hop table then appears even
// though it has no data yet.
TEST_F(ListenTextsTest, LiveHeaderWaitsForTheFirstRecord) {
  EXPECT_EQ(LiveHeaderText({}, 73).Plain(), "Loading...");
  Block live = LiveHeaderText({{"scores_1m", Recs({R"({"qel_score":91})"})}}, 73);
  EXPECT_NE(live.Plain().find("91.00"), std::string::npos);
  EXPECT_NE(live.Plain().find("Hop"), std::string::npos);
}

TEST_F(ListenTextsTest, RequestPaths) {
  EXPECT_EQ(DiscretePath(DashboardLayout()),
            "/api/v3/discrete?key=network_interface&key=first_hop_connection_status&key=internet_connection_status&"
            "key=internet_pinger&key=public_ip&key=geoip");
  EXPECT_EQ(DatasetPath("scores_1m", "cli-listen-ab"), "/api/v2/datasets/scores_1m.json?id=cli-listen-ab");
  const std::string& id = ListenClientID();
  EXPECT_EQ(id.rfind("cli-listen-", 0), 0u);
  // The prefix "cli-listen-" is 11 characters long. What follows is 1 to 16 lowercase hex digits
  // without leading zeros, which fits a 64-bit number.
  const std::string hex = id.substr(11);
  EXPECT_GE(hex.size(), 1u);
  EXPECT_LE(hex.size(), 16u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(hex == "0" || hex[0] != '0');
  // The same object must come back on each call: the dataset API tracks what a reader has already
  // received by this id, so a changing id would fetch old records again.
  EXPECT_EQ(&ListenClientID(), &id);
}

}  // namespace
}  // namespace qel::listen
