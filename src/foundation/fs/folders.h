// Folders: making a path of folders and making a folder's entries durable.
// Both go through a FileSystem (file_system.h); any thread may call them.
#pragma once

#include <string>

#include "foundation/fs/file_system.h"

namespace qel::fs {

// Makes `path` and its missing parents with `mode` (folders that exist keep
// their mode). Another process making one of them meanwhile is fine. Fails
// with "mkdir <folder>: ..." for the first folder that could not be made, or
// "mkdir <path>: not a directory" when a file stands in the way.
Status MakeDirs(FileSystem& files, const std::string& path, mode_t mode = kPrivateFolderMode);

// Syncs folder `path`, so that a rename or a new file in it survives a crash
// of the machine. Fails with "open|sync|close <path>: ...".
Status SyncDir(FileSystem& files, const std::string& path);

}  // namespace qel::fs
