/*
 * Each overridden call asks Hit whether a fault is due, then returns that error or passes the call
 * on to the real file system; Close does the real work first. Write and Close also share full_,
 * which marks descriptors cut by a short write. mu_ guards this state but is not held during real
 * file operations.
 */
#include "support/faulty_file_system.h"

#include <cerrno>

namespace qel::testing {

void FaultyFileSystem::Add(Fault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back({std::move(fault)});
}

void FaultyFileSystem::Clear() {
  std::lock_guard lock(mu_);
  // The injected count is kept, so Injected covers the object's whole life.
  faults_.clear();
  full_.clear();
}

int FaultyFileSystem::Injected() const {
  std::lock_guard lock(mu_);
  return injected_;
}

// Faults are tried in the order added and the first one due ends the search, so later ones do not
// count that operation. With nth = 3, two matches pass, the third fails and the following ones
// pass again.
int FaultyFileSystem::Hit(Op op, const std::string& path) {
  std::lock_guard lock(mu_);
  for (Armed& armed : faults_) {
    const Fault& f = armed.fault;
    if (f.op != Op::kAny && f.op != op) continue;
    // Keeps a short write armed with kAny from counting or hitting other operations.
    if (f.error == kShortWrite && op != Op::kWrite) continue;
    if (!f.path_part.empty() && path.find(f.path_part) == std::string::npos) continue;
    ++armed.seen;
    if (f.nth == 0 || armed.seen == f.nth) {
      ++injected_;
      return f.error;
    }
  }
  return 0;
}

Expected<int> FaultyFileSystem::Open(const std::string& path, int flags, mode_t mode) {
  if (int err = Hit(Op::kOpen, path)) return Unexpected(fs::MakePathError("open", path, err));
  return SystemFileSystem::Open(path, flags, mode);
}

Expected<size_t> FaultyFileSystem::Write(int fd, const std::string& path, std::string_view data) {
  {
    std::lock_guard lock(mu_);
    // Refused before Hit, so these writes advance no fault's count and are not in Injected.
    if (full_.contains(fd)) return Unexpected(fs::MakePathError("write", path, ENOSPC));
  }
  const int err = Hit(Op::kWrite, path);
  if (err == kShortWrite) {
    {
      std::lock_guard lock(mu_);
      full_[fd] = true;
    }
    // Ten bytes become a write of five, but half of one byte is zero, so that case reports a full
    // disk at once.
    if (data.size() < 2) return Unexpected(fs::MakePathError("write", path, ENOSPC));
    return SystemFileSystem::Write(fd, path, data.substr(0, data.size() / 2));
  }
  if (err != 0) return Unexpected(fs::MakePathError("write", path, err));
  return SystemFileSystem::Write(fd, path, data);
}

Status FaultyFileSystem::Sync(int fd, const std::string& path) {
  if (int err = Hit(Op::kSync, path)) return Unexpected(fs::MakePathError("sync", path, err));
  return SystemFileSystem::Sync(fd, path);
}

Status FaultyFileSystem::Close(int fd, const std::string& path) {
  {
    std::lock_guard lock(mu_);
    // Cleared before the real close, because the system may then give the same number to another
    // file.
    full_.erase(fd);
  }
  // The descriptor is released even when the close reports a fault.
  Status closed = SystemFileSystem::Close(fd, path);
  if (int err = Hit(Op::kClose, path)) return Unexpected(fs::MakePathError("close", path, err));
  return closed;
}

Status FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  // Faults match on the destination path only, though the error names both.
  if (int err = Hit(Op::kRename, to)) return Unexpected(fs::MakePathError("rename", from + " " + to, err));
  return SystemFileSystem::Rename(from, to);
}

Status FaultyFileSystem::Mkdir(const std::string& path, mode_t mode) {
  if (int err = Hit(Op::kMkdir, path)) return Unexpected(fs::MakePathError("mkdir", path, err));
  return SystemFileSystem::Mkdir(path, mode);
}

Status FaultyFileSystem::Remove(const std::string& path) {
  if (int err = Hit(Op::kRemove, path)) return Unexpected(fs::MakePathError("remove", path, err));
  return SystemFileSystem::Remove(path);
}

}  // namespace qel::testing
