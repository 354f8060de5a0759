// Shared modules of the qel program: code (and the libraries it needs) that
// lives in a file beside the program and is opened only by the commands
// that use it, so the others never load it.
//
// Safety: a module is opened only by absolute path, normally the program's
// own folder (/proc/self/exe), never through a search path, the working
// folder or the environment; a module that is not a regular file, is
// writable by anyone but its owner, or belongs to another user than root or
// the program's own is refused. A module shares the program's C++ types, so
// its table carries kModuleBuild and the opener refuses another build's.
//
// Fails with the reason alone: "<path>: <why>".
// Threads: any thread; dlopen serialises itself. Nothing is closed once
// opened (a module may keep threads and registrations alive).
#pragma once

#include <string>

#include "foundation/errors/error.h"

namespace qel::modules {

// The compiler and standard library a module was built with; the same text
// on both sides or the module is refused.
#define QEL_MODULE_STRINGIFY2(x) #x
#define QEL_MODULE_STRINGIFY(x) QEL_MODULE_STRINGIFY2(x)
inline constexpr const char* kModuleBuild = "compiler " __VERSION__ " libstdc++ "
    QEL_MODULE_STRINGIFY(__GLIBCXX__)
#if defined(__SANITIZE_ADDRESS__)
    " asan"
#endif
#if defined(__SANITIZE_THREAD__)
    " tsan"
#endif
    ;
#undef QEL_MODULE_STRINGIFY
#undef QEL_MODULE_STRINGIFY2

// The path of `file_name` in the running program's folder.
Expected<std::string> ProgramFolderFile(const std::string& file_name);

// Checks the file at `path` as above and opens it (dlopen, every symbol
// bound now, its own symbols kept local); returns the handle.
Expected<void*> OpenModuleFile(const std::string& path);

// The address of the C entry point `entry` in an opened module, or null.
void* ModuleEntry(void* handle, const char* entry);

// Closes a module refused after opening (an entry or table that does not fit).
void CloseRefusedModule(void* handle);

}  // namespace qel::modules
