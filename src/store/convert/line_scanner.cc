/*
 * Keeps unread bytes in buf_ between start_ and end_, hands out views into it, and shifts the rest
 * down before refilling from the input.
 */
#include "store/convert/line_scanner.h"

#include <cstring>

namespace qel::convert::internal {

Expected<bool> LineScanner::Next(std::string_view& line) {
  for (;;) {
    const char* begin = buf_.data() + start_;
    if (const void* nl = std::memchr(begin, '\n', end_ - start_)) {
      size_t len = static_cast<const char*>(nl) - begin;
      line = std::string_view(begin, len);
      start_ += len + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return true;
    }
    if (eof_) {
      if (start_ == end_) return false;
      line = std::string_view(begin, end_ - start_);
      start_ = end_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return true;
    }
    // A full buffer without a newline fails before the end is known: a last line of 65535 bytes
    // passes, 65536 fails.
    if (start_ == 0 && end_ == buf_.size()) return Unexpected("bufio.Scanner: token too long");
    // Moving the unread bytes overwrites earlier lines' views, and leaves Read a non-empty span,
    // so 0 means the end.
    if (start_ > 0) {
      std::memmove(buf_.data(), begin, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    auto n = input_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    if (!n) return Unexpected(n.error());
    if (*n == 0) eof_ = true;
    end_ += *n;
  }
}

}  // namespace qel::convert::internal
