// What this process has mapped, for tests of what a program loads and when.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace qel::testing {

// Whether a mapping of process `pid` names `part` (a file name or a piece of
// its path). False when the process is gone.
inline bool MappedIn(int pid, std::string_view part) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// Whether a mapping of this process names `part`.
inline bool Mapped(std::string_view part) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qel::testing
