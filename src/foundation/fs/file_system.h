// FileSystem: the one seam through which the system writes files.
//
// Every write that must not be seen half-done, every folder the system makes
// and every append of the store goes through an instance of this interface,
// so that tests can put a fault-injecting one in its place (tests run as
// root: permissions cannot make a disk full or failing). The interface holds
// the few system calls that change files; the compound steps built on them
// (atomic_file.h: temp file, sync, rename, folder sync; folders.h: make
// folders, sync a folder) are written once, on top of it.
//
// Each operation wraps one system call, retries it when interrupted, and
// fails with a PathError naming the operation and the path ("write
// /x/catalog.json.tmp: no space left on device"). Reads are not part of the
// seam: a read fault changes nothing on disk.
//
// Instances are stateless or lock their own state: any thread may call any
// operation; a descriptor is used by one thread at a time (its owner's).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/fs/path_error.h"

namespace qel::fs {

// Modes of the system's own files: keys, certificates, configuration layers,
// sessions, spools and store batches are readable by the sensor's user only.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // open(2) with O_CLOEXEC added: the new descriptor, owned by the caller
  // (give it back through Close). Fails with "open <path>: ...".
  virtual Expected<int> Open(const std::string& path, int flags, mode_t mode) = 0;
  // One write(2) of `data` to `fd` (`path` names it in errors): the bytes
  // written, which may be fewer than asked (see WriteAll). Fails with
  // "write <path>: ...".
  virtual Expected<size_t> Write(int fd, const std::string& path, std::string_view data) = 0;
  // fsync(2). Fails with "sync <path>: ...".
  virtual Status Sync(int fd, const std::string& path) = 0;
  // close(2); the descriptor is gone even when this fails. Fails with
  // "close <path>: ...".
  virtual Status Close(int fd, const std::string& path) = 0;
  // rename(2), replacing `to` in one step. Fails with "rename <from> <to>: ...".
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // mkdir(2) of one folder. Fails with "mkdir <path>: ..." (EEXIST included).
  virtual Status Mkdir(const std::string& path, mode_t mode) = 0;
  // unlink(2). Fails with "remove <path>: ..." (ENOENT included).
  virtual Status Remove(const std::string& path) = 0;
};

// The system's own file system.
class SystemFileSystem : public FileSystem {
 public:
  Expected<int> Open(const std::string& path, int flags, mode_t mode) override;
  Expected<size_t> Write(int fd, const std::string& path, std::string_view data) override;
  Status Sync(int fd, const std::string& path) override;
  Status Close(int fd, const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Mkdir(const std::string& path, mode_t mode) override;
  Status Remove(const std::string& path) override;
};

// The process-wide SystemFileSystem; never destroyed. Components take a
// FileSystem& (or pointer) in their options and fall back to this one.
FileSystem& Real();

// Writes all of `data`, repeating short writes. On failure part of `data`
// may be written; the error names the path.
Status WriteAll(FileSystem& files, int fd, const std::string& path, std::string_view data);

// Opens `path` for appending (and reading), created with `mode` when absent.
Expected<int> OpenAppend(FileSystem& files, const std::string& path, mode_t mode = kPrivateFileMode);

// The folder part of `path` ("." when it has none, "/" for a file at the root).
std::string DirOf(const std::string& path);

}  // namespace qel::fs
