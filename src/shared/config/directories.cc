/*
 * Works out where configuration and data live, and reads or replaces small files there.
 * ResolveConfigDir and ResolveDataDir take the instance name and the lookups as arguments, while
 * GetConfigDir and GetDataDir call them with the process's own. The load, save and exists helpers
 * resolve the directory again on each call, so no path is kept here between calls. JoinPath
 * assembles the paths from text alone, without asking the disk, so symbolic links play no part in
 * the result.
 */
#include "shared/config/directories.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/fs/atomic_file.h"
#include "foundation/fs/folders.h"
#include "foundation/json/input_limits.h"
#include "foundation/text/format.h"
#include "shared/config/file_error.h"

namespace qel::config {
namespace {

constexpr std::string_view kConfigFolder = ".config";
constexpr std::string_view kAppFolder = "qel";
constexpr std::string_view kInstancesFolder = "instances";

// An empty name means no instance and passes. Any other name becomes a path component, so it has
// to be checked before a path is built from it.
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

// getpwuid_r puts the entry's strings into the caller's buffer, so pw_dir is copied out before the
// buffer goes away. sysconf may return -1 when there is no fixed limit; 16384 bytes are used then.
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
      // A ".." removes the part before it, so "a/b/../c" gives "a/c". With nothing to remove it is
      // dropped after a root ("/../a" gives "/a") but kept in a relative path ("../../a" stays as
      // it is).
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
    // Skipping empty parts also keeps a leading one from making the path absolute: {"", "a"} gives
    // "a", not "/a".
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
  // The first non-empty source wins. user_home is tested before it is called, because calling an
  // empty std::function throws.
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
  // QEL_DB_DIR is used directly, without the ".config/qel" part: "/db" with instance "lab" gives
  // "/db/instances/lab", where QEL_CONFIG_DIR set to "/db" gives "/db/.config/qel/instances/lab".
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

Status MakeDirAll(const std::string& path, mode_t mode) { return fs::MakeDirs(fs::Real(), path, mode); }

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
                     mode_t mode, fs::FileSystem& files) {
  // The name must be a single path component; a slash would place the file in some other directory
  // than dir.
  if (name.find('/') != std::string_view::npos) {
    return Unexpected("createtemp .tmp-" + std::string(name) + "-*: pattern contains path separator");
  }
  // Synced before the rename, so that a crash cannot leave an empty or partial
  // file under the real name (these are keys and certificates); several
  // writers may replace one file at once, each through a temporary file of
  // its own.
  return fs::WriteAtomic(files, JoinPath({dir, name}), data, {.mode = mode, .temp = fs::TempName::kUnique});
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
  // stat follows links, so a dangling link counts as missing. A file behind a directory that may
  // not be searched fails with EACCES and counts as present.
  if (stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

}  // namespace qel::config
