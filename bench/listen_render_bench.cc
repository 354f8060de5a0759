// The dashboard's frame: View of a full model (60 records per dataset, a
// geo-IP listing, speed rows) at three terminal sizes, and the same frame
// painted through ncurses onto a terminal that writes to /dev/null (the
// whole cost of one screen update but the terminal's own drawing).
// Goal: a few milliseconds per frame at 240x70.
// QEL_DEFAULT_HEAP=1 runs it with glibc's default trim threshold.
#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>

#ifndef _XOPEN_SOURCE_EXTENDED
#define _XOPEN_SOURCE_EXTENDED 1
#endif
#include <ncursesw/curses.h>

#include "cli/listen/panes/model.h"
#include "cli/listen/panes/view.h"

namespace {

using namespace qel;
using namespace qel::listen;

Model FullModel(int w, int h) {
  Model m = InitialModel("192.168.1.20:7443");
  Update(m, SizeMsg{w, h});
  DatasetsMsg data;
  for (int i = 0; i < 60; ++i) {
    data.records["scores_1m"].push_back({Value::Object{{"qel_score", Value(80.0 + i % 7)},
                                                       {"responsiveness_score", Value(70.5)},
                                                       {"reliability_score", Value(99.0)},
                                                       {"speed_score", Value(45.25)}}});
    data.records["responsiveness_1s"].push_back({Value::Object{{"lag_avg_us", Value(1500 + i)},
                                                               {"latency_avg_us", Value(12000 + 10 * i)},
                                                               {"jitter_avg_us", Value(300)},
                                                               {"packet_loss_pct", Value(i % 3)},
                                                               {"router_latency_avg_us", Value(900)},
                                                               {"router_jitter_avg_us", Value(100)},
                                                               {"router_packet_loss_pct", Value(0)}}});
    data.records["speed_results"].push_back({Value::Object{{"network_state", Value(6 + i % 2)},
                                                           {"timestamp", Value(int64_t{1700000000000} + i * 60000)},
                                                           {"download_kbps", Value(250000 + i)},
                                                           {"upload_kbps", Value(40000)}}});
  }
  Update(m, data);
  Update(m, DiscreteMsg{{{"network_interface", R"({"name":"eth0","mac_address":"aa:bb:cc:dd:ee:ff","type":"wired"})"},
                         {"first_hop_connection_status", "\"connected\""},
                         {"internet_connection_status", "\"connected\""},
                         {"internet_pinger", R"({"0":{"address":"1.1.1.1","protocol":"icmp"},"1":{"address":"one.one.one.one","protocol":"https"}})"},
                         {"public_ip", "\"203.0.113.9\""},
                         {"geoip", R"({"city":"Oslo","country":"NO","asn":{"number":2119,"org":"Telenor"},"loc":{"lat":59.91,"lon":10.75}})"}}});
  return m;
}

void BM_View(benchmark::State& state) {
  Model m = FullModel(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(View(m));
}
BENCHMARK(BM_View)->Args({80, 24})->Args({120, 40})->Args({240, 70})->Unit(benchmark::kMicrosecond);

// View, then the frame handed to ncurses and flushed (to /dev/null).
void BM_ViewAndPaint(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  Model m = FullModel(w, h);
  FILE* out = std::fopen("/dev/null", "w");
  FILE* in = std::fopen("/dev/null", "r");
  setenv("TERM", "xterm-256color", 1);
  SCREEN* screen = newterm(nullptr, out, in);
  if (screen == nullptr) {
    state.SkipWithError("no terminal description");
    return;
  }
  resizeterm(h, w);
  start_color();
  use_default_colors();
  int frame = 0;
  for (auto _ : state) {
    // Alternate the focus so every frame differs and ncurses really sends it.
    m.focus = ++frame % 2;
    Block b = Fit(View(m), w, h);
    for (int y = 0; y < h; ++y) {
      std::vector<cchar_t> row;
      for (const Cell& c : b.lines[static_cast<size_t>(y)]) {
        if (c.ch == 0) continue;
        cchar_t cc;
        wchar_t text[2] = {static_cast<wchar_t>(c.ch), 0};
        setcchar(&cc, text, c.style.bold ? A_BOLD : A_NORMAL, 0, nullptr);
        row.push_back(cc);
      }
      mvadd_wchnstr(y, 0, row.data(), static_cast<int>(row.size()));
    }
    wnoutrefresh(stdscr);
    doupdate();
  }
  endwin();
  delscreen(screen);
  std::fclose(out);
  std::fclose(in);
}
BENCHMARK(BM_ViewAndPaint)->Args({80, 24})->Args({120, 40})->Args({240, 70})->Unit(benchmark::kMicrosecond);

}  // namespace

// As the dashboard's process does; without it, QEL_DEFAULT_HEAP=1.
int main(int argc, char** argv) {
  if (std::getenv("QEL_DEFAULT_HEAP") == nullptr) qel::listen::KeepFrameMemory();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
