// `qel listen`: the live dashboard of a sensor (cli/listen), with the
// account login it needs in remote mode. Returns the exit code.
#pragma once

#include <string>

namespace qel::cli {

int ListenCommand(const std::string& host, bool remote);

}  // namespace qel::cli
