// `qel server`: the measurement server on its own, with its public web
// certificate from ACME (HTTP-01 on port 80) or from the operator's files,
// and a TURN relay with a fresh shared secret. Runs until a stop signal;
// returns the process's exit code.
#pragma once

namespace qel::cli {

int MeasureServerCommand();

}  // namespace qel::cli
