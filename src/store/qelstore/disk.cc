#include "store/qelstore/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "foundation/text/format.h"

namespace qel::qelstore::disk {

Error SystemError(std::string_view op, std::string_view path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return Error(text::Sprintf("%s %s: %s", op, path, msg));
}

Status MakeDirs(const std::string& path) {
  if (path.empty()) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Unexpected(SystemError("mkdir", path, ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status s = MakeDirs(path.substr(0, slash)); !s) return s;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Unexpected(SystemError("mkdir", path, errno));
  }
  return Ok();
}

Status SyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Unexpected(SystemError("open", path, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Unexpected(SystemError("sync", path, err));
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const AtomicWriteErrors& errors) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(text::Errorf(errors.create, SystemError("open", tmp, errno)));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = SystemError("write", tmp, errno);
      ::close(fd);
      return Unexpected(text::Errorf(errors.write, e));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    Error e = SystemError("sync", tmp, errno);
    ::close(fd);
    return Unexpected(text::Errorf(errors.sync, e));
  }
  ::close(fd);
  // No removal of `path` first: rename replaces it in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Unexpected(text::Errorf(errors.rename, SystemError("rename", tmp, errno)));
  }
  size_t slash = path.find_last_of('/');
  return SyncDir(slash == std::string::npos ? "." : path.substr(0, slash));
}

Expected<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Unexpected(SystemError("open", path, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

Expected<std::vector<std::string>> ListDirOrEmpty(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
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

Expected<int> OpenForAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(SystemError("open", path, errno));
  // A file continued after a crash may end inside a line; end that line so
  // the first new record is not glued to it (the reader skips the torn one).
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 &&
      last != '\n' && ::write(fd, "\n", 1) != 1) {
    Error e = SystemError("write", path, errno);
    ::close(fd);
    return Unexpected(e);
  }
  return fd;
}

bool Exists(const std::string& path) {
  struct stat st {};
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
    if (v > (INT64_MAX - 9) / 10) return -1;
    v = v * 10 + (name[i] - '0');
    ++i;
  }
  if (i == 0 || name.substr(i) != suffix) return -1;
  return v;
}

}  // namespace qel::qelstore::disk
