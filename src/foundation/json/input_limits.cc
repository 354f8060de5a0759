/*
 * Refuses input by its byte count, with errors that wrap kErrTooLarge so that callers can tell
 * them from system errors. CheckSize judges a size already known; ReadFileLimited tests the
 * reported file size first, then counts again while reading. Failed opens and reads are worded by
 * the caller's path_error.
 */
#include "foundation/json/input_limits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/fs/path_error.h"

namespace qel::json {

const Error kErrTooLarge("input is larger than its limit");

namespace {

// `at_least` marks a size that is only a lower bound, because reading stopped there.
Error TooLarge(std::string what, size_t size, size_t max_bytes, bool at_least) {
  return Error(what + " of " + (at_least ? "at least " : "") + std::to_string(size) +
                   " bytes is larger than the limit of " + std::to_string(max_bytes) + " bytes",
               kErrTooLarge);
}

}  // namespace

Status CheckSize(std::string_view what, size_t size, size_t max_bytes) {
  if (size <= max_bytes) return {};
  return Unexpected(TooLarge(std::string(what), size, max_bytes, false));
}

Error PlainPathError(std::string op, std::string path, int err) {
  return Error(op + " " + path + ": " + fs::ErrnoText(err));
}

Expected<std::string> ReadFileLimited(const std::string& path, size_t max_bytes,
                                      PathErrorMaker path_error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(path_error("open", path, errno));
  struct stat st {};
  // An early refusal only: a failed fstat or a file that is not regular, such as a pipe, goes on
  // to the counting loop.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) > max_bytes) {
    close(fd);
    return Unexpected(
        TooLarge("read " + path + ": file", static_cast<size_t>(st.st_size), max_bytes, false));
  }
  std::string data;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may change errno.
      const int err = errno;
      close(fd);
      return Unexpected(path_error("read", path, err));
    }
    if (n == 0) break;
    // Tested before appending, so `data` never grows past max_bytes; a file of exactly max_bytes
    // is accepted.
    if (data.size() + static_cast<size_t>(n) > max_bytes) {
      close(fd);
      return Unexpected(
          TooLarge("read " + path + ": file", data.size() + static_cast<size_t>(n), max_bytes,
                   true));
    }
    data.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

}  // namespace qel::json
