// The program's side of the WebRTC module (webrtc_module.h): NewPeerConnection
// and WebRTCStackLoaded of peer_connection.h for programs that link this
// instead of the stack itself (the qel program). The first NewPeerConnection
// opens the module; later ones use it. A module that cannot be opened
// makes every NewPeerConnection fail with "remote sessions are not
// available: <reason>" and nothing else: the sensor runs on without remote
// sessions, and the next attempt tries again (a module put in place later is
// taken).
//
// Safety: the module is opened only by absolute path from the folder of the
// running program (/proc/self/exe), never through a search path, the working
// folder or the environment; a module that is not a regular file, is
// writable by anyone but its owner, or belongs to another user than root or
// the program's own is refused, as is one of another build (the ABI and
// build texts of webrtc_module.h).
//
// Threads: all functions may be called from any thread; one opening runs at
// a time. The module is never closed once open.
#pragma once

#include <string>

#include "cloud/farlink/webrtc_module.h"
#include "foundation/errors/error.h"

namespace qel::farlink {

// The module's file name, beside the program.
std::string WebRTCModuleFileName();

// Opens the module at `path` (absolute) and checks it as above, without
// keeping it as the program's module. The error is the reason alone.
Expected<const WebRTCModule*> OpenWebRTCModule(const std::string& path);

// The path the program's module is opened from: the program's folder and
// WebRTCModuleFileName().
Expected<std::string> WebRTCModulePath();

}  // namespace qel::farlink
