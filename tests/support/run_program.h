// Runs a program as a child process, the way a user or a script would: with
// extra environment variables, text on its standard input, and its standard
// output and error captured separately. For tests of whole programs.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace qel::testing {

struct ProgramResult {
  int exit_code = -1;  // -1: killed (a signal, or the time limit)
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with argv; `env` adds to or replaces variables of the
// test's own environment. Kills the child after `limit`.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         const std::string& input = "",
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs a shell command line; its standard output and exit code (stderr
// passes through to the test's log).
ProgramResult RunShell(const std::string& command);

}  // namespace qel::testing
