/*
 * Locates a file beside the running program and loads shared modules. OpenModuleFile checks path,
 * file type, permissions and owner before dlopen, which may already run the module's own start-up
 * code. Its handle then serves ModuleEntry for look-ups and CloseRefusedModule for release.
 */
#include "foundation/modules/module_file.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace qel::modules {
namespace {

std::string Errno(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

Expected<std::string> ProgramFolderFile(const std::string& file_name) {
  std::error_code ec;
  // This link names the running executable whatever the working directory is.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Unexpected("finding the program's folder: " + ec.message());
  if (!self.is_absolute()) return Unexpected("finding the program's folder: not an absolute path");
  return (self.parent_path() / file_name).string();
}

Expected<void*> OpenModuleFile(const std::string& path) {
  if (path.empty() || path.front() != '/') return Unexpected(path + ": not an absolute path");
  struct stat st {};
  // stat follows symbolic links, so the checks below apply to the link's target.
  if (::stat(path.c_str(), &st) != 0) return Unexpected(path + ": " + Errno(errno));
  if (!S_ISREG(st.st_mode)) return Unexpected(path + ": not a regular file");
  // Mode 0775 is refused for its group write bit; 0755 passes.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return Unexpected(path + ": writable by others than its owner");
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Unexpected(path + ": owned by another user");
  }
  // RTLD_NOW makes an unresolved symbol fail here and not at a later call; RTLD_LOCAL keeps the
  // module's names out of later look-ups by other libraries.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // Read once into a variable, because dlerror clears the message it returns.
    const char* why = ::dlerror();
    return Unexpected(why ? std::string(why) : path + ": cannot be loaded");
  }
  return handle;
}

// Gives null when the module has no symbol of that name.
void* ModuleEntry(void* handle, const char* entry) { return ::dlsym(handle, entry); }

void CloseRefusedModule(void* handle) { ::dlclose(handle); }

}  // namespace qel::modules
