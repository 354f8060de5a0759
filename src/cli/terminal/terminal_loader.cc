/*
 * Supplies Terminal::Open, Terminal::Load and auth::QRText by way of a function table in a shared
 * module. Each goes through ProgramModule, which opens the module once and then hands out the same
 * pointer; a failure is not stored, so the next call starts over.
 */
#include "cli/terminal/terminal_loader.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "cli/auth/qr_text.h"
#include "cli/listen/terminal.h"

#ifndef QEL_TERMINAL_MODULE_NAME
#error "QEL_TERMINAL_MODULE_NAME names the module file"
#endif

namespace qel::terminal {
namespace {

// The module opened so far; null until one opened and passed the checks.
std::mutex open_mu;
// Written only under open_mu but read without it. The release store pairs with the acquire loads,
// so a thread that sees the pointer also sees the table behind it.
std::atomic<const TerminalModule*> loaded{nullptr};

Expected<const TerminalModule*> ProgramModule() {
  if (const TerminalModule* m = loaded.load(std::memory_order_acquire)) return m;
  std::lock_guard lock(open_mu);
  // Another thread may have finished opening while this one waited for the lock.
  if (const TerminalModule* m = loaded.load(std::memory_order_acquire)) return m;
  auto path = TerminalModulePath();
  if (!path) return Unexpected(path.error());
  auto module = OpenTerminalModule(*path);
  if (!module) return Unexpected(module.error());
  loaded.store(*module, std::memory_order_release);
  return *module;
}

Error NotAvailable(const std::string& what, const Error& why) {
  return Error(what + ": the terminal module is not available: " + why.Message());
}

}  // namespace

std::string TerminalModuleFileName() { return QEL_TERMINAL_MODULE_NAME; }

Expected<std::string> TerminalModulePath() { return modules::ProgramFolderFile(TerminalModuleFileName()); }

Expected<const TerminalModule*> OpenTerminalModule(const std::string& path) {
  auto handle = modules::OpenModuleFile(path);
  if (!handle) return Unexpected(handle.error());
  using Entry = const TerminalModule* (*)();
  auto entry = reinterpret_cast<Entry>(modules::ModuleEntry(*handle, kTerminalModuleEntry));
  if (!entry) {
    modules::CloseRefusedModule(*handle);
    return Unexpected(path + ": not a terminal module of qel (no " + kTerminalModuleEntry + ")");
  }
  const TerminalModule* module = entry();
  // Checked before the other fields, whose layout can be relied on only when the interface version
  // matches.
  if (!module || module->abi != kTerminalModuleAbi) {
    const auto abi = module ? std::to_string(module->abi) : std::string("none");
    modules::CloseRefusedModule(*handle);
    return Unexpected(path + ": module interface version " + abi + ", the program needs " +
                      std::to_string(kTerminalModuleAbi));
  }
  // Compares the text, because the program and the module may each hold their own copy of the
  // string.
  if (!module->build || std::strcmp(module->build, kTerminalModuleBuild) != 0) {
    modules::CloseRefusedModule(*handle);
    return Unexpected(path + ": built with another compiler or library than the program");
  }
  if (!module->open_terminal || !module->qr_text) {
    modules::CloseRefusedModule(*handle);
    return Unexpected(path + ": incomplete module table");
  }
  // The handle stays open on success, since the table and its functions live in the module's
  // mapping.
  return module;
}

}  // namespace qel::terminal

namespace qel {

Expected<std::unique_ptr<listen::Terminal>> listen::Terminal::Open() {
  auto module = terminal::ProgramModule();
  if (!module) return Unexpected(terminal::NotAvailable("terminal", module.error()));
  return (*module)->open_terminal();
}

Status listen::Terminal::Load() {
  auto module = terminal::ProgramModule();
  if (!module) return Unexpected(terminal::NotAvailable("terminal", module.error()));
  return {};
}

Expected<std::string> auth::QRText(std::string_view data) {
  auto module = terminal::ProgramModule();
  if (!module) return Unexpected(terminal::NotAvailable("qr code", module.error()));
  return (*module)->qr_text(data);
}

}  // namespace qel
