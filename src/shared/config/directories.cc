#include "shared/config/directories.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/json/input_limits.h"
#include "foundation/text/format.h"
#include "shared/config/file_error.h"

namespace qel::config {
namespace {

constexpr std::string_view kConfigFolder = ".config";
constexpr std::string_view kAppFolder = "qel";
constexpr std::string_view kInstancesFolder = "instances";

Status CheckInstance(std::string_view instance) {
  if (instance.empty()) return {};
  if (auto status = ValidateInstanceName(instance); !status) {
    return Unexpected(text::Errorf("invalid instance name %q: %w", instance, status.error()));
  }
  return {};
}

std::optional<std::string> NonEmpty(const EnvLookup& getenv, const char* name) {
  auto value = getenv(name);
  if (value && !value->empty()) return value;
  return std::nullopt;
}

std::optional<std::string> PasswdHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 ||
      result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(result->pw_dir);
}

// Writes all of `data` to `fd`, retrying short writes and interruptions.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // repeated separators and "." vanish
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined.empty() ? std::string() : CleanPath(joined);
}

DirSources ProcessDirSources() { return DirSources{ProcessEnvLookup(), PasswdHome}; }

Expected<std::string> ResolveConfigDir(std::string_view instance, const DirSources& sources) {
  if (auto status = CheckInstance(instance); !status) return Unexpected(status.error());
  std::string base;
  if (auto v = NonEmpty(sources.getenv, "QEL_CONFIG_DIR")) {
    base = *v;
  } else if (auto v = NonEmpty(sources.getenv, "QEL_DATA_DIR")) {
    base = *v;
  } else if (auto v = NonEmpty(sources.getenv, "HOME")) {
    base = *v;
  } else if (auto home = sources.user_home ? sources.user_home() : std::nullopt;
             home && !home->empty()) {
    base = *home;
  } else {
    base = ".";
  }
  if (instance.empty()) return JoinPath({base, kConfigFolder, kAppFolder});
  return JoinPath({base, kConfigFolder, kAppFolder, kInstancesFolder, instance});
}

Expected<std::string> ResolveDataDir(std::string_view instance, const DirSources& sources) {
  if (auto status = CheckInstance(instance); !status) return Unexpected(status.error());
  if (auto db = NonEmpty(sources.getenv, "QEL_DB_DIR")) {
    if (instance.empty()) return CleanPath(*db);
    return JoinPath({*db, kInstancesFolder, instance});
  }
  return ResolveConfigDir(instance, sources);
}

Expected<std::string> GetConfigDir() {
  return ResolveConfigDir(GetInstanceName(), ProcessDirSources());
}

Expected<std::string> GetDataDir() {
  return ResolveDataDir(GetInstanceName(), ProcessDirSources());
}

Status MakeDirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Unexpected(MakePathError("mkdir", path, ENOTDIR));
  }
  // Make the parent first.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (auto status = MakeDirAll(path.substr(0, j - 1), mode); !status) return status;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Unexpected(MakePathError("mkdir", path, err));
  }
  return {};
}

Status MakeConfigDir() {
  auto dir = GetConfigDir();
  if (!dir) return Unexpected(dir.error());
  return MakeDirAll(*dir, 0700);
}

Expected<std::string> ReadFile(const std::string& path) {
  return json::ReadFileLimited(path, kMaxConfigFileBytes, &MakePathError);
}

Expected<std::string> LoadFileFromConfig(std::string_view name) {
  auto dir = GetConfigDir();
  if (!dir) return Unexpected(dir.error());
  return ReadFile(JoinPath({*dir, name}));
}

Status SaveFileToDir(const std::string& dir, std::string_view name, std::string_view data,
                     mode_t mode) {
  const std::string pattern = ".tmp-" + std::string(name) + "-";
  if (name.find('/') != std::string_view::npos) {
    return Unexpected("createtemp " + pattern + "*: pattern contains path separator");
  }
  const std::string target = JoinPath({dir, name});
  std::string temp = JoinPath({dir, pattern}) + "XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Unexpected(MakePathError("open", JoinPath({dir, pattern}) + "*", errno));

  auto fail = [&](const char* op, const std::string& path, int err, bool is_open) {
    if (is_open) close(fd);
    unlink(temp.c_str());
    return Unexpected(MakePathError(op, path, err));
  };
  if (fchmod(fd, mode) != 0) return fail("chmod", temp, errno, true);
  if (!WriteAll(fd, data)) return fail("write", temp, errno, true);
  // Synced before the rename, so that a crash cannot leave an empty or partial
  // file under the real name (these are keys and certificates).
  if (fsync(fd) != 0) return fail("sync", temp, errno, true);
  if (close(fd) != 0) return fail("close", temp, errno, false);
  if (rename(temp.c_str(), target.c_str()) != 0) {
    return fail("rename", temp + " " + target, errno, false);
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  if (const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return {};
}

Status SaveFileToConfig(std::string_view name, std::string_view data, mode_t mode) {
  auto dir = GetConfigDir();
  if (!dir) return Unexpected(dir.error());
  return SaveFileToDir(*dir, name, data, mode);
}

bool ConfigFileExists(std::string_view name) {
  auto dir = GetConfigDir();
  if (!dir) return false;
  const std::string path = JoinPath({*dir, name});
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

}  // namespace qel::config
