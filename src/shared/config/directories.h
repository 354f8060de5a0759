// The configuration and data directories and the file helpers for files kept
// in the configuration directory (device key and certificate, deployment
// token, login session).
//
// The configuration directory is <base>/.config/qel, and with an instance name
// <base>/.config/qel/instances/<name>; the base is the first non-empty of
// QEL_CONFIG_DIR, QEL_DATA_DIR and HOME, else the user's home directory as the
// system reports it, else ".". The data directory is QEL_DB_DIR (with
// instances/<name> for an instance) when set and non-empty, otherwise the
// configuration directory. These variables are read as they are, never in
// their instance form. Paths come back cleaned.
//
// All functions may be called from any thread; the file functions return the
// system's errors (PathError, see file_error.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/fs/file_system.h"
#include "shared/config/instance.h"

namespace qel::config {

// Where directory resolution looks.
struct DirSources {
  EnvLookup getenv;                                       // plain variables
  std::function<std::optional<std::string>()> user_home;  // the system's record of the user's home
};

// The process environment and the password database.
DirSources ProcessDirSources();

// The directories for an instance name ("" for none). Fail only for an
// invalid name: `invalid instance name "a-b": instance name "a-b" is invalid;
// use only letters, digits, and underscores`.
Expected<std::string> ResolveConfigDir(std::string_view instance, const DirSources& sources);
Expected<std::string> ResolveDataDir(std::string_view instance, const DirSources& sources);

// The same for the process's instance name and environment.
Expected<std::string> GetConfigDir();
Expected<std::string> GetDataDir();

// Creates the configuration directory with every missing parent, mode 0700
// (an existing directory is left as it is).
Status MakeConfigDir();
// The same for any path (Go's os.MkdirAll).
Status MakeDirAll(const std::string& path, mode_t mode);

// The files kept in the configuration directory (certificates, keys, tokens)
// are a few kilobytes; anything past this is refused before it is read whole.
inline constexpr size_t kMaxConfigFileBytes = 1 << 20;

// The whole content of `name` in the configuration directory. A missing file
// gives an error for which IsNotExist is true; a file over
// kMaxConfigFileBytes fails with json::kErrTooLarge wrapped.
Expected<std::string> LoadFileFromConfig(std::string_view name);
Expected<std::string> ReadFile(const std::string& path);

// Replaces `name` in the configuration directory with `data` and `mode`,
// through a temporary file ".tmp-<name>-XXXXXX" in the same directory that is
// written, synced and then renamed into place: readers see the old file or the
// new one, never a part. On failure the temporary file is removed. The
// directory is not created.
Status SaveFileToConfig(std::string_view name, std::string_view data, mode_t mode);
// `files` is the file system written through (tests put a faulty one).
Status SaveFileToDir(const std::string& dir, std::string_view name, std::string_view data,
                     mode_t mode, fs::FileSystem& files = fs::Real());

// False when the configuration directory cannot be resolved or the file does
// not exist; true otherwise (also when its status fails for another reason).
bool ConfigFileExists(std::string_view name);

// Go's filepath.Clean: the shortest equivalent path, lexically.
std::string CleanPath(std::string_view path);
// Joins with "/" and cleans (Go's filepath.Join; empty parts are skipped).
std::string JoinPath(std::initializer_list<std::string_view> parts);

}  // namespace qel::config
