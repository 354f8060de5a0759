// FaultyFileSystem: the system's file system with faults on demand, for
// tests that show a full or failing disk gives a clear error and loses no
// earlier data (tests run as root, so permissions cannot make these faults).
//
// A fault names the operation it hits, an optional path part, and either the
// Nth matching operation (counted from when it is added) or every one. An
// ENOSPC or EIO fault fails the call with that error; a short write writes
// the first half of the data and then fails every later write to that file
// with ENOSPC, as a disk that fills in the middle of a write does. Any thread
// may call any method.
#pragma once

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/fs/file_system.h"

namespace qel::testing {

class FaultyFileSystem final : public fs::SystemFileSystem {
 public:
  enum class Op { kAny, kOpen, kWrite, kSync, kClose, kRename, kMkdir, kRemove };
  // errno to fail with; kShortWrite for the half-written case (kWrite only).
  static constexpr int kShortWrite = -1;

  struct Fault {
    Op op = Op::kAny;
    int error = 0;
    // Only operations on a path containing this (empty: any path).
    std::string path_part;
    // The Nth matching operation (1 = the next); 0: every matching one.
    int nth = 0;
  };

  void Add(Fault fault);
  // Removes every fault; files cut by a short write take writes again.
  void Clear();
  // Operations that failed (or were cut short) because of a fault.
  int Injected() const;

  Expected<int> Open(const std::string& path, int flags, mode_t mode) override;
  Expected<size_t> Write(int fd, const std::string& path, std::string_view data) override;
  Status Sync(int fd, const std::string& path) override;
  Status Close(int fd, const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Mkdir(const std::string& path, mode_t mode) override;
  Status Remove(const std::string& path) override;

 private:
  struct Armed {
    Fault fault;
    int seen = 0;
  };
  // The fault's errno when one hits this operation, else 0.
  int Hit(Op op, const std::string& path);

  mutable std::mutex mu_;
  std::vector<Armed> faults_;
  std::map<int, bool> full_;  // descriptors cut by a short write
  int injected_ = 0;
};

// Short names for tables of cases.
inline const char* ErrorName(int error) {
  return error == FaultyFileSystem::kShortWrite ? "short_write" : error == ENOSPC ? "ENOSPC" : "EIO";
}

}  // namespace qel::testing
