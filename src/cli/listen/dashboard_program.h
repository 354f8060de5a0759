// Runs the dashboard: the loop that feeds keys, resizes, countdown ticks and
// poll results to Update, runs the commands it returns, and paints View
// after every change.
//
// Threads: the loop runs on the caller's thread and alone touches the
// model; two worker tasks (one per poll kind, so the two polls of a cycle
// run at the same time) wait for poll requests and post each result back.
// A request that comes while its worker is still busy waits for it (at most
// one waits). On return both workers are cancelled (a request in flight is
// ended through its context) and joined.
#pragma once

#include <functional>
#include <string>

#include "cli/listen/panes/model.h"
#include "cli/listen/polls.h"
#include "cli/listen/terminal.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/context.h"

namespace qel::listen {

// Returns when the user quits or `stop` is done. `link_status` (remote mode)
// is read on the loop thread at every wake (at least once a second) and its
// changes reach the model as LinkStatusMsg.
void RunDashboard(Terminal& terminal, Model model, const Getter& get, const runtime::Context& stop,
                  const std::function<std::string()>& link_status = {});

}  // namespace qel::listen
