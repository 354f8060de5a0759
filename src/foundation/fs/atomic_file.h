// AtomicFile: a file replaced whole or not at all.
//
// The new content goes to a temporary file in the target's folder; Commit
// syncs it, renames it over the target (one step: at every moment the target
// holds the old content or the new, never a mix) and syncs the folder so the
// rename survives a crash of the machine. Until Commit succeeds the target is
// untouched; a failed or abandoned write removes its temporary file.
//
// An AtomicFile belongs to one thread at a time. Its steps go through the
// FileSystem it was made with (file_system.h), which must outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/fs/file_system.h"

namespace qel::fs {

enum class TempName {
  // "<path>.tmp": for a file with one writer, whose owner removes a
  // leftover after a crash (the store's catalogue and archives, the spool).
  kFixed,
  // ".tmp-<name>-<unique>" in the same folder: for files that several
  // writers may replace at once (configuration, keys, certificates).
  kUnique,
};

struct AtomicOptions {
  mode_t mode = kPrivateFileMode;
  TempName temp = TempName::kFixed;
};

class AtomicFile {
 public:
  // Creates the temporary file with `options.mode` exactly (whatever the
  // umask). Fails with "open <temp>: ..." (for kUnique the temp path ends in
  // "*") or "chmod <temp>: ...".
  static Expected<AtomicFile> Create(FileSystem& files, std::string path, AtomicOptions options = {});

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  // Abandons an uncommitted write: closes and removes the temporary file.
  ~AtomicFile();

  // Appends all of `data` to the temporary file. After a failure the write
  // is abandoned (the temporary file removed) and every later call fails.
  Status Write(std::string_view data);
  // Syncs, closes and renames the temporary file over the target, then syncs
  // the folder. Fails with the step's PathError; a failure before the rename
  // leaves the target as it was and removes the temporary file; a failure of
  // the folder sync comes after the rename (the new content is in place but
  // may not survive a crash of the machine).
  Status Commit();

  // Bytes written so far.
  int64_t Size() const { return size_; }
  const std::string& Path() const { return path_; }
  const std::string& TempPath() const { return temp_; }

 private:
  AtomicFile(FileSystem& files, std::string path, std::string temp, int fd)
      : files_(&files), path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}
  void Abandon();

  FileSystem* files_;
  std::string path_;
  std::string temp_;
  int fd_;
  int64_t size_ = 0;
  bool failed_ = false;
};

// Replaces the file at `path` with `data` through an AtomicFile.
Status WriteAtomic(FileSystem& files, const std::string& path, std::string_view data, AtomicOptions options = {});

}  // namespace qel::fs
