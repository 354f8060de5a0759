// Small file helpers for tests.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace qel::testing {

// The whole file, bytes as they are; "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qel::testing
