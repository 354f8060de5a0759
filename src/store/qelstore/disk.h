// Small file-system steps of the file store, with the system's messages.
// Internal to the store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"

namespace qel::qelstore::disk {

// The error of a failed system call on `path`: "<op> <path>: <reason>".
Error SystemError(std::string_view op, std::string_view path, int err);

// Creates `path` and its parents with mode 0700 (existing folders stay as
// they are).
Status MakeDirs(const std::string& path);

// Syncs the directory `path`, so that a rename or a new file in it survives
// a crash of the machine.
Status SyncDir(const std::string& path);

// Writes `data` to `path` + ".tmp" (mode 0600), syncs it, renames it over
// `path` and syncs the folder. Renaming replaces the old file in one step:
// at every moment `path` holds either the old or the new content. On failure
// the temporary file is left for the next start to remove.
struct AtomicWriteErrors {
  const char* create = "failed to create temp file: %w";
  const char* write = "failed to write temp file: %w";
  const char* sync = "failed to sync temp file: %w";
  const char* rename = "failed to rename temp file: %w";
};
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const AtomicWriteErrors& errors = {});

// The names in folder `path` (no "." or ".."); fails with the system error.
Expected<std::vector<std::string>> ListDir(const std::string& path);

// Like ListDir, but a folder that does not exist has no names.
Expected<std::vector<std::string>> ListDirOrEmpty(const std::string& path);

// Opens `path` for appending, created with mode 0600 when absent. A file
// that ends inside a line (a write cut short by a crash) first gets a line
// feed, so the next line is not glued to the torn one. Fails with the
// system's error.
Expected<int> OpenForAppend(const std::string& path);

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
