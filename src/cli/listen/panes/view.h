// The dashboard's screen, drawn whole from the state: the header, the Info
// and Metrics panes side by side, and the footer. Pure; the loop thread.
#pragma once

#include <string_view>

#include "cli/listen/panes/canvas.h"
#include "cli/listen/panes/model.h"

namespace qel::listen {

// "Qel " + hostname in the header style (three lines).
Block HeaderView(const Model& model);
// "tab: switch scroll focus" in the muted style (one line; the line break
// before it is the join), followed on the same line by the remote
// connection's status, when there is one, in the poor-score colour (then
// cut to the terminal's width).
Block FooterView(const Model& model);
// The title (accent and bold when focused, muted and bold otherwise) over
// the framed body.
Block RenderPane(std::string_view title, Block body, bool focused);
// The whole screen.
Block View(const Model& model);

}  // namespace qel::listen
