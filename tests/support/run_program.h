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
// test's own environment. Kills the child after `limit`, a guard against a
// hang and not a timing check: a sanitized build of the whole program spends
// about a second of CPU starting and exiting, which takes 20–30 s on a machine
// loaded beyond its cores.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         const std::string& input = "",
                         std::chrono::milliseconds limit = std::chrono::seconds(120));

// A program started in the background: signal it, then collect what it
// printed and how it ended. The destructor kills a child still running.
class StartedProgram {
 public:
  StartedProgram(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env = {});
  ~StartedProgram();
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  bool Running() const;
  // The child's process id (the program itself once the launcher has
  // exec'd it).
  int Pid() const { return pid_; }
  void Signal(int signal) const;
  // Waits for the end (killing the child after `limit`) and returns it.
  ProgramResult Finish(std::chrono::milliseconds limit = std::chrono::seconds(120));

 private:
  int pid_ = -1;
  int out_ = -1, err_ = -1;
  bool finished_ = false;
};

// Runs a shell command line; its standard output and exit code (stderr
// passes through to the test's log).
ProgramResult RunShell(const std::string& command);

// Runs a shell command line with its output discarded; its exit status (-1
// when it did not exit). For set-up steps whose output nobody reads.
int ShellStatus(const std::string& command);

}  // namespace qel::testing
