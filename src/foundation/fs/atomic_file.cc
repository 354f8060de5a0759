/*
 * Replaces a file by writing a temporary one beside it and renaming that over the target. Create
 * opens the temporary file, Write appends to it, and Commit syncs, closes and renames it, then
 * syncs the folder. A non-negative fd_ means a descriptor still to close, a non-empty temp_ a file
 * still to remove; Abandon relies on both, so each step clears them as soon as ownership ends.
 */
#include "foundation/fs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "foundation/fs/folders.h"

namespace qel::fs {
namespace {

// Unique within the process by the counter and across processes by the
// process id; a leftover of an earlier process with the same id is skipped
// by O_EXCL.
std::string UniqueSuffix() {
  static std::atomic<uint64_t> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1) + 1);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Expected<AtomicFile> AtomicFile::Create(FileSystem& files, std::string path, AtomicOptions options) {
  std::string temp;
  Expected<int> fd = Unexpected("no temp file");
  if (options.temp == TempName::kFixed) {
    temp = path + ".tmp";
    fd = files.Open(temp, O_WRONLY | O_CREAT | O_TRUNC, options.mode);
  } else {
    const std::string dir = DirOf(path);
    // The temporary file must share the target's folder, because rename cannot cross file systems.
    // With process id 41, "/etc/app.yaml" may get "/etc/.tmp-app.yaml-41-1".
    const std::string prefix = (path.find('/') == std::string::npos ? "" : dir + "/") + ".tmp-" + BaseOf(path) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
      temp = prefix + UniqueSuffix();
      fd = files.Open(temp, O_WRONLY | O_CREAT | O_EXCL, options.mode);
      // Only a name that is already taken is worth another attempt; other errors would come back
      // with a new suffix too.
      if (fd || ErrorNumber(fd.error()) != EEXIST) break;
    }
    if (!fd) return Unexpected(MakePathError("open", prefix + "*", ErrorNumber(fd.error())));
  }
  if (!fd) return Unexpected(fd.error());
  // From here the object owns the descriptor and the temporary file, so the failure path below can
  // clean up through Abandon.
  AtomicFile file(files, std::move(path), std::move(temp), *fd);
  // The mode given to open is reduced by the umask and ignored for a file that already exists, so
  // it is set again here.
  if (::fchmod(*fd, options.mode) != 0) {
    // Builds the error before Abandon, whose system calls may change errno.
    Error err = MakePathError("chmod", file.temp_, errno);
    file.Abandon();
    return Unexpected(err);
  }
  return file;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : files_(other.files_),
      path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      fd_(other.fd_),
      size_(other.size_),
      failed_(other.failed_) {
  // Leaves the source with nothing to close or remove, so its destructor cannot delete the file
  // that now belongs to this object.
  other.fd_ = -1;
  other.temp_.clear();
}

AtomicFile::~AtomicFile() { Abandon(); }

// Can run repeatedly: the destructor calls it again after a failure or a commit and then finds
// nothing left to release.
void AtomicFile::Abandon() {
  if (fd_ >= 0) (void)files_->Close(fd_, temp_);
  fd_ = -1;
  if (!temp_.empty()) (void)files_->Remove(temp_);
  temp_.clear();
  failed_ = true;
}

Status AtomicFile::Write(std::string_view data) {
  if (failed_) return Unexpected(MakePathError("write", path_, EBADF));
  if (Status written = WriteAll(*files_, fd_, temp_, data); !written) {
    Abandon();
    return written;
  }
  size_ += static_cast<int64_t>(data.size());
  return Ok();
}

Status AtomicFile::Commit() {
  if (failed_) return Unexpected(MakePathError("write", path_, EBADF));
  // Synced before the rename, so that a crash cannot leave an empty or
  // partial file under the real name.
  if (Status synced = files_->Sync(fd_, temp_); !synced) {
    Abandon();
    return synced;
  }
  const int fd = fd_;
  // Cleared before the close, since the descriptor is gone even if that fails. A second close from
  // Abandon could hit a number already reused elsewhere.
  fd_ = -1;
  if (Status closed = files_->Close(fd, temp_); !closed) {
    Abandon();
    return closed;
  }
  if (Status renamed = files_->Rename(temp_, path_); !renamed) {
    Abandon();
    return renamed;
  }
  // The temporary name no longer exists after the rename, so the destructor must not try to remove
  // it.
  temp_.clear();
  failed_ = true;  // done: nothing more to write
  return SyncDir(*files_, DirOf(path_));
}

Status WriteAtomic(FileSystem& files, const std::string& path, std::string_view data, AtomicOptions options) {
  auto file = AtomicFile::Create(files, path, options);
  if (!file) return Unexpected(file.error());
  if (Status written = file->Write(data); !written) return written;
  return file->Commit();
}

}  // namespace qel::fs
