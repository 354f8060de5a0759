// `qel auth login|logout|status`: account login from the command line.
// Each returns the process's exit code; output goes to standard output,
// failures to the process log.
#pragma once

namespace qel::cli {

int AuthLogin();
int AuthLogout();
int AuthStatus();

}  // namespace qel::cli
