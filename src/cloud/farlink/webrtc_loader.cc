#include "cloud/farlink/webrtc_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "foundation/log/log.h"

#ifndef QEL_WEBRTC_MODULE_NAME
#error "QEL_WEBRTC_MODULE_NAME names the module file"
#endif

namespace qel::farlink {
namespace {

std::string Errno(int err) { return std::error_code(err, std::generic_category()).message(); }

// The module opened so far; null until one opened and passed the checks.
std::mutex open_mu;
std::atomic<const WebRTCModule*> loaded{nullptr};

Expected<const WebRTCModule*> ProgramModule() {
  if (const WebRTCModule* m = loaded.load(std::memory_order_acquire)) return m;
  std::lock_guard lock(open_mu);
  if (const WebRTCModule* m = loaded.load(std::memory_order_acquire)) return m;
  auto path = WebRTCModulePath();
  if (!path) return Unexpected(path.error());
  auto module = OpenWebRTCModule(*path);
  if (!module) return Unexpected(module.error());
  log::Info("Loaded the WebRTC module", {{"path", *path}});
  loaded.store(*module, std::memory_order_release);
  return *module;
}

}  // namespace

std::string WebRTCModuleFileName() { return QEL_WEBRTC_MODULE_NAME; }

Expected<std::string> WebRTCModulePath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Unexpected("finding the program's folder: " + ec.message());
  if (!self.is_absolute()) return Unexpected("finding the program's folder: not an absolute path");
  return (self.parent_path() / WebRTCModuleFileName()).string();
}

Expected<const WebRTCModule*> OpenWebRTCModule(const std::string& path) {
  if (path.empty() || path.front() != '/') return Unexpected(path + ": not an absolute path");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Unexpected(path + ": " + Errno(errno));
  if (!S_ISREG(st.st_mode)) return Unexpected(path + ": not a regular file");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return Unexpected(path + ": writable by others than its owner");
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Unexpected(path + ": owned by another user");
  }
  // Never closed once it passes: the stack keeps threads and type
  // registrations alive.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return Unexpected(why ? std::string(why) : path + ": cannot be loaded");
  }
  using Entry = const WebRTCModule* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kWebRTCModuleEntry));
  if (!entry) {
    ::dlclose(handle);
    return Unexpected(path + ": not a WebRTC module of qel (no " + kWebRTCModuleEntry + ")");
  }
  const WebRTCModule* module = entry();
  if (!module || module->abi != kWebRTCModuleAbi) {
    const auto abi = module ? std::to_string(module->abi) : std::string("none");
    ::dlclose(handle);
    return Unexpected(path + ": module interface version " + abi + ", the program needs " +
                      std::to_string(kWebRTCModuleAbi));
  }
  if (!module->build || std::strcmp(module->build, kWebRTCModuleBuild) != 0) {
    ::dlclose(handle);
    return Unexpected(path + ": built with another compiler or library than the program");
  }
  if (!module->new_peer_connection || !module->stack_loaded) {
    ::dlclose(handle);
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
