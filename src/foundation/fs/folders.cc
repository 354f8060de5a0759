/*
 * Creates folder trees and makes changes to a folder's entries durable. Checks of what already
 * exists ask the system directly, while creating, opening and syncing go through the given
 * FileSystem.
 */
#include "foundation/fs/folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace qel::fs {
namespace {

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Works from the deepest existing ancestor down by recursion. If a later step fails, the folders
// made before it stay.
Status MakeDirs(FileSystem& files, const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Unexpected(MakePathError("mkdir", path, ENOTDIR));
  }
  // The parent first.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // Searching from before any trailing slashes finds the real parent: "a/b/" yields "a". A slash
  // at position 0 is the root, which needs no creating.
  const size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Status parent = MakeDirs(files, path.substr(0, slash), mode); !parent) return parent;
  }
  if (Status made = files.Mkdir(path, mode); !made) {
    // Someone else may have made it meanwhile.
    if (ErrorNumber(made.error()) == EEXIST && IsFolder(path)) return Ok();
    return made;
  }
  return Ok();
}

Status SyncDir(FileSystem& files, const std::string& path) {
  auto fd = files.Open(path, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return Unexpected(fd.error());
  Status synced = files.Sync(*fd, path);
  // Closes even when the sync failed, so the descriptor is not leaked; the sync error is then
  // reported first.
  Status closed = files.Close(*fd, path);
  if (!synced) return synced;
  return closed;
}

}  // namespace qel::fs
