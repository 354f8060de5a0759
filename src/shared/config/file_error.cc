#include "shared/config/file_error.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace qel::config {

std::string PathError::Message() const {
  // strerrordesc_np: the English text, without strerror's shared buffer.
  const char* desc = strerrordesc_np(errno_);
  std::string text = desc != nullptr ? desc : "errno " + std::to_string(errno_);
  // Go's error texts for system errors start in lower case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return op_ + " " + path_ + ": " + text;
}

Error MakePathError(std::string op, std::string path, int err) {
  return Error(std::make_shared<PathError>(std::move(op), std::move(path), err));
}

bool IsNotExist(const Error& err) {
  const PathError* path_error = As<PathError>(err);
  return path_error != nullptr && path_error->error_number() == ENOENT;
}

}  // namespace qel::config
