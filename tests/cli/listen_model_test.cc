// The dashboard's update loop without a terminal: messages in, state and
// commands out; the screen it draws; the poll answers it reads; the picker.
#include <gtest/gtest.h>

#include "cli/listen/listen.h"
#include "cli/listen/panes/model.h"
#include "cli/listen/picker.h"
#include "cli/listen/polls.h"
#include "cli/listen/panes/styles.h"
#include "cli/listen/panes/view.h"
#include "foundation/json/parse.h"

namespace qel::listen {
namespace {

// Numbers the records from `from` upwards in lag_avg_us, so a test can tell which ones were kept.
DatasetsMsg Records(const std::string& dataset, int from, int count) {
  DatasetsMsg msg;
  auto& list = msg.records[dataset];
  for (int i = from; i < from + count; ++i) list.push_back({Value::Object{{"lag_avg_us", Value(i)}}});
  return msg;
}

// Rows one second apart with rising download speeds. A second call starts again at the same
// timestamp, and the model still adds its rows to those it has.
DatasetsMsg SpeedRows(int count) {
  DatasetsMsg msg;
  auto& list = msg.records["speed_results"];
  for (int i = 0; i < count; ++i) {
    list.push_back({Value::Object{{"network_state", Value(6)},
                                  {"timestamp", Value(int64_t{1700000000000} + i * 1000)},
                                  {"download_kbps", Value(1000 * i)}}});
  }
  return msg;
}

// A model that has had its first size message, the state in which most of the tests below begin.
Model Sized(int w, int h) {
  Model m = InitialModel("10.0.0.5:7443");
  Update(m, SizeMsg{w, h});
  return m;
}

TEST(ListenModelTest, FirstSizeCreatesViewsWithLoading) {
  Model m = InitialModel("h:1");
  EXPECT_FALSE(m.ready);
  EXPECT_EQ(m.metrics, PaneMetrics{});
  // A draw can come before the terminal's size is known, so View has to cope with the zero
  // metrics.
  Block before = View(m);  // zero sizes draw without harm
  EXPECT_NE(before.Plain().find("Qel h:1"), std::string::npos);
  Update(m, SizeMsg{120, 40});
  EXPECT_TRUE(m.ready);
  EXPECT_EQ(m.metrics, (PaneMetrics{40, 73, 29, 5}));
  EXPECT_EQ(m.viewport.Content().Plain(), "Loading...");
  EXPECT_EQ(m.speedViewport.Content().Plain(), "Loading...");
  EXPECT_EQ(m.viewport.Width(), 40);
  // Two columns narrower than the pane's 73, while the info viewport takes the full 40 of its
  // pane.
  EXPECT_EQ(m.speedViewport.Width(), 71);
  EXPECT_EQ(m.speedViewport.Height(), 5);
}

TEST(ListenModelTest, PaneSizesPerTerminal) {
  // In integer division the expected numbers fit w/3, 2w/3 - 7 and h - 11: 80 x 24 gives 26, 53 -
  // 7 = 46 and 13. The last number, the speed rows, stays between 1 and 5. At 10 x 5 the width and
  // height go negative and are kept that way, so code using them must allow for it.
  struct Case {
    int w, h;
    PaneMetrics want;
  } cases[] = {
      {120, 40, {40, 73, 29, 5}}, {80, 14, {26, 46, 3, 1}}, {80, 24, {26, 46, 13, 5}}, {240, 70, {80, 153, 59, 5}},
      {10, 5, {3, -1, -6, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(Sized(c.w, c.h).metrics, c.want) << c.w << "x" << c.h;
  // Once the live header holds the scores and hops, fewer lines are left for speed rows.
  // (The strip takes 6 lines, a blank, the hop table 3: 9 line breaks.)
  Model m = Sized(120, 24);
  Update(m, Records("responsiveness_1s", 0, 1));
  EXPECT_EQ(m.metrics.speedHeight, 5);  // not recomputed when data arrives
  // The same size again: a size message is what makes the model measure the header anew, even when
  // the terminal has not changed.
  Update(m, SizeMsg{120, 24});
  EXPECT_EQ(m.metrics.speedHeight, 1);
  Update(m, SizeMsg{120, 26});
  // Two more terminal rows are enough to lift the speed pane off its minimum of one line.
  EXPECT_EQ(m.metrics.speedHeight, 2);
}

TEST(ListenModelTest, ResizeKeepsInfoWrappingUntilNextResults) {
  Model m = Sized(120, 40);
  // Long enough that the info pane must break it differently at 60 columns, where the pane is 20
  // wide, than at 120, where it is 40.
  const std::string value = "\"" + std::string(35, 'x') + "\"";
  Update(m, DiscreteMsg{{{"public_ip", value}}});
  const std::string before = m.viewport.Content().Plain();
  // The resize changes the pane but not its text, which was wrapped when the results came in; the
  // next DiscreteMsg wraps it to the new width.
  Update(m, SizeMsg{60, 40});
  EXPECT_EQ(m.viewport.Content().Plain(), before);
  Update(m, DiscreteMsg{{{"public_ip", value}}});
  EXPECT_NE(m.viewport.Content().Plain(), before);
}

TEST(ListenModelTest, KeepsTheLastSixtyRecords) {
  Model m = Sized(120, 40);
  Update(m, Records("responsiveness_1s", 0, 40));
  // 40 and 21 make 61 records, one over the limit, so the oldest, with value 0, drops out and 1 to
  // 60 remain.
  Update(m, Records("responsiveness_1s", 40, 21));
  const auto& kept = m.datasetResults["responsiveness_1s"];
  ASSERT_EQ(kept.size(), 60u);
  EXPECT_EQ(kept.front().Data.AsObject().at("lag_avg_us").AsInt(), 1);
  EXPECT_EQ(kept.back().Data.AsObject().at("lag_avg_us").AsInt(), 60);
  DatasetsMsg none;
  // Indexing creates an empty list, the form of a dataset that answered without rows. It must not
  // wipe the records already kept.
  none.records["responsiveness_1s"];
  Update(m, none);
  EXPECT_EQ(m.datasetResults["responsiveness_1s"].size(), 60u);
  // A dataset that never arrived has no entry. The check uses count because indexing would create
  // one.
  EXPECT_EQ(m.datasetResults.count("scores_1m"), 0u);
}

TEST(ListenModelTest, TabSwitchesWhichPaneScrolls) {
  Model m = Sized(120, 40);
  Update(m, SpeedRows(20));
  DiscreteResults many;
  many["geoip"] = "{";
  // Builds a JSON object of 40 members, more lines than the 29 of the info pane, so that there is
  // something to scroll. The comma goes before each member but the first.
  for (int i = 0; i < 40; ++i) many["geoip"] += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  many["geoip"] += "}";
  Update(m, DiscreteMsg{many});
  Update(m, KeyMsg{"down"});
  EXPECT_EQ(m.viewport.YOffset(), 1);
  EXPECT_EQ(m.speedViewport.YOffset(), 0);
  Update(m, KeyMsg{"tab"});
  EXPECT_EQ(m.focus, 1);
  Update(m, KeyMsg{"down"});
  EXPECT_EQ(m.viewport.YOffset(), 1);
  EXPECT_EQ(m.speedViewport.YOffset(), 1);
  Update(m, KeyMsg{"tab"});
  EXPECT_EQ(m.focus, 0);
  // "j" does the same as "down", and focus is back on the info pane, so that offset grows while
  // the speed pane's stays.
  Update(m, KeyMsg{"j"});
  EXPECT_EQ(m.viewport.YOffset(), 2);
  EXPECT_EQ(m.speedViewport.YOffset(), 1);
  EXPECT_TRUE(Update(m, KeyMsg{"q"}).quit);
  EXPECT_TRUE(Update(m, KeyMsg{"ctrl+c"}).quit);
  EXPECT_FALSE(Update(m, KeyMsg{"x"}).quit);
}

TEST(ListenModelTest, ScrollbarCells) {
  // No bar is drawn when the content fits, exactly or with room to spare, or when the pane has no
  // height.
  EXPECT_TRUE(Scrollbar(5, 3, 0).empty());
  EXPECT_TRUE(Scrollbar(5, 5, 0).empty());
  EXPECT_TRUE(Scrollbar(0, 20, 0).empty());
  // Turns the bar into one character per row, "#" for the thumb and "|" for the track.
  auto thumb_rows = [](const std::vector<Cell>& bar) {
    std::string s;
    for (const Cell& c : bar) s += c.ch == U'┃' ? '#' : '|';
    return s;
  };
  // The arguments are height, total lines and offset. The thumb's length fits height * height /
  // total, rounded down: 25/20 gives 1, 25/8 gives 3, 16/6 gives 2. The offset is scaled to the
  // free rows: for 4, 6 and 1, half of the largest offset 2 puts the thumb halfway down its 2 free
  // rows, at row 1. At the largest offset it touches the bottom.
  EXPECT_EQ(thumb_rows(Scrollbar(5, 20, 0)), "#||||");
  EXPECT_EQ(thumb_rows(Scrollbar(5, 20, 15)), "||||#");
  EXPECT_EQ(thumb_rows(Scrollbar(5, 8, 3)), "||###");
  EXPECT_EQ(thumb_rows(Scrollbar(4, 6, 1)), "|##|");
}

TEST(ListenModelTest, SpeedViewGetsScrollbarOnlyWhenRowsOverflow) {
  Model m = Sized(120, 40);
  Update(m, SpeedRows(3));
  EXPECT_EQ(View(m).Plain().find("┃"), std::string::npos);
  // With the 3 rows from before this makes 20, more than the pane's 5 lines.
  Update(m, SpeedRows(17));
  // Focus moves to the speed pane first, because scrolling keys act on the focused pane. The end
  // is then at offset 20 - 5 = 15.
  Update(m, KeyMsg{"tab"});
  Update(m, KeyMsg{"end"});
  const std::string screen = View(m).Plain();
  EXPECT_NE(screen.find("┃"), std::string::npos);
  EXPECT_EQ(m.speedViewport.YOffset(), 15);
}

// The poll cycle as a table of messages and the commands they give.
TEST(ListenModelTest, PollCycleRunsOneSecondAfterAnAnswer) {
  Model m = Sized(80, 24);
  EXPECT_TRUE(Init(m).poll);
  // One message and the command it must give. The tick and timeout numbers are countdown ids, with
  // 0 meaning that none was asked for.
  struct Step {
    Msg msg;
    bool poll;
    int tick;
    int timeout;
  };
  // The steps share one model, so their order matters. The first answer of a cycle, even a failed
  // one, starts countdown 1; its tick runs it out and asks for timeout 1; that timeout starts the
  // next poll. The answer to that poll starts countdown 2, so late messages of the old countdown
  // no longer match.
  const Step steps[] = {
      {PollErrorMsg{Error("refused")}, false, 1, 0},  // a failed discrete poll still starts the countdown
      {Records("scores_1m", 0, 1), false, 0, 0},     // already ticking: nothing new
      {TickMsg{7}, false, 0, 0},                      // a tick of another countdown
      {TickMsg{1}, false, 0, 1},                      // runs it out
      {TickMsg{1}, false, 0, 0},                      // ignored after the run-out
      {TimeoutMsg{1}, true, 0, 0},                    // next cycle, fresh countdown
      {TickMsg{1}, false, 0, 0},                      // the old countdown's tick
      {DiscreteMsg{{{"public_ip", "\"1.2.3.4\""}}}, false, 2, 0},
  };
  int i = 0;
  for (const Step& s : steps) {
    Cmd cmd = Update(m, s.msg);
    EXPECT_EQ(cmd.poll, s.poll) << "step " << i;
    EXPECT_EQ(cmd.tick_after_interval, s.tick) << "step " << i;
    EXPECT_EQ(cmd.timeout_now, s.timeout) << "step " << i;
    ++i;
  }
}

TEST(ListenModelTest, SensorThatStopsAnsweringAndComesBack) {
  Model m = Sized(120, 40);
  Update(m, DiscreteMsg{{{"internet_connection_status", "\"connected\""}}});
  Update(m, Records("responsiveness_1s", 1000, 1));
  const std::string shown = View(m).Plain();
  // Several cycles of failures: the countdown keeps going, the panes keep what they showed.
  for (int cycle = 0; cycle < 3; ++cycle) {
    // One turn of the cycle: the current countdown's tick gives the timeout, which starts a new
    // poll and a new countdown id.
    Cmd timeout = Update(m, TickMsg{m.timer.id});
    Update(m, TimeoutMsg{timeout.timeout_now});
    Cmd a = Update(m, PollErrorMsg{Error("error making request: connection refused")});
    Cmd b = Update(m, DatasetsMsg{});
    // The first failure of the cycle starts the countdown. The empty dataset answer after it finds
    // one running and adds none, or the polls would multiply.
    EXPECT_EQ(a.tick_after_interval, m.timer.id);
    EXPECT_EQ(b.tick_after_interval, 0);
    EXPECT_EQ(View(m).Plain(), shown);
  }
  Update(m, DiscreteMsg{{{"internet_connection_status", "\"disconnected\""}}});
  Update(m, Records("responsiveness_1s", 2000, 1));
  const std::string back = View(m).Plain();
  EXPECT_NE(back.find("disconnected"), std::string::npos);
  // The value is kept in microseconds and shown in milliseconds: 2000 becomes 2.00 ms.
  EXPECT_NE(back.find("2.00 ms"), std::string::npos) << back;
}

TEST(ListenModelTest, ScreenLayout) {
  Model m = Sized(80, 24);
  Block screen = View(m);
  EXPECT_EQ(screen.Height(), 22);  // contentHeight + 9
  EXPECT_EQ(screen.Width(), 80);
  const std::string plain = screen.Plain();
  // Searching backwards from position 0 can match just at the start, so this tests for a prefix.
  EXPECT_EQ(plain.rfind("╭", 0), 0u);
  EXPECT_NE(plain.find("│ Qel 10.0.0.5:7443 │"), std::string::npos);
  EXPECT_NE(plain.find("Info"), std::string::npos);
  EXPECT_NE(plain.find("Metrics"), std::string::npos);
  EXPECT_NE(plain.find("Speed"), std::string::npos);
  EXPECT_NE(plain.find("Time"), std::string::npos);
  EXPECT_EQ(plain.substr(plain.rfind('\n') + 1), "tab: switch scroll focus");
}

// A remote connection's trouble shows after the footer's hint, cut to the
// terminal's width, and goes once the connection is back.
TEST(ListenModelTest, LinkStatusShowsInTheFooter) {
  Model m = Sized(80, 24);
  Cmd cmd = Update(m, LinkStatusMsg{"Connection lost; reconnecting in 4s"});
  // Connection news changes what is drawn and must not start a poll outside the cycle.
  EXPECT_FALSE(cmd.poll);
  Block screen = View(m);
  EXPECT_EQ(screen.Width(), 80);
  EXPECT_EQ(screen.Height(), 22);
  EXPECT_EQ(Block{{screen.lines.back()}}.Plain(), "tab: switch scroll focus   Connection lost; reconnecting in 4s");
  // The message comes last on the line, so the last cell carries its colour.
  EXPECT_EQ(screen.lines.back().back().style.fg, kPoorColor);

  Update(m, LinkStatusMsg{"Reconnect failed (" + std::string(200, 'x') + "); retrying in 30s"});
  screen = View(m);
  EXPECT_EQ(screen.Width(), 80);
  // The length is in bytes, which equals columns here because the hint and the message are plain
  // ASCII.
  EXPECT_EQ(Block{{screen.lines.back()}}.Plain().size(), 80u);

  Update(m, LinkStatusMsg{""});
  EXPECT_EQ(Block{{View(m).lines.back()}}.Plain(), "tab: switch scroll focus");
}

TEST(ListenModelTest, FrameNeverTallerThanTheTerminal) {
  // At 100 columns the hop table wraps in the Metrics pane; the pane is cut
  // to its height so the footer stays on the screen.
  for (auto [w, h] : {std::pair{100, 30}, std::pair{80, 24}, std::pair{120, 40}, std::pair{60, 20}}) {
    Model m = Sized(w, h);
    Update(m, Records("responsiveness_1s", 1000, 5));
    Update(m, SpeedRows(10));
    Block screen = View(m);
    // The frame takes two rows fewer than the terminal at each of these sizes, including those
    // where the content had to be cut.
    EXPECT_EQ(screen.Height(), h - 2) << w << "x" << h;
    EXPECT_EQ(Block{{screen.lines.back()}}.Plain().rfind("tab: switch scroll focus", 0), 0u);
  }
}

TEST(ListenModelTest, HostCompletion) {
  // The default port is added when the host names none. With the second argument true the host
  // comes back as it was given, without a port.
  EXPECT_EQ(CompleteHost("10.0.0.5", false, 7443), "10.0.0.5:7443");
  EXPECT_EQ(CompleteHost("10.0.0.5:8443", false, 7443), "10.0.0.5:8443");
  EXPECT_EQ(CompleteHost("", false, 7443), ":7443");
  EXPECT_EQ(CompleteHost("sensor-0001", true, 7443), "sensor-0001");
  // An empty host, completed to ":7443", ends up as the loopback address in the URL. An IPv6 host
  // keeps its brackets, which separate its colons from the port's.
  EXPECT_EQ(SensorURL(":7443", "/x"), "https://127.0.0.1:7443/x");
  EXPECT_EQ(SensorURL("[fd00::1]:7443", "/x"), "https://[fd00::1]:7443/x");
}

// A getter that gives the same response whatever path it is asked for. The status and body are
// copied into it, so it outlives the call that made it.
Getter Answer(int status, std::string body) {
  return [status, body](const runtime::Context&, const std::string&) -> Expected<http::Response> {
    http::Response r;
    r.status_code = status;
    r.body = body;
    return r;
  };
}

TEST(ListenModelTest, DiscreteAnswers) {
  const runtime::Context ctx;
  Msg ok = GetResults(ctx, Answer(200, R"([{"key":"public_ip","timestamp":1,"value":"1.2.3.4"},)"
                                       R"({"key":"geoip","value":{"city":"Oslo"}},{"key":"public_ip","value":"5.6.7.8"}])"),
                      DashboardLayout());
  ASSERT_TRUE(std::holds_alternative<DiscreteMsg>(ok));
  EXPECT_EQ(std::get<DiscreteMsg>(ok).results,
            (DiscreteResults{{"public_ip", "\"5.6.7.8\""}, {"geoip", R"({"city":"Oslo"})"}}));
  // A bad status is reported with its body, a parse error with the parser's own text, and a
  // transport error unchanged.
  struct Case {
    Getter get;
    std::string error;
  } failures[] = {
      {Answer(503, "busy"), "error getting discrete results: status=503 body=busy"},
      {Answer(200, "{not json"), "invalid character 'n' looking for beginning of object key string"},
      {Answer(200, "{}"), "json: cannot unmarshal object into Go value of type []listen.discreteItem"},
      {[](const runtime::Context&, const std::string&) -> Expected<http::Response> {
         return Unexpected(Error("connection refused"));
       },
       "connection refused"},
  };
  for (const Case& c : failures) {
    Msg msg = GetResults(ctx, c.get, DashboardLayout());
    ASSERT_TRUE(std::holds_alternative<PollErrorMsg>(msg)) << c.error;
    EXPECT_EQ(std::get<PollErrorMsg>(msg).error.Message(), c.error);
  }
}

TEST(ListenModelTest, DatasetAnswersSkipFailedDatasets) {
  const runtime::Context ctx;
  std::vector<std::string> paths;
  // Records the order of the requests and gives each dataset its own fate: good rows, a 500
  // status, and JSON that breaks off.
  Getter get = [&](const runtime::Context&, const std::string& path) -> Expected<http::Response> {
    paths.push_back(path);
    http::Response r;
    r.status_code = 200;
    if (path.find("scores_1m") != std::string::npos) r.body = R"([{"qel_score":90},{"qel_score":91}])";
    if (path.find("responsiveness_1s") != std::string::npos) r.status_code = 500;
    if (path.find("speed_results") != std::string::npos) r.body = "[";
    return r;
  };
  DatasetsMsg msg = GetDatasets(ctx, get, "cli-listen-1f");
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/v2/datasets/scores_1m.json?id=cli-listen-1f",
                                             "/api/v2/datasets/responsiveness_1s.json?id=cli-listen-1f",
                                             "/api/v2/datasets/speed_results.json?id=cli-listen-1f"}));
  // The two failed datasets are left out rather than stored as empty, and neither stops the
  // requests after it.
  ASSERT_EQ(msg.records.size(), 1u);
  ASSERT_EQ(msg.records["scores_1m"].size(), 2u);
  EXPECT_EQ(msg.records["scores_1m"][1].Data.AsObject().at("qel_score").AsInt(), 91);
}

TEST(ListenPickerTest, RowsEnterAndQuit) {
  discovery::Service studio;
  studio.Type = "_qel._tcp";
  studio.Name = "studio";
  studio.Hostname = "studio";
  studio.Port = 7443;
  studio.Addrs = {*discovery::IpAddress::Parse("192.168.1.20")};
  discovery::Service v6 = studio;
  v6.Hostname = "lab";
  v6.Addrs = {*discovery::IpAddress::Parse("fd00::5")};
  // A service that announced no address cannot be connected to, so it gets no row: three services
  // give two items.
  discovery::Service silent = studio;
  silent.Hostname = "silent";
  silent.Addrs.clear();
  discovery::ServiceTable table{{"a", studio}, {"b", v6}, {"c", silent}};

  PickerModel m;
  // PickerUpdate returns true when the picker is finished, which a new list of services does not
  // cause.
  EXPECT_FALSE(PickerUpdate(m, PickerServicesMsg{PickerItems(table)}));
  ASSERT_EQ(m.items.size(), 2u);
  const std::string view = PickerView(m).Plain();
  EXPECT_NE(view.find("Select a host to connect to"), std::string::npos);
  EXPECT_NE(view.find("  > 1. studio:7443"), std::string::npos) << view;
  EXPECT_NE(view.find("    2. lab:7443"), std::string::npos) << view;

  PickerModel pick = m;
  EXPECT_TRUE(PickerUpdate(pick, PickerKeyMsg{"enter"}));
  // The rows show host names, but the choice is the address with the port, so connecting does not
  // depend on resolving the name.
  EXPECT_EQ(pick.choice, "192.168.1.20:7443");
  EXPECT_NE(PickerView(pick).Plain().find("    Connecting to 192.168.1.20:7443."), std::string::npos);

  // Each scenario works on its own copy of m, so a choice made in one does not reach the next.
  PickerModel second = m;
  PickerUpdate(second, PickerKeyMsg{"down"});
  EXPECT_TRUE(PickerUpdate(second, PickerKeyMsg{"enter"}));
  // An IPv6 address is put in brackets before the port is added.
  EXPECT_EQ(second.choice, "[fd00::5]:7443");

  PickerModel empty;
  // Enter on an empty list ends the picker with no choice. quitting stays false, so this end can
  // be told apart from pressing q.
  EXPECT_TRUE(PickerUpdate(empty, PickerKeyMsg{"enter"}));
  EXPECT_EQ(empty.choice, "");
  EXPECT_FALSE(empty.quitting);

  for (const char* key : {"q", "ctrl+c"}) {
    PickerModel quit = m;
    EXPECT_TRUE(PickerUpdate(quit, PickerKeyMsg{key}));
    EXPECT_TRUE(quit.quitting);
    EXPECT_EQ(quit.choice, "");
  }

  // A new table replaces the rows; the selection stays inside them.
  PickerUpdate(second, PickerServicesMsg{PickerItems({{"a", studio}})});
  // The second row was selected, and the new table has one row, so the selection falls back to the
  // first.
  EXPECT_EQ(second.selected, 0);
}

TEST(ListenCanvasTest, BoxesAndJoins) {
  BoxStyle box;
  box.width = 4;
  box.border = true;
  box.pad_left = 1;
  // The width counts text columns alone: 4 of text and 1 of padding make 5 inside the border. The
  // text wraps at 4, and the short second line is filled up with spaces.
  EXPECT_EQ(Render("abcdef", box).Plain(), "╭─────╮\n│ abcd│\n│ ef  │\n╰─────╯");
  // The joined block is as high as its tallest part; the shorter part's missing line is filled
  // with spaces so columns stay aligned.
  EXPECT_EQ(JoinHorizontal({Text("a\nbb"), Text("c")}).Plain(), "a c\nbb ");
  // A wide character takes two columns and is never cut in half.
  EXPECT_EQ(TextWidth("日本"), 4);
  // The wide character would need columns 2 and 3 but the width is 2, so a space takes its place.
  EXPECT_EQ(Fit(Text("a日"), 2, 1).Plain(), "a ");
  EXPECT_EQ(Color::Parse("#7A2FD0"), Color::Rgb(0x7A2FD0));
  EXPECT_EQ(Color::Parse("240"), Color::Index(240));
  // Pure red sits in the 6 x 6 x 6 colour cube, which begins at index 16: 16 + 36 * 5 = 196.
  EXPECT_EQ(Color::Rgb(0xFF0000).ToIndex256(), 196);
}

}  // namespace
}  // namespace qel::listen
