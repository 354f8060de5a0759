/*
 * Turns a system error number into an Error that prints as operation, path and text, and later
 * recovers the number from that Error so callers can branch on it.
 */
#include "foundation/fs/path_error.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace qel::fs {

std::string ErrnoText(int err) {
  // strerrordesc_np: the English text, without strerror's shared buffer.
  const char* desc = strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : "errno " + std::to_string(err);
  // Lowers just the first letter, and by ASCII range, so the locale has no say; "errno 9999"
  // passes unchanged.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string PathError::Message() const { return op_ + " " + path_ + ": " + ErrnoText(errno_); }

Error MakePathError(std::string op, std::string path, int err) {
  return Error(std::make_shared<PathError>(std::move(op), std::move(path), err));
}

int ErrorNumber(const Error& err) {
  const PathError* path_error = As<PathError>(err);
  return path_error != nullptr ? path_error->error_number() : 0;
}

bool IsNotExist(const Error& err) { return ErrorNumber(err) == ENOENT; }

}  // namespace qel::fs
