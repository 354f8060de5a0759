/*
 * Adds SIGWINCH to the calling thread's blocked mask; other signals keep their state.
 */
#include "cli/listen/terminal.h"

#include <signal.h>

namespace qel::listen {

void BlockResizeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGWINCH);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace qel::listen
