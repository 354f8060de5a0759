// Errors of file-system calls, with Go's texts: "open /x/y: no such file or
// directory", "mkdir /x: not a directory".
#pragma once

#include <string>

#include "foundation/errors/error.h"

namespace qel::config {

// A failed operation on a path, with the system's error number.
class PathError final : public ErrorImpl {
 public:
  PathError(std::string op, std::string path, int err)
      : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
  // "<op> <path>: <system text>" (the text as Go writes it, lower case).
  std::string Message() const override;
  std::string TypeName() const override { return "*fs.PathError"; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int error_number() const { return errno_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

// A PathError as an Error.
Error MakePathError(std::string op, std::string path, int err);

// True when `err` (at any depth) reports a missing file (ENOENT).
bool IsNotExist(const Error& err);

}  // namespace qel::config
