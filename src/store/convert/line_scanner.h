// Splits a stream into lines the way a default line scanner does: a line
// with its newline must fit in 64 KiB, a trailing carriage return is
// dropped, and the last line needs no newline. Internal to the converter.
#pragma once

#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "store/convert/stream.h"

namespace qel::convert::internal {

class LineScanner {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;

  explicit LineScanner(ReadCloser& input) : input_(input) { buf_.resize(kMaxLine); }

  // The next line (valid until the next call), or false at the end. Fails
  // with the input's error or "bufio.Scanner: token too long".
  Expected<bool> Next(std::string_view& line);

 private:
  ReadCloser& input_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace qel::convert::internal
