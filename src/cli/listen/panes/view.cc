/*
 * Builds the screen as blocks of styled lines, working from the model alone. View stacks the
 * header, two panes side by side and the footer; each pane goes through RenderPane, which picks
 * title and frame styles by focus. Scroll positions live in the model's viewports, so drawing
 * reads them and changes nothing.
 */
#include "cli/listen/panes/view.h"

#include <algorithm>

#include "cli/listen/panes/styles.h"

namespace qel::listen {

Block HeaderView(const Model& m) { return Render("Qel " + m.hostname, HeaderStyle()); }

Block FooterView(const Model& m) {
  Block footer = Text("tab: switch scroll focus", MutedStyle());
  if (m.linkStatus.empty()) return footer;
  Block line = JoinHorizontal({std::move(footer), Text("   " + m.linkStatus, Style{.fg = kPoorColor, .bold = true})});
  // Cut to the terminal's width: a long error must not widen the screen.
  if (line.Width() > m.width) line = Fit(std::move(line), std::max(m.width, 0), 1);
  return line;
}

Block RenderPane(std::string_view title, Block body, bool focused) {
  Block heading = Text(title, focused ? AccentStyle(true) : MutedStyle(true));
  return JoinVertical({std::move(heading), Render(std::move(body), PaneStyle(focused))});
}

Block View(const Model& m) {
  Block left = RenderPane("Info", m.viewport.View(), m.focus == 0);

  Block speed = m.speedViewport.View();
  // The bar needs the full line total and the offset, which the already cut block no longer
  // carries, so both come from the viewport.
  const std::vector<Cell> bar = Scrollbar(m.metrics.speedHeight, m.speedViewport.TotalLines(),
                                          m.speedViewport.YOffset());
  // Each visible row gains a blank cell and a bar cell. Checking both sizes keeps the indexing
  // valid if bar and view differ in height.
  for (size_t i = 0; i < bar.size() && i < speed.lines.size(); ++i) {
    speed.lines[i].push_back(Cell{});
    speed.lines[i].push_back(bar[i]);
  }
  // The table's column header stays outside the viewport, so it remains in place while the rows
  // below it scroll.
  Block body = JoinVertical({LiveHeaderText(m.datasetResults, m.metrics.rightWidth), Block{{Line{}}},
                             Text("Speed", AccentStyle(true)), SpeedTableParts(m.datasetResults).header,
                             std::move(speed)});
  BoxStyle right_box;
  right_box.width = m.metrics.rightWidth;
  right_box.height = m.metrics.contentHeight;
  // Cut to the content height: at widths where the hop table wraps, the
  // body would otherwise push the footer off the screen.
  Block right = RenderPane("Metrics", Fit(Render(std::move(body), right_box), std::max(m.metrics.rightWidth, 0),
                                          std::max(m.metrics.contentHeight, 0)),
                           m.focus == 1);

  return JoinVertical({HeaderView(m), JoinHorizontal({std::move(left), std::move(right)}), FooterView(m)});
}

}  // namespace qel::listen
