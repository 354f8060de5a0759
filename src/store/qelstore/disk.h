// Small file-system steps of the file store, with the system's messages.
// Internal to the store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/fs/file_system.h"

namespace qel::qelstore::disk {

// The error of a failed system call on `path`: "<op> <path>: <reason>".
Error SystemError(std::string_view op, std::string_view path, int err);

// Writes `data` to `path` + ".tmp" (mode 0600), syncs it, renames it over
// `path` and syncs the folder, through `files`. Renaming replaces the old file in one step:
// at every moment `path` holds either the old or the new content. On failure
// the temporary file is removed (a crash leaves it for the next start).
struct AtomicWriteErrors {
  const char* create = "failed to create temp file: %w";
  const char* write = "failed to write temp file: %w";
  const char* sync = "failed to sync temp file: %w";
  const char* rename = "failed to rename temp file: %w";
};
Status WriteFileAtomic(fs::FileSystem& files, const std::string& path, std::string_view data,
                       const AtomicWriteErrors& errors = {});

// The names in folder `path` (no "." or ".."); fails with the system error.
Expected<std::vector<std::string>> ListDir(const std::string& path);

// Like ListDir, but a folder that does not exist has no names.
Expected<std::vector<std::string>> ListDirOrEmpty(const std::string& path);

// Cuts `path` back to its last line feed when it ends inside a line (a write
// cut short by a crash; the records of that write were never confirmed), so
// the half line reaches neither an archive nor a download. Returns the number
// of bytes dropped (0 when the file ends with a line feed or is empty); fails
// with the system's error.
Expected<int64_t> DropTornTail(const std::string& path);

// Opens `path` for appending, created with mode 0600 when absent. A file
// that ends inside a line (a write cut short by a crash) first gets a line
// feed, so the next line is not glued to the torn one. Fails with the
// system's error.
Expected<int> OpenForAppend(fs::FileSystem& files, const std::string& path);

// True when `path` exists.
bool Exists(const std::string& path);

// True when `path` is a folder (symbolic links are not followed).
bool IsDir(const std::string& path);

// The size of the file at `path`.
Expected<int64_t> FileSize(const std::string& path);

// Reads a whole file.
Expected<std::string> ReadFile(const std::string& path);

// The decimal number a name starts with, followed by `suffix` exactly, or -1.
int64_t NumberWithSuffix(std::string_view name, std::string_view suffix);

}  // namespace qel::qelstore::disk
