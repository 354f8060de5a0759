// The contract between the qel program and its WebRTC module: the peer
// connection on GStreamer (and all it loads: GLib, libnice, ICU, libxml2,
// ...) lives in a shared module beside the program that the program opens on
// its first session only (webrtc_loader.h), so a sensor that never serves a
// session never maps any of it.
//
// The module exports one C entry point, kWebRTCModuleEntry, returning its
// table below. The program checks `abi` and `build` before it calls
// anything else: the module shares the program's C++ types (strings,
// functions, Expected, the PeerConnection interface) and takes the
// program's own log, errors and contexts, so it must come from the same
// build. Bump kWebRTCModuleAbi when the table or peer_connection.h changes.
//
// Threads: the table is constant; its functions are those of
// peer_connection.h and take its threading rules.
#pragma once

#include <cstdint>
#include <memory>

#include "cloud/farlink/peer_connection.h"
#include "foundation/modules/module_file.h"

namespace qel::farlink {

inline constexpr uint32_t kWebRTCModuleAbi = 1;
// The compiler and standard library the module was built with; the same
// text on both sides or the module is refused.
inline constexpr const char* kWebRTCModuleBuild = modules::kModuleBuild;

// The name of the entry point: `const WebRTCModule* qel_webrtc_module()`.
inline constexpr const char* kWebRTCModuleEntry = "qel_webrtc_module";

struct WebRTCModule {
  uint32_t abi;
  const char* build;
  Expected<std::shared_ptr<PeerConnection>> (*new_peer_connection)(PeerSettings settings);
  bool (*stack_loaded)();
};

}  // namespace qel::farlink
