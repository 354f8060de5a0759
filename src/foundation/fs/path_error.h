// Errors of file-system calls: "<op> <path>: <system text>", the text in
// lower case as the system's other messages read ("open /x/y: no such file
// or directory", "write /x/batch.jsonl: no space left on device").
#pragma once

#include <string>

#include "foundation/errors/error.h"

namespace qel::fs {

// A failed operation on a path, with the system's error number.
class PathError final : public ErrorImpl {
 public:
  PathError(std::string op, std::string path, int err)
      : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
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

// The system's text for `err`, in lower case ("no space left on device").
std::string ErrnoText(int err);

// The error number of the first PathError in the chain of `err`, or 0.
int ErrorNumber(const Error& err);

// True when `err` (at any depth) reports a missing file (ENOENT).
bool IsNotExist(const Error& err);

}  // namespace qel::fs
