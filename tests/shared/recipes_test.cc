// Recipes: the built-in documents, the typed options, comparison, copying and
// the environment binding of options.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/json/decode.h"
#include "foundation/json/encode.h"
#include "shared/config/embedded_recipes.h"
#include "shared/config/recipe.h"

namespace qel::config {
namespace {

// Reads one expected recipe per line and fills in its placeholders with the library's own
// function, so the golden text follows the current settings. A file that cannot be opened gives an
// empty list, which the size check in the calling test reports. QEL_SOURCE_DIR has to be defined
// by the build as a string.
std::vector<std::string> GoldenLines() {
  std::ifstream in(std::string(QEL_SOURCE_DIR) + "/tests/shared/testdata/builtin_recipes.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(ExpandRecipePlaceholders(line));
  return lines;
}

// Records a decoding failure without stopping the caller, which goes on with whatever the
// collector holds by then. A fatal assertion is not possible here because the function returns a
// value.
Collector DecodeCollector(std::string_view json) {
  Collector c;
  auto status = json::Unmarshal(json, c);
  EXPECT_TRUE(status) << json << ": " << status.error().Message();
  return c;
}

// Folds a failure into the returned text behind "error: ", so a table can keep good output and
// refusals in one column.
std::string Encode(const Collector& c) {
  auto text = json::Marshal(c);
  return text ? *text : "error: " + text.error().Message();
}

// The golden file holds each built-in recipe as the JSON writer writes it
// after decoding, in key order. The embedded documents themselves are kept in
// the readable form the recipes are published in (members the records do not
// declare, such as "hidden", and the geoip options are dropped on decoding),
// so the comparison is with the decoded-and-encoded form.
TEST(EmbeddedRecipes, DecodeAndEncodeToTheWriterForm) {
  auto recipes = GetEmbeddedRecipes();
  ASSERT_TRUE(recipes) << recipes.error().Message();
  const auto golden = GoldenLines();
  ASSERT_EQ(golden.size(), 9u);
  ASSERT_EQ(recipes->size(), 9u);
  // Steps through the golden lines together with the map. The two size checks keep golden[i] in
  // range, and a new recipe needs its golden line at the sorted position and both counts raised.
  size_t i = 0;
  for (const auto& [key, recipe] : *recipes) {
    SCOPED_TRACE(key);
    EXPECT_EQ(recipe.Key, key);
    // The collector name selects the type of the options on decoding, and in the built-in recipes
    // it is the same word as the map key.
    EXPECT_EQ(recipe.Collector.Name, key);
    auto encoded = json::Marshal(recipe);
    ASSERT_TRUE(encoded) << encoded.error().Message();
    EXPECT_EQ(*encoded, golden[i]);
    // The writer form is a fixed point: decoding it and encoding again gives
    // the same bytes.
    Recipe again;
    ASSERT_TRUE(json::Unmarshal(*encoded, again));
    EXPECT_EQ(again, recipe);
    // A failed encoding turns into an empty string here, which cannot equal the encoded text, so
    // it still shows as a mismatch.
    EXPECT_EQ(json::Marshal(again).value_or(""), *encoded);
    ++i;
  }
}

TEST(EmbeddedRecipes, EveryFileIsANamedJsonDocument) {
  std::vector<std::string> paths;
  for (const auto& file : EmbeddedRecipeFiles()) paths.emplace_back(file.path);
  // Order counts as well as content, so adding, renaming or removing a document means editing this
  // list.
  EXPECT_EQ(paths,
            (std::vector<std::string>{
                "recipes/bandwidth.json", "recipes/geoip.json", "recipes/nearby_ap.json",
                "recipes/network.json", "recipes/network_link.json", "recipes/qelring.json",
                "recipes/response.json", "recipes/runtime.json", "recipes/system_telemetry.json"}));
  // Every placeholder has a setting.
  for (const auto& file : EmbeddedRecipeFiles()) {
    // Valid JSON has no two opening braces side by side outside a string, so finding them means a
    // placeholder was left as it was.
    EXPECT_EQ(ExpandRecipePlaceholders(file.data).find("{{"), std::string::npos) << file.path;
  }
}

TEST(EmbeddedRecipes, TypedOptionsHoldTheDocumentValues) {
  auto recipes = GetEmbeddedRecipes();
  ASSERT_TRUE(recipes);
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;

  // std::get throws when the options hold another record, so each of these lines also checks that
  // the collector name chose the right type.
  const auto& bw = std::get<BandwidthCollectorConfig>(recipes->at("bandwidth").Collector.Options);
  EXPECT_EQ(bw.FileSpeedDown.TransferBytes, 10000000);
  EXPECT_EQ(bw.TopSpeedUp.ThreadCount, 4);
  EXPECT_EQ(bw.TopSpeedUp.MaxDuration, Duration(seconds(15)));
  EXPECT_EQ(bw.Web.Timeout, Duration(seconds(20)));
  ASSERT_EQ(bw.Servers.size(), 1u);
  EXPECT_EQ(bw.Servers[0].Partner, "cloudflare");

  const auto& resp = std::get<ResponseCollectorConfig>(recipes->at("response").Collector.Options);
  EXPECT_EQ(resp.FirstHop.DiscoveryTTL, Duration(minutes(5)));
  EXPECT_EQ(resp.FirstHop.Lag.ResendMultiplier, 2.0);
  EXPECT_EQ(resp.Internet.PingerURLs.size(), 8u);
  EXPECT_EQ(resp.Internet.PingerURLs.front(), "h3://8.8.8.8");

  const auto& ring = std::get<QelringCollectorConfig>(recipes->at("qelring").Collector.Options);
  EXPECT_EQ(ring.Lag.PingInterval, Duration(milliseconds(500)));
  EXPECT_EQ(
      std::get<NearbyAPCollectorConfig>(recipes->at("nearby_ap").Collector.Options).PollInterval,
      Duration());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(recipes->at("geoip").Collector.Options));
  EXPECT_TRUE(recipes->at("runtime").Collector.Triggers.empty());
}

TEST(EmbeddedRecipes, LoadReportsBadDocumentsAndKeepsTheLastOfAKey) {
  struct Case {
    std::string document;
    std::string error;
  };
  // The first document is complete JSON, yet its error speaks of an input that ended: the options
  // member is missing, and there is no text to decode the typed record from. The second is really
  // cut short and gives the same message. In the last one "5" is text without a unit, which is
  // refused, although a bare number would be read as nanoseconds.
  const Case cases[] = {
      {R"({"key": "x", "collector": {"name": "response"}})",
       "error unmarshalling recipe yaml: unexpected end of JSON input"},
      {R"({"key": "x", "collector": )",
       "error unmarshalling recipe yaml: unexpected end of JSON input"},
      {R"({"key": 5})",
       "error unmarshalling recipe yaml: json: cannot unmarshal number into Go struct field "
       "Recipe.key of type string"},
      {R"({"key": "x", "collector": {"name": "bandwidth", "options": {"web": {"timeout": true}}}})",
       "error unmarshalling recipe yaml: invalid duration"},
      {R"({"key": "x", "collector": {"name": "qelring", "options": {"measure_duration": "5"}}})",
       "error unmarshalling recipe yaml: time: missing unit in duration \"5\""},
  };
  for (const Case& c : cases) {
    // A good document precedes the bad one, so each case also shows that a single failure gives up
    // the whole load instead of returning the recipes read so far.
    const EmbeddedFile files[] = {{"recipes/a.json", R"({"key": "a"})"},
                                  {"recipes/b.json", c.document}};
    auto recipes = LoadRecipes(files);
    ASSERT_FALSE(recipes) << c.document;
    EXPECT_EQ(recipes.error().Message(), c.error);
  }

  // Lexical order of paths decides which document of a key wins; other files
  // are skipped.
  const EmbeddedFile files[] = {
      {"recipes/b.json", R"({"key": "same", "name": "second"})"},
      {"recipes/a.json", R"({"key": "same", "name": "first"})"},
      {"recipes/README.md", "not json"},
  };
  // The files are passed with b before a. Sorted by path, a is stored first and b then replaces
  // it, which gives "second"; in the order passed, "first" would have won. README.md would fail as
  // JSON, so success shows it was not parsed.
  auto recipes = LoadRecipes(files);
  ASSERT_TRUE(recipes) << recipes.error().Message();
  ASSERT_EQ(recipes->size(), 1u);
  EXPECT_EQ(recipes->at("same").Name, "second");
}

TEST(RecipeCollector, OptionsAreTypedByName) {
  // Options of collectors without a record are dropped, and not written back.
  Collector geoip = DecodeCollector(R"({"name":"geoip","options":{"timeout":"5s"}})");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(geoip.Options));
  EXPECT_EQ(Encode(geoip), R"({"name":"geoip"})");

  // A typed collector needs an options member; null gives a zero record.
  Collector missing;
  auto status = json::Unmarshal(R"({"name":"response"})", missing);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "unexpected end of JSON input");

  // Null still selects the record type, unlike an absent member. The encoder therefore writes each
  // field at its zero value, with durations as "0s" and the unset URL list as null.
  Collector zero = DecodeCollector(R"({"name":"response","options":null})");
  ASSERT_TRUE(std::holds_alternative<ResponseCollectorConfig>(zero.Options));
  EXPECT_EQ(std::get<ResponseCollectorConfig>(zero.Options), ResponseCollectorConfig{});
  EXPECT_EQ(
      Encode(zero),
      R"({"name":"response","options":{"first_hop":{"is_disabled":false,"discovery_ttl":"0s",)"
      R"("discovery_timeout":"0s","lag":{"highwater_window_size":0,"ping_interval":"0s",)"
      R"("ping_timeout":"0s","resend_multiplier":0}},"internet":{"pinger_ttl":"0s",)"
      R"("pinger_urls":null,"enable_icmp":false,"lag":{"highwater_window_size":0,)"
      R"("ping_interval":"0s","ping_timeout":"0s","resend_multiplier":0}}}})");

  // The member's name matches as every other field's does: ignoring case.
  Collector upper = DecodeCollector(R"({"name":"network_link","Options":{"poll_interval":"2s"}})");
  // Whatever case was read, the member is written back in lower case.
  EXPECT_EQ(Encode(upper), R"({"name":"network_link","options":{"poll_interval":"2s"}})");

  // A number is nanoseconds.
  Collector link =
      DecodeCollector(R"({"name":"network_link","options":{"poll_interval":1500000000}})");
  // 1500000000 ns is 1.5 s. Both numbers and text are accepted on input, but the output is text.
  EXPECT_EQ(Encode(link), R"({"name":"network_link","options":{"poll_interval":"1.5s"}})");
}

TEST(RecipeCollector, EncodingRefusesOptionsOfAnotherKind) {
  struct Case {
    std::string name;
    CollectorOptions options;
    std::string result;
  };
  // The options must hold the record that belongs to the name. For bandwidth, response and
  // nearby_ap the empty alternative is refused as well. The message for response says
  // "connectivity", not the collector's own name, so a search for the name will not find it.
  const Case cases[] = {
      {"bandwidth", ResponseCollectorConfig{},
       "error: invalid type for bandwidth collector options"},
      {"bandwidth", std::monostate{}, "error: invalid type for bandwidth collector options"},
      {"response", std::monostate{}, "error: invalid type for connectivity collector options"},
      {"response", QelringCollectorConfig{},
       "error: invalid type for connectivity collector options"},
      {"nearby_ap", std::monostate{}, "error: invalid type for nearby_ap collector options"},
      {"network_link", NearbyAPCollectorConfig{},
       "error: invalid type for network_link collector options"},
      {"qelring", NearbyAPCollectorConfig{}, "error: invalid type for qelring collector options"},
      // Absent qelring options are simply left out.
      {"qelring", std::monostate{}, R"({"name":"qelring"})"},
      // Other collectors never write options.
      {"geoip", BandwidthCollectorConfig{}, R"({"name":"geoip"})"},
  };
  for (const Case& c : cases) {
    // Built member by member because decoding picks the options by name and could not produce
    // these mismatches.
    Collector collector{.Name = c.name, .Triggers = {}, .Options = c.options};
    EXPECT_EQ(Encode(collector), c.result) << c.name;
  }
  // The failure reaches whoever encodes the whole recipe.
  Recipe recipe{.Key = "bandwidth", .Collector = {.Name = "bandwidth"}};
  // The options were left unset, which bandwidth refuses. The text arrives as it was raised, with
  // nothing added at the recipe level; the "error: " in the table above comes from Encode.
  auto text = json::Marshal(recipe);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "invalid type for bandwidth collector options");
}

// Two comparisons with different strictness. TriggersEqual looks at order and at each field tried
// here, including stagger and delay. TriggerChangeType reports just two things, a changed period
// and a changed event list, so triggers can be unequal while no change is reported.
TEST(RecipeCollector, TriggerComparison) {
  const Collector base = DecodeCollector(R"({"name":"x","triggers":[
      {"event":"a","on":["e.one"],"atLeastEvery":"1h","staggerPercent":50},
      {"event":"b","on":["e.two","e.three"]}]})");
  struct Case {
    const char* what;
    std::string triggers;
    bool equal;
    TriggerChangeType change;
  };
  // The reordered case shows that TriggerChangeType pairs triggers by their event name: paired by
  // position, a with its 1h period would meet b, which has none, and the period would count as
  // changed. A trigger with no partner, such as c in the added case, is not reported. Inside "on"
  // the order matters, so e.two and e.three swapped is a change.
  const Case cases[] = {
      {"same",
       R"([{"event":"a","on":["e.one"],"atLeastEvery":"1h","staggerPercent":50},
                  {"event":"b","on":["e.two","e.three"]}])",
       true,
       {}},
      {"reordered",
       R"([{"event":"b","on":["e.two","e.three"]},
                       {"event":"a","on":["e.one"],"atLeastEvery":"1h","staggerPercent":50}])",
       false,
       {}},
      {"stagger only",
       R"([{"event":"a","on":["e.one"],"atLeastEvery":"1h","staggerPercent":10},
                          {"event":"b","on":["e.two","e.three"]}])",
       false,
       {}},
      {"delay only",
       R"([{"event":"a","on":["e.one"],"atLeastEvery":"1h","staggerPercent":50,"delay":"5s"},
                        {"event":"b","on":["e.two","e.three"]}])",
       false,
       {}},
      {"added",
       R"([{"event":"a","on":["e.one"],"atLeastEvery":"1h","staggerPercent":50},
                   {"event":"b","on":["e.two","e.three"]},{"event":"c","atLeastEvery":"1m"}])",
       false,
       {}},
      {"period",
       R"([{"event":"a","on":["e.one"],"atLeastEvery":"2h","staggerPercent":50},
                    {"event":"b","on":["e.two","e.three"]}])",
       false,
       {.AtLeastEveryChanged = true, .OnChanged = false}},
      {"on element",
       R"([{"event":"a","on":["e.one"],"atLeastEvery":"1h","staggerPercent":50},
                        {"event":"b","on":["e.three","e.two"]}])",
       false,
       {.AtLeastEveryChanged = false, .OnChanged = true}},
      {"on length",
       R"([{"event":"a","atLeastEvery":"1h","staggerPercent":50},
                       {"event":"b","on":["e.two","e.three"]}])",
       false,
       {.AtLeastEveryChanged = false, .OnChanged = true}},
  };
  for (const Case& c : cases) {
    const Collector next = DecodeCollector(R"({"name":"x","triggers":)" + c.triggers + "}");
    EXPECT_EQ(next.TriggersEqual(base), c.equal) << c.what;
    EXPECT_EQ(next.TriggerChangeType(base), c.change) << c.what;
  }
  // The last trigger of a name is the one found.
  const Collector dup = DecodeCollector(
      R"({"name":"x","triggers":[{"event":"a","delay":"1s"},{"event":"a","delay":"2s"}]})");
  // Decoding accepts two triggers with one event name. A name that is not there gives a null
  // pointer, so callers have to test the result before using it.
  ASSERT_NE(dup.GetTrigger("a"), nullptr);
  EXPECT_EQ(dup.GetTrigger("a")->Delay, "2s");
  EXPECT_EQ(dup.GetTrigger("zz"), nullptr);
}

TEST(RecipeCollector, OptionsComparisonAndCopies) {
  const Collector a =
      DecodeCollector(R"({"name":"network_link","options":{"poll_interval":"1s"}})");
  // 1000000000 ns is the same duration as "1s", so equality goes by the decoded value and not by
  // how it was written.
  const Collector same =
      DecodeCollector(R"({"name":"network_link","options":{"poll_interval":1000000000}})");
  const Collector other =
      DecodeCollector(R"({"name":"network_link","options":{"poll_interval":"2s"}})");
  const Collector none{.Name = "geoip"};
  EXPECT_TRUE(a.OptionsEqual(same));
  EXPECT_FALSE(a.OptionsEqual(other));
  // Tried in both directions, because the side without options may be either the object or the
  // argument.
  EXPECT_FALSE(a.OptionsEqual(none));
  EXPECT_FALSE(none.OptionsEqual(a));
  // The names differ and the result is still true: OptionsEqual looks at the options alone.
  EXPECT_TRUE(none.OptionsEqual(Collector{.Name = "runtime"}));

  auto recipes = GetEmbeddedRecipes();
  ASSERT_TRUE(recipes);
  const Collector& source = recipes->at("response").Collector;
  // The copy must own its nested lists. If it shared them with the source, the edits below would
  // change the source's first URL and add an entry to its trigger.
  Collector copy = source.Copy();
  std::get<ResponseCollectorConfig>(copy.Options).Internet.PingerURLs[0] = "icmp://192.0.2.1";
  copy.Triggers[0].On.push_back("x.y");
  EXPECT_EQ(std::get<ResponseCollectorConfig>(source.Options).Internet.PingerURLs[0],
            "h3://8.8.8.8");
  // Relies on the built-in response recipe having one entry in its first trigger; the copy has two
  // by now.
  EXPECT_EQ(source.Triggers[0].On.size(), 1u);
  EXPECT_FALSE(copy.OptionsEqual(source));
  EXPECT_FALSE(copy.TriggersEqual(source));
}

TEST(RecipeCollector, EnvironmentBindsOptionFlags) {
  auto recipes = GetEmbeddedRecipes();
  ASSERT_TRUE(recipes);
  struct Case {
    EnvTable env;
    bool file_disabled;
    bool top_disabled;
  };
  // The two file tests follow QEL_BANDWIDTH_DISABLED, while the two top tests follow the plain
  // name DISABLED. "1" and "T" count as true besides "true", and an empty value leaves the flag
  // false instead of being a parse error.
  const Case cases[] = {
      {{{"QEL_BANDWIDTH_DISABLED", "true"}}, true, false},
      {{{"DISABLED", "true"}}, false, true},
      {{{"QEL_BANDWIDTH_DISABLED", "1"}, {"DISABLED", "T"}}, true, true},
      {{{"QEL_BANDWIDTH_DISABLED", ""}}, false, false},
  };
  for (const Case& c : cases) {
    // A new copy for each case, since a flag set by one case would otherwise still be set in the
    // next.
    Collector bw = recipes->at("bandwidth").Collector;
    ASSERT_TRUE(bw.ParseEnvWithOptions({c.env}));
    const auto& options = std::get<BandwidthCollectorConfig>(bw.Options);
    EXPECT_EQ(options.FileSpeedDown.IsDisabled, c.file_disabled);
    EXPECT_EQ(options.FileSpeedUp.IsDisabled, c.file_disabled);
    EXPECT_EQ(options.TopSpeedDown.IsDisabled, c.top_disabled);
    EXPECT_EQ(options.TopSpeedUp.IsDisabled, c.top_disabled);
  }

  Collector resp = recipes->at("response").Collector;
  ASSERT_TRUE(resp.ParseEnvWithOptions(
      {EnvTable{{"QEL_FIRSTHOP_DISABLED", "true"}, {"QEL_INTERNET_ENABLE_ICMP", "True"}}}));
  EXPECT_TRUE(std::get<ResponseCollectorConfig>(resp.Options).FirstHop.IsDisabled);
  EXPECT_TRUE(std::get<ResponseCollectorConfig>(resp.Options).Internet.EnableICMP);

  // A value that does not parse leaves the options as they were, including
  // the fields that did parse.
  Collector bad = recipes->at("bandwidth").Collector;
  auto status = bad.ParseEnvWithOptions(
      {EnvTable{{"QEL_BANDWIDTH_DISABLED", "true"}, {"DISABLED", "maybe"}}});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(),
            "env: parse error on variable \"DISABLED\": strconv.ParseBool: parsing \"maybe\": "
            "invalid syntax");
  // The first variable is valid, so had it been applied at once, the file tests would now be
  // disabled and this comparison would fail. Options change only when the whole set of variables
  // has parsed.
  EXPECT_EQ(bad, recipes->at("bandwidth").Collector);

  // Collectors without environment names are left alone.
  Collector ring = recipes->at("qelring").Collector;
  // The value that made bandwidth fail does no harm here, because qelring has no flag bound to
  // DISABLED.
  EXPECT_TRUE(ring.ParseEnvWithOptions({EnvTable{{"DISABLED", "maybe"}}}));
}

}  // namespace
}  // namespace qel::config
