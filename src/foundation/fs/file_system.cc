/*
 * Carries out the file operations of the FileSystem interface as direct system calls and turns
 * errno into path errors. The free functions below add small compound steps that take a
 * FileSystem, so they work the same with a substitute implementation.
 */
#include "foundation/fs/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qel::fs {

// Adds O_CLOEXEC so that the descriptor does not leak into programs started by exec. A call
// interrupted by a signal is repeated; other failures are returned.
Expected<int> SystemFileSystem::Open(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return Unexpected(MakePathError("open", path, errno));
  }
}

// EINTR means that nothing was written, so repeating the call cannot duplicate data. A short write
// is returned as a success with its count, and WriteAll goes on from there.
Expected<size_t> SystemFileSystem::Write(int fd, const std::string& path, std::string_view data) {
  for (;;) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Unexpected(MakePathError("write", path, errno));
  }
}

Status SystemFileSystem::Sync(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return Unexpected(MakePathError("sync", path, errno));
  return Ok();
}

Status SystemFileSystem::Close(int fd, const std::string& path) {
  // Not retried on EINTR: the descriptor is released either way on Linux.
  if (::close(fd) != 0 && errno != EINTR) return Unexpected(MakePathError("close", path, errno));
  return Ok();
}

Status SystemFileSystem::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Unexpected(MakePathError("rename", from + " " + to, errno));
  return Ok();
}

Status SystemFileSystem::Mkdir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return Unexpected(MakePathError("mkdir", path, errno));
  return Ok();
}

Status SystemFileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Unexpected(MakePathError("remove", path, errno));
  return Ok();
}

FileSystem& Real() {
  // Allocated once and deliberately not deleted, so code that runs during static destruction can
  // still use it.
  static auto* files = new SystemFileSystem();
  return *files;
}

Status WriteAll(FileSystem& files, int fd, const std::string& path, std::string_view data) {
  // Each pass drops the bytes already taken: if 10 bytes are given and 4 are written, the next
  // call gets the last 6. Empty data succeeds without any call.
  while (!data.empty()) {
    auto n = files.Write(fd, path, data);
    if (!n) return Unexpected(n.error());
    // A write that takes nothing would loop for ever; the device is full.
    if (*n == 0) return Unexpected(MakePathError("write", path, ENOSPC));
    data.remove_prefix(*n);
  }
  return Ok();
}

Expected<int> OpenAppend(FileSystem& files, const std::string& path, mode_t mode) {
  // O_APPEND makes the kernel place each write at the current end of the file, and without O_TRUNC
  // existing content is kept.
  return files.Open(path, O_RDWR | O_APPEND | O_CREAT, mode);
}

std::string DirOf(const std::string& path) {
  // The last slash decides: "/x/catalog.json" gives "/x", "catalog.json" gives "." and
  // "/catalog.json" gives "/".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace qel::fs
