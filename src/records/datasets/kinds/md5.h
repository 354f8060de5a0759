// MD5 over a sequence of byte strings and integers, as the series hash feeds
// it. Internal to the datasets library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qel::datasets {

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void Update(std::string_view bytes);
  // The low 32 bits, 4 bytes little-endian.
  void UpdateInt32(int32_t v);
  // The 32 lower-case hexadecimal characters of the digest; ends the hash.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qel::datasets
