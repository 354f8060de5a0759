// Errors of file-system calls, with Go's texts: "open /x/y: no such file or
// directory", "mkdir /x: not a directory". They live with the file-system
// seam; these names keep the configuration's callers short.
#pragma once

#include "foundation/fs/path_error.h"

namespace qel::config {

using fs::IsNotExist;
using fs::MakePathError;
using fs::PathError;

}  // namespace qel::config
