// The program's entry: parses the arguments, applies the instance and runs
// exactly one subcommand. Returns the process's exit code.
#pragma once

namespace qel::cli {

int RunQel(int argc, char** argv);

}  // namespace qel::cli
