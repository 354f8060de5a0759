/*
 * Opens the shared module on demand and forwards peer connection calls through its function table.
 * NewPeerConnection goes through ProgramModule, which finds the path, has OpenWebRTCModule check
 * the file, then publishes the table in one atomic pointer. WebRTCStackLoaded reads that same
 * pointer and never causes an opening.
 */
#include "cloud/farlink/webrtc_loader.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "foundation/log/log.h"
#include "foundation/modules/module_file.h"

#ifndef QEL_WEBRTC_MODULE_NAME
#error "QEL_WEBRTC_MODULE_NAME names the module file"
#endif

namespace qel::farlink {
namespace {

// The module opened so far; null until one opened and passed the checks.
std::mutex open_mu;
std::atomic<const WebRTCModule*> loaded{nullptr};

Expected<const WebRTCModule*> ProgramModule() {
  if (const WebRTCModule* m = loaded.load(std::memory_order_acquire)) return m;
  std::lock_guard lock(open_mu);
  // Another thread may have finished the opening while this one waited for the lock; without this
  // second read the module would be opened again.
  if (const WebRTCModule* m = loaded.load(std::memory_order_acquire)) return m;
  auto path = WebRTCModulePath();
  if (!path) return Unexpected(path.error());
  auto module = OpenWebRTCModule(*path);
  if (!module) return Unexpected(module.error());
  log::Info("Loaded the WebRTC module", {{"path", *path}});
  // Stored only after both failure returns, so a failed attempt leaves the pointer null. The
  // release pairs with the acquire loads: a thread that skips the lock still sees a complete
  // table.
  loaded.store(*module, std::memory_order_release);
  return *module;
}

}  // namespace

std::string WebRTCModuleFileName() { return QEL_WEBRTC_MODULE_NAME; }

Expected<std::string> WebRTCModulePath() { return modules::ProgramFolderFile(WebRTCModuleFileName()); }

Expected<const WebRTCModule*> OpenWebRTCModule(const std::string& path) {
  // Never closed once it passes: the stack keeps threads and type
  // registrations alive.
  auto handle = modules::OpenModuleFile(path);
  if (!handle) return Unexpected(handle.error());
  using Entry = const WebRTCModule* (*)();
  auto entry = reinterpret_cast<Entry>(modules::ModuleEntry(*handle, kWebRTCModuleEntry));
  if (!entry) {
    modules::CloseRefusedModule(*handle);
    return Unexpected(path + ": not a WebRTC module of qel (no " + kWebRTCModuleEntry + ")");
  }
  const WebRTCModule* module = entry();
  // The version is read before the other fields, since a table of another version may lay them out
  // differently.
  if (!module || module->abi != kWebRTCModuleAbi) {
    // The number becomes text before the close, because the table belongs to the module and must
    // not be read afterwards.
    const auto abi = module ? std::to_string(module->abi) : std::string("none");
    modules::CloseRefusedModule(*handle);
    return Unexpected(path + ": module interface version " + abi + ", the program needs " +
                      std::to_string(kWebRTCModuleAbi));
  }
  // Program and module each hold their own copy of the text, so the contents are compared, not the
  // pointers.
  if (!module->build || std::strcmp(module->build, kWebRTCModuleBuild) != 0) {
    modules::CloseRefusedModule(*handle);
    return Unexpected(path + ": built with another compiler or library than the program");
  }
  if (!module->new_peer_connection || !module->stack_loaded) {
    modules::CloseRefusedModule(*handle);
    return Unexpected(path + ": incomplete module table");
  }
  return module;
}

Expected<std::shared_ptr<PeerConnection>> NewPeerConnection(PeerSettings settings) {
  auto module = ProgramModule();
  if (!module) {
    return Unexpected("remote sessions are not available: " + module.error().Message());
  }
  return (*module)->new_peer_connection(std::move(settings));
}

bool WebRTCStackLoaded() {
  const WebRTCModule* m = loaded.load(std::memory_order_acquire);
  return m && m->stack_loaded();
}

}  // namespace qel::farlink
