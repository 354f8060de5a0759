/*
 * Reads, lists, measures, trims and replaces files for the store, turning failed system calls into
 * errors that name the step and the path. Atomic writes and appends go through the FileSystem
 * object passed in, while the other functions call the system directly. Two functions deal with a
 * file that ends inside a line: DropTornTail cuts the partial line off, and OpenForAppend closes
 * it with a line feed.
 */
#include "store/qelstore/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "foundation/fs/atomic_file.h"
#include "foundation/text/format.h"

namespace qel::qelstore::disk {

// The error number is an argument so that callers can take errno before a later call, such as
// close, overwrites it.
Error SystemError(std::string_view op, std::string_view path, int err) {
  return fs::MakePathError(std::string(op), std::string(path), err);
}

Status WriteFileAtomic(fs::FileSystem& files, const std::string& path, std::string_view data,
                       const AtomicWriteErrors& errors) {
  auto file = fs::AtomicFile::Create(files, path);
  if (!file) return Unexpected(text::Errorf(errors.create, file.error()));
  if (Status s = file->Write(data); !s) return Unexpected(text::Errorf(errors.write, s.error()));
  if (Status s = file->Commit(); !s) {
    const fs::PathError* step = As<fs::PathError>(s.error());
    // Commit covers several steps, and the failed one is told by its operation and path. For
    // `a/b`, a failed sync of the temporary file gives the sync message, while a failed sync of
    // folder `a` gives the rename message, although the new content may then be in place already.
    const bool renaming = step != nullptr && (step->op() == "rename" || step->path() == fs::DirOf(path));
    return Unexpected(text::Errorf(renaming ? errors.rename : errors.sync, s.error()));
  }
  return Ok();
}

Expected<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Unexpected(SystemError("open", path, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Copied at once, since the next readdir may overwrite the entry. Names keep the folder's own
    // order, which is not sorted.
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

Expected<std::vector<std::string>> ListDirOrEmpty(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    // Only a missing path counts as empty; a refused permission or a path that is not a folder
    // stays an error.
    if (errno == ENOENT) return std::vector<std::string>();
    return Unexpected(SystemError("open", path, errno));
  }
  ::closedir(dir);
  return ListDir(path);
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Expected<int64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Unexpected(SystemError("stat", path, errno));
  return static_cast<int64_t>(st.st_size);
}

Expected<int64_t> DropTornTail(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Unexpected(SystemError("open", path, errno));
  // Builds the error before closing, because close may change errno.
  auto fail = [&](const char* op) -> Expected<int64_t> {
    Error e = SystemError(op, path, errno);
    ::close(fd);
    return Unexpected(e);
  };
  // The size is taken once, so nobody may append during the call: the cut below would remove those
  // bytes too.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("stat");
  int64_t end = st.st_size;
  char buf[4096];
  int64_t keep = 0;  // bytes up to and including the last line feed
  // Searches backwards in blocks of up to 4096 bytes. With 10000 bytes and the last line feed at
  // offset 5000, the block from 5904 has none, the block from 1808 finds it, `keep` becomes 5001
  // and 4999 bytes go. Without any line feed `keep` stays 0 and the file is emptied.
  while (end > 0) {
    const int64_t from = end > static_cast<int64_t>(sizeof buf) ? end - static_cast<int64_t>(sizeof buf) : 0;
    const ssize_t n = ::pread(fd, buf, static_cast<size_t>(end - from), from);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read");
    }
    if (n != end - from) {  // shrank meanwhile: not ours to cut
      ::close(fd);
      return 0;
    }
    const void* nl = ::memrchr(buf, '\n', static_cast<size_t>(n));
    if (nl != nullptr) {
      keep = from + (static_cast<const char*>(nl) - buf) + 1;
      break;
    }
    end = from;
  }
  const int64_t dropped = st.st_size - keep;
  if (dropped > 0) {
    if (::ftruncate(fd, keep) != 0) return fail("truncate");
    // Synced so that the cut itself survives a crash. If this fails, the file is already shorter.
    if (::fsync(fd) != 0) return fail("sync");
  }
  ::close(fd);
  return dropped;
}

Expected<int> OpenForAppend(fs::FileSystem& files, const std::string& path) {
  auto fd = fs::OpenAppend(files, path);
  if (!fd) return Unexpected(fd.error());
  // A file continued after a crash may end inside a line; end that line so
  // the first new record is not glued to it (the reader skips the torn one).
  struct stat st {};
  // Starts as a line feed so that an empty file, or one whose last byte cannot be read, gets
  // nothing added.
  char last = '\n';
  if (::fstat(*fd, &st) == 0 && st.st_size > 0 && ::pread(*fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    if (Status s = fs::WriteAll(files, *fd, path, "\n"); !s) {
      (void)files.Close(*fd, path);
      return Unexpected(s.error());
    }
  }
  // The caller now owns the descriptor and must close it.
  return fd;
}

bool Exists(const std::string& path) {
  struct stat st {};
  // Follows symbolic links, unlike IsDir, so a link to a missing target does not exist here. Other
  // stat failures also answer false.
  return ::stat(path.c_str(), &st) == 0;
}

Expected<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(SystemError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = SystemError("read", path, errno);
      ::close(fd);
      return Unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

int64_t NumberWithSuffix(std::string_view name, std::string_view suffix) {
  size_t i = 0;
  int64_t v = 0;
  while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) {
    // Tested before multiplying, so v * 10 + 9 always fits. The bound is slightly strict:
    // 9223372036854775800 and above give -1.
    if (v > (INT64_MAX - 9) / 10) return -1;
    v = v * 10 + (name[i] - '0');
    ++i;
  }
  // The rest must equal the suffix: `12.log` with `.log` gives 12, `12.log.tmp` gives -1. Leading
  // zeros are accepted, so `007.log` gives 7.
  if (i == 0 || name.substr(i) != suffix) return -1;
  return v;
}

}  // namespace qel::qelstore::disk
